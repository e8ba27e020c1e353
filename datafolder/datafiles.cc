#include "datafolder/datafiles.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <vector>

#include "datafolder/folderowner.h"
#include "vlib/afile.h"

// Root's process, also one that took on another user's ids, walks the whole way (judgeSubfolder), and root's
// own refuses a folder whose default ACL it could not keep off what it makes there (keepsMadeOwn). Another
// user's process has no rights to lose: it leaves alone only a link another user made there, as its owner's
// (a link of its user's or root's is followed, as root counts for no one).
JudgedWay judgedSubfolder(int dataFolder, const AString& path, const AString& name)
{
    if (worksForRoot()) {
        JudgedWay way = judgeSubfolder(dataFolder, path, name, geteuid());
        if (way.holders.empty() && way.folder.fd >= 0 && !keepsMadeOwn(way.folder.fd)) {
            way.holders.inheriting = way.at;
            way.folder = OwnedFd();
        }
        return way;
    }
    JudgedWay way;
    struct stat entry;
    if (dataFolder < 0 || name.empty() || name == "." || name == ".." || name.find('/') != AString::npos ||
        fstatat(dataFolder, name.c_str(), &entry, AT_SYMLINK_NOFOLLOW) != 0)
        return way;
    if (S_ISLNK(entry.st_mode) && !trustedUser(entry.st_uid, geteuid())) {
        way.holders.users.insert(entry.st_uid);
        way.holders.owned = true;
        return way;
    }
    const int noFollow = S_ISLNK(entry.st_mode) ? 0 : O_NOFOLLOW;
    way.folder = OwnedFd(openat(dataFolder, name.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC | noFollow));
    return way;
}

PathHolders subfolderHolders(int dataFolder, const AString& path, const AString& name)
{
    return judgedSubfolder(dataFolder, path, name).holders;
}

int removePlainFiles(const Folder& subfolder, const FilePick& pick, const RemovalReport& report)
{
    if (subfolder.fd < 0)
        return -1;
    int removed = 0;
    for (const AString& file : regularFilesIn(subfolder.fd, pick)) {
        // An entry replaced meanwhile: a link goes itself (its target stays), a folder is refused.
        const int error = unlinkat(subfolder.fd, file.c_str(), 0) == 0 ? 0 : errno;
        removed += error == 0;
        if (report)
            report(subfolder.path + file, error);
    }
    return removed;
}

int pruneLogs(const Folder& logFolder, int64_t maxBytes)
{
    const auto oversized = [maxBytes](const AString&, int64_t size) { return size > maxBytes; };
    return std::max(0, removePlainFiles(logFolder, oversized, nullptr));
}
