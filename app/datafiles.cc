#include "app/datafiles.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <vector>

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

// The names of the regular files directly in the open folder that pick accepts; folder stays open.
std::vector<AString> pickedFiles(int folder, const FilePick& pick)
{
    std::vector<AString> names;
    const int listing = dup(folder); // closedir closes the descriptor it is given
    DIR* dir = listing < 0 ? nullptr : fdopendir(listing);
    if (!dir) {
        if (listing >= 0)
            close(listing);
        return names;
    }
    while (const dirent* entry = readdir(dir)) {
        struct stat info;
        const AString name = entry->d_name;
        if (fstatat(folder, name.c_str(), &info, AT_SYMLINK_NOFOLLOW) == 0 && S_ISREG(info.st_mode) &&
            pick(name, int64_t(info.st_size)))
            names.push_back(name);
    }
    closedir(dir);
    return names;
}

} // namespace

int removePlainFiles(const AString& folder, const AString& root, const FilePick& pick,
                     const RemovalReport& report)
{
    const AString base = root.endsWith("/") ? root : AString(root + "/");
    if (root.empty() || !folder.startsWith(base))
        return -1;
    AString name = folder.substr(base.size());
    if (name.endsWith("/"))
        name.pop_back();
    if (name.empty() || name == "." || name == ".." || name.find('/') != AString::npos)
        return -1;
    const FdCloser dataFolder{open(base.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC)};
    if (dataFolder.fd < 0)
        return -1;
    const FdCloser subfolder{
        openat(dataFolder.fd, name.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC)};
    if (subfolder.fd < 0)
        return -1;
    int removed = 0;
    for (const AString& file : pickedFiles(subfolder.fd, pick)) {
        // An entry replaced meanwhile: a link goes itself (its target stays), a folder is refused.
        const int error = unlinkat(subfolder.fd, file.c_str(), 0) == 0 ? 0 : errno;
        removed += error == 0;
        if (report)
            report(base + name + "/" + file, error);
    }
    return removed;
}

int pruneLogs(const AString& folder, const AString& root, int64_t maxBytes)
{
    const auto oversized = [maxBytes](const AString&, int64_t size) { return size > maxBytes; };
    return std::max(0, removePlainFiles(folder, root, oversized, nullptr));
}
