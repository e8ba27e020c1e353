#include "utils/datadir.h"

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

bool DataDir::resolve()
{
    if (!base.empty()) {
        if (usableFolder(base)) {
            if (!base.endsWith("/"))
                base += "/";
            return true;
        }
        base.clear();
    }
    if (usableFolder("/var/veltra/")) {
        base = "/var/veltra/";
        return true;
    }
    const AString home = homePath();
    AString candidate = home + "/.veltra";
    if (!home.empty() && !AFile::isDir(candidate))
        makeFolders(candidate);
    candidate += "/";
    if (!home.empty() && usableFolder(candidate)) {
        base = candidate;
        return true;
    }
    vlogUtils("error", "Don't have write access to {}. Exiting.", candidate);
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
