#include "utils/datadir.h"

#include <fcntl.h>
#include <pwd.h>
#include <sys/stat.h>
#include <unistd.h>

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

bool DataDir::resolve()
{
    const AString chosen = choice(base);
    const bool homeless = homePath().empty() && chosen == "/.veltra/";
    if (!homeless && !AFile::isDir(chosen))
        makeFolders(chosen);
    if (descriptor >= 0)
        close(descriptor);
    descriptor = -1;
    if (!homeless && usableFolder(chosen)) {
        base = chosen;
        descriptor = open(base.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
        return true;
    }
    vlogUtils("error", "Don't have write access to {}. Exiting.", chosen);
    base.clear();
    return false;
}

void DataDir::createAll()
{
    const AString root = path();
    for (const char* name : subfolders) {
        std::error_code ec;
        if (!std::filesystem::exists(std::string(root + name), ec) && !ec)
            makeFolders(root + name);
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
