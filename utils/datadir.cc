/*
 * Picks and holds the program's writable data folder and gives file access relative to its
 * descriptor. set or the first path() call runs resolve: choice picks a candidate, the folder is
 * made if missing, and take checks the opened descriptor and keeps it. Subfolders are opened
 * lazily by folderOf, or supplied by useSubfolder, and are cached in a shared map under a mutex.
 * openFile, readFile, writeFile and removeFile all work through these descriptors. openFile also
 * passes each opened file to the optional file judge, which can reject files other users may
 * change.
 */
#include "utils/datadir.h"

#include <fcntl.h>
#include <pwd.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <filesystem>
#include <map>
#include <mutex>
#include <system_error>

#include "utils/format.h"
#include "vlib/afile.h"
#include "vlib/atomicwrite.h"
#include "vlib/bytearray.h"
#include "vlib/logging.h"
#include "vlib/ownmade.h"

// Only these five are created by createAll; "www" is reachable through wwwPath but is never made.
static const char* const subfolders[] = {"firmware", "cache", "settings", "log", "backup"};

namespace {

// The subfolders opened so far, by name, and the file judge: set at start, read by every thread.
struct Opened
{
    std::mutex mutex;
    std::map<AString, int> subfolders; // -1: not used
    DataDir::FileJudge judge;
};

Opened& opened()
{
    static Opened one;
    return one;
}

} // namespace

bool DataDir::set(const AString& path)
{
    base = path;
    return resolve();
}

static void makeFolders(const AString& path)
{
    std::error_code ec;
    // Errors are ignored here; a folder that could not be made fails the checks in take.
    std::filesystem::create_directories(std::string(path), ec);
}

// A folder the program can keep files in: one it may write to and enter. A plain file, or a folder
// without search permission (mode 666), passes a bare write test yet holds no image, cache or log.
static bool usableFolder(const AString& path)
{
    return AFile::isDir(path) && access(path.c_str(), W_OK | X_OK) == 0;
}

AString DataDir::choice(const AString& first)
{
    // A slash is appended so that sub() can join a subfolder name directly.
    if (!first.empty() && usableFolder(first))
        return first.endsWith("/") ? first : AString(first + "/");
    if (usableFolder("/var/veltra/"))
        return "/var/veltra/";
    // With HOME unset and no password entry, this becomes "/.veltra/", which homeless()
    // recognises.
    return homePath() + "/.veltra/";
}

bool DataDir::homeless(const AString& chosen)
{
    return homePath().empty() && chosen == "/.veltra/";
}

