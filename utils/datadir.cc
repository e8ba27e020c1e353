#include "utils/datadir.h"

#include <fcntl.h>
#include <pwd.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <filesystem>
#include <system_error>

#include "vlib/afile.h"
#include "vlib/logging.h"

static const char* const subfolders[] = {"firmware", "cache", "settings", "log", "backup"};

bool DataDir::set(const AString& path)
{
    base = path;
    return resolve();
}

static void makeFolders(const AString& path)
{
    std::error_code ec;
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
    if (!first.empty() && usableFolder(first))
        return first.endsWith("/") ? first : AString(first + "/");
    if (usableFolder("/var/veltra/"))
        return "/var/veltra/";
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
    return take(chosen, homeless(chosen) ? -1 : open(chosen.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
}

bool DataDir::take(const AString& chosen, int fd)
{
    if (descriptor >= 0)
        close(descriptor);
    descriptor = -1;
    struct stat folder;
    if (fd >= 0 && fstat(fd, &folder) == 0 && S_ISDIR(folder.st_mode) &&
        faccessat(fd, ".", W_OK | X_OK, AT_EACCESS) == 0) {
        base = chosen;
        descriptor = fd;
        return true;
    }
    if (fd >= 0)
        close(fd);
    vlogUtils("error", "Don't have write access to {}. Exiting.", chosen);
    base.clear();
    return false;
}

void DataDir::createAll()
{
    path(); // chooses and opens the folder when none is taken yet
    for (const char* name : subfolders) {
        struct stat entry;
        if (descriptor >= 0 && fstatat(descriptor, name, &entry, 0) != 0 && errno == ENOENT)
            mkdirat(descriptor, name, 0777);
    }
}

AString DataDir::homePath()
{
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
    if (base.empty() || stat(base.c_str(), &info) != 0)
        return std::nullopt;
    return info.st_uid;
}
