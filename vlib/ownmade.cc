#include "vlib/ownmade.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <sys/xattr.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>

namespace {

constexpr const char* accessAcl = "system.posix_acl_access";
constexpr const char* defaultAcl = "system.posix_acl_default";

// The process's umask, read without changing it (umask(2) would change it for every thread a moment);
// 022 when the system does not say.
mode_t currentUmask()
{
    mode_t mask = 022;
    if (FILE* status = std::fopen("/proc/self/status", "re")) {
        char line[256];
        unsigned value = 0;
        while (std::fgets(line, sizeof line, status))
            if (std::sscanf(line, "Umask: %o", &value) == 1) {
                mask = mode_t(value & 0777);
                break;
            }
        std::fclose(status);
    }
    return mask;
}

// Removes the ACL name from fd; true when it is gone or there was none.
bool removeAcl(int fd, const char* name)
{
    return fremovexattr(fd, name) == 0 || errno == ENODATA || errno == ENOTSUP;
}

} // namespace

mode_t makingMode(mode_t perms)
{
    return geteuid() == 0 ? perms & S_IRWXU : perms;
}

bool hasAcl(int fd, const char* name)
{
    return fgetxattr(fd, name, nullptr, 0) >= 0 || (errno != ENODATA && errno != ENOTSUP);
}

bool settleMade(int fd, mode_t perms)
{
    if (geteuid() != 0)
        return true;
    struct stat made;
    if (fstat(fd, &made) != 0)
        return false;
    const bool folder = S_ISDIR(made.st_mode);
    removeAcl(fd, accessAcl);
    if (folder)
        removeAcl(fd, defaultAcl);
    const mode_t kept = folder ? made.st_mode & S_ISGID : 0;
    if (fchmod(fd, (perms & ~currentUmask() & 07777) | kept) != 0)
        return false;
    // What the system kept is judged by what is there now, whatever the removals answered.
    if (hasAcl(fd, accessAcl) || (folder && hasAcl(fd, defaultAcl))) {
        errno = ENOTSUP;
        return false;
    }
    return true;
}

int makeFolder(int dir, const AString& name)
{
    if (mkdirat(dir, name.c_str(), makingMode(0777)) != 0)
        return -1;
    const int fd = openat(dir, name.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
    if (fd >= 0 && settleMade(fd, 0777))
        return fd;
    const int error = errno;
    if (fd >= 0)
        close(fd);
    unlinkat(dir, name.c_str(), AT_REMOVEDIR);
    errno = error;
    return -1;
}
