#include "app/datafiles.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <vector>

#include "app/folderowner.h"
#include "vlib/afile.h"

namespace {

// The subfolder name of the open data folder, opened as the walk that judged it reached it, when only
// root and the process's user may change the way to it; -1 else.
int openSubfolder(int dataFolder, const AString& path, const AString& name)
{
    JudgedWay way = judgeSubfolder(dataFolder, path, name, geteuid());
    return way.holders.empty() ? way.folder.release() : -1;
}

} // namespace

PathHolders subfolderHolders(int dataFolder, const AString& path, const AString& name)
{
    return judgeSubfolder(dataFolder, path, name, geteuid()).holders;
}

int removePlainFiles(int dataFolder, const AString& path, const AString& name, const FilePick& pick,
                     const RemovalReport& report)
{
    const OwnedFd subfolder(openSubfolder(dataFolder, path, name));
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
