#include "app/datafiles.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <vector>

#include "vlib/afile.h"

namespace {

// Closes a descriptor when it goes out of scope.
struct FdCloser
{
    int fd;
    ~FdCloser()
    {
        if (fd >= 0)
            close(fd);
    }
};

// Whether the entry, examined without following it, is followed: anything but a link, or a link of the
// process's effective user.
bool followed(const struct stat& entry)
{
    return !S_ISLNK(entry.st_mode) || entry.st_uid == geteuid();
}

// The subfolder name of the open data folder, opened as a folder; a link there only as refusedLinkOwner
// allows. -1 when it cannot be opened so.
int openSubfolder(int dataFolder, const AString& name)
{
    if (dataFolder < 0 || name.empty() || name == "." || name == ".." || name.find('/') != AString::npos)
        return -1;
    struct stat entry;
    if (fstatat(dataFolder, name.c_str(), &entry, AT_SYMLINK_NOFOLLOW) != 0)
        return -1;
    if (!followed(entry))
        return -1;
    const int noFollow = S_ISLNK(entry.st_mode) ? 0 : O_NOFOLLOW;
    return openat(dataFolder, name.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC | noFollow);
}

} // namespace

std::optional<uid_t> refusedLinkOwner(int dataFolder, const AString& name)
{
    struct stat entry;
    if (fstatat(dataFolder, name.c_str(), &entry, AT_SYMLINK_NOFOLLOW) != 0 || followed(entry))
        return std::nullopt;
    return entry.st_uid;
}

int removePlainFiles(int dataFolder, const AString& path, const AString& name, const FilePick& pick,
                     const RemovalReport& report)
{
    const FdCloser subfolder{openSubfolder(dataFolder, name)};
    if (subfolder.fd < 0)
        return -1;
    int removed = 0;
    for (const AString& file : regularFilesIn(subfolder.fd, pick)) {
        // An entry replaced meanwhile: a link goes itself (its target stays), a folder is refused.
        const int error = unlinkat(subfolder.fd, file.c_str(), 0) == 0 ? 0 : errno;
        removed += error == 0;
        if (report)
            report(path + name + "/" + file, error);
    }
    return removed;
}

int pruneLogs(int dataFolder, const AString& name, int64_t maxBytes)
{
    const auto oversized = [maxBytes](const AString&, int64_t size) { return size > maxBytes; };
    return std::max(0, removePlainFiles(dataFolder, "", name, oversized, nullptr));
}