bool DataDir::resolve()
{
    const AString chosen = choice(base);
    if (!homeless(chosen) && !AFile::isDir(chosen))
        makeFolders(chosen);
    // A homeless choice is never opened; the -1 descriptor makes take fail and log the error.
    return take(chosen, homeless(chosen) ? -1 : open(chosen.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
}

bool DataDir::take(const AString& chosen, int fd)
{
    // Cached subfolder descriptors belong to the previous folder, so they are closed before a new
    // folder is taken.
    forgetSubfolders();
    if (descriptor >= 0)
        close(descriptor);
    descriptor = -1;
    struct stat folder;
    // AT_EACCESS checks write and search permission with the effective ids on the descriptor
    // itself, not on a path that might change.
    if (fd >= 0 && fstat(fd, &folder) == 0 && S_ISDIR(folder.st_mode) &&
        faccessat(fd, ".", W_OK | X_OK, AT_EACCESS) == 0) {
        base = chosen;
        descriptor = fd;
        return true;
    }
    if (fd >= 0)
        close(fd);
    // On failure base is cleared, so a later path() call tries resolving again.
    vlogUtils("error", "Don't have write access to {}. Exiting.", chosen);
    base.clear();
    return false;
}

void DataDir::createAll()
{
    path(); // chooses and opens the folder when none is taken yet
    for (const char* name : subfolders) {
        struct stat entry;
        // Only a missing entry (ENOENT) is created; any other stat error, or no held folder,
        // leaves the name alone.
        if (descriptor >= 0 && fstatat(descriptor, name, &entry, 0) != 0 && errno == ENOENT) {
            // makeFolder returns a descriptor that is not cached, so it is closed; folderOf opens
            // the folder again on its first use.
            const int made = makeFolder(descriptor, name);
            if (made >= 0)
                close(made);
        }
    }
}

AString DataDir::homePath()
{
    // A HOME set to the empty string is returned as it is, giving an empty home path.
    if (const char* home = std::getenv("HOME"))
        return home;
    const passwd* entry = getpwuid(getuid());
    return entry && entry->pw_dir ? AString(entry->pw_dir) : AString();
}

AString DataDir::path()
{
    if (base.empty())
        resolve();
    return base;
}

AString DataDir::sub(const char* name)
{
    return path() + name + "/";
}

AString DataDir::firmwarePath()
{
    return sub("firmware");
}
AString DataDir::cachePath()
{
    return sub("cache");
}
AString DataDir::settingsPath()
{
    return sub("settings");
}
AString DataDir::logPath()
{
    return sub("log");
}
AString DataDir::backupPath()
{
    return sub("backup");
}
AString DataDir::wwwPath()
{
    return sub("www");
}

std::optional<uid_t> DataDir::owner()
{
    struct stat info;
    // A held descriptor is required, so the owner is of the folder as it was opened, even if the
    // path was renamed since.
    if (base.empty() || descriptor < 0 || fstat(descriptor, &info) != 0)
        return std::nullopt;
    return info.st_uid;
}

void DataDir::forgetSubfolders()
{
    Opened& all = opened();
    std::lock_guard lock(all.mutex);
    for (const auto& [name, fd] : all.subfolders)
        if (fd >= 0)
            close(fd);
    all.subfolders.clear();
}

void DataDir::setFileJudge(FileJudge judge)
{
    Opened& all = opened();
    std::lock_guard lock(all.mutex);
    all.judge = std::move(judge);
}

void DataDir::useSubfolder(const AString& name, int fd)
{
    Opened& all = opened();
    std::lock_guard lock(all.mutex);
    // Replacing an existing entry closes its old descriptor, so each name owns at most one open
    // descriptor.
    auto [at, added] = all.subfolders.emplace(name, fd);
    if (!added) {
        if (at->second >= 0)
            close(at->second);
        at->second = fd;
    }
}

Folder DataDir::folderOf(const AString& name)
{
    const AString chosen = path();
    // The data folder itself is never put in the map; its descriptor is owned by DataDir.
    if (name.empty())
        return Folder{descriptor, chosen};
    Opened& all = opened();
    std::lock_guard lock(all.mutex);
    auto at = all.subfolders.find(name);
    if (at == all.subfolders.end()) {
        // A name containing '/' is never opened, so a subfolder cannot reach outside the data
        // folder and gets fd -1.
        const int fd = descriptor < 0 || name.find('/') != AString::npos
                           ? -1
                           : openat(descriptor, name.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
        // Only a folder that is there is kept: one made later is opened on its next use.
        if (fd < 0)
            return Folder{-1, chosen + name + "/"};
        at = all.subfolders.emplace(name, fd).first;
    }
    return Folder{at->second, chosen + name + "/"};
}

int DataDir::openFile(const AString& sub, const AString& name, int flags, mode_t perms)
{
    const Folder folder = folderOf(sub);
    const AString shown = printableText(folder.path + name); // a name found in the folder (an image's)
    const NoWaitOpen file = openFileNoWait(folder, name, flags, perms);
    if (file.firstTime)
        vlogUtils("warning", "{} is {}, not a regular file: it is not used", shown, file.found);
    if (file.fd < 0) {
        // errno is set from the saved error, since the logging above may have changed it.
        errno = file.error;
        return -1;
    }
    // The judge is copied under the lock and called after the lock is released. Because the mutex
    // is not recursive, a judge that used DataDir while the lock was held would deadlock.
    FileJudge judge;
    {
        Opened& all = opened();
        std::lock_guard lock(all.mutex);
        judge = all.judge;
    }
    // Said once per file and cause: the memory of what stood at the name forgets a regular file's.
    const AString judged = "judged " + shown;
    const AString changers = judge ? judge(file.fd, shown) : AString();
    if (changers.empty()) {
        // Clearing the refusal memory means that if the file later becomes changeable again, the
        // warning is logged again.
        forgetRefusals(judged);
        return file.fd;
    }
    close(file.fd);
    if (firstRefusal(judged, changers))
        vlogUtils("warning", "{} may be changed by {}: it is not used", shown, changers);
    errno = EPERM;
    return -1;
}

std::optional<ByteArray> DataDir::readFile(const AString& sub, const AString& name, int64_t limit)
{
    const int fd = openFile(sub, name, O_RDONLY);
    if (fd < 0)
        return std::nullopt;
    std::optional<ByteArray> bytes = readOpenFile(fd, limit);
    close(fd);
    // The length check happens after the file is closed; a file longer than limit yields EFBIG
    // rather than a cut-off prefix.
    if (bytes && int64_t(bytes->size()) > limit) {
        errno = EFBIG;
        return std::nullopt;
    }
    return bytes;
}

bool DataDir::writeFile(const AString& sub, const AString& name, const std::string& data)
{
    return writeFileAtomically(folderOf(sub), name, data);
}

bool DataDir::removeFile(const AString& sub, const AString& name)
{
    // Only a single plain entry name is accepted, so no path can leave the folder.
    if (name.empty() || name.find('/') != AString::npos || name == "." || name == "..") {
        errno = EINVAL;
        return false;
    }
    // With a flags value of 0, unlinkat removes a link itself. If the subfolder is not held, its
    // fd of -1 makes the call fail.
    return unlinkat(folderOf(sub).fd, name.c_str(), 0) == 0;
}
