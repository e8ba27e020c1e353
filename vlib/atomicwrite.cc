#include "vlib/atomicwrite.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstdio>
#include <filesystem>
#include <utility>

#include "vlib/afile.h"

namespace {

// Whether name is prefix + "PID.N": digits only, a process id above 0.
bool isTemporaryName(const std::string& name, const std::string& prefix)
{
    if (!name.starts_with(prefix))
        return false;
    const std::string rest = name.substr(prefix.size());
    const size_t dot = rest.find('.');
    const auto digits = [](const std::string& s) {
        return !s.empty() && s.size() <= 9 &&
               std::all_of(s.begin(), s.end(), [](char c) { return c >= '0' && c <= '9'; });
    };
    return dot != std::string::npos && digits(rest.substr(0, dot)) && digits(rest.substr(dot + 1)) &&
           std::stol(rest.substr(0, dot)) > 0;
}

// Takes a lock of the whole file on fd's own open file description without waiting: 0, or the errno
// (EAGAIN: another description holds a lock that conflicts).
int lockWhole(int fd, short type)
{
    struct flock whole = {};
    whole.l_type = type;
    whole.l_whence = SEEK_SET;
    return ::fcntl(fd, F_OFD_SETLK, &whole) == 0 ? 0 : errno;
}

// Whether fd is the file that name, in folder (AT_FDCWD: a path), leads to now, a link not followed.
bool isNamedFile(int fd, int folder, const char* name)
{
    struct stat opened = {}, named = {};
    return ::fstat(fd, &opened) == 0 && ::fstatat(folder, name, &named, AT_SYMLINK_NOFOLLOW) == 0 &&
           opened.st_dev == named.st_dev && opened.st_ino == named.st_ino;
}

// Removes the regular files at stem's temporary names whose lock it can take: no writer holds them.
void removeUnheldTemporaries(const AString& stem)
{
    const std::filesystem::path path{std::string(stem)};
    const std::string folder = path.has_parent_path() ? path.parent_path().string() : std::string(".");
    const std::string prefix = path.filename().string() + ".tmp.";
    const int dir = ::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (dir < 0)
        return;
    const auto temporary = [&prefix](const AString& name, int64_t) { return isTemporaryName(name, prefix); };
    for (const AString& name : regularFilesIn(dir, temporary)) {
        const int fd = ::openat(dir, name.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_NOCTTY | O_CLOEXEC);
        if (fd < 0)
            continue;
        // Held until the name is gone: a writer that has not locked its new file yet finds it taken.
        struct stat st = {};
        if (::fstat(fd, &st) == 0 && S_ISREG(st.st_mode) && lockWhole(fd, F_RDLCK) == 0 &&
            isNamedFile(fd, dir, name.c_str()))
            ::unlinkat(dir, name.c_str(), 0);
        ::close(fd);
    }
    ::close(dir);
}

// Locks the file just made at path on fd for its writer. False when a clean-up took it first (it holds
// the lock, or has removed the name): the file is not the writer's to use. A file system without locks
// leaves the file unlocked, and the clean-up there removes nothing.
bool holdMadeFile(int fd, const AString& path)
{
    const int error = lockWhole(fd, F_WRLCK);
    if (error == EAGAIN || error == EACCES)
        return false;
    return isNamedFile(fd, AT_FDCWD, path.c_str());
}

} // namespace

TemporaryFile::TemporaryFile(TemporaryFile&& other) noexcept
    : file(std::exchange(other.file, nullptr)), path(std::move(other.path)), error(other.error),
      held(std::exchange(other.held, -1))
{
}

TemporaryFile::~TemporaryFile()
{
    if (held >= 0)
        ::close(held);
}

TemporaryFile createTemporaryFile(const AString& stem, mode_t perms)
{
    TemporaryFile made;
    if (stem.empty()) {
        made.error = EINVAL;
        return made;
    }
    removeUnheldTemporaries(stem);
    // Process id and a counter keep two writers (processes or threads) off each other's temporary file.
    static std::atomic<unsigned> serial{0};
    for (int attempt = 0; attempt < 100; ++attempt) {
        made.path = stem + ".tmp." + std::to_string(::getpid()) + "." + std::to_string(serial++);
        const NoWaitOpen opened = openFileNoWait(made.path, O_RDWR | O_CREAT | O_EXCL, perms);
        made.error = opened.error;
        if (opened.fd >= 0 && !holdMadeFile(opened.fd, made.path)) {
            ::close(opened.fd); // the clean-up that took it removes it
            continue;
        }
        if (opened.fd >= 0) {
            // A second descriptor of the locked open file description keeps the lock after file is closed,
            // until the rename or removal is done.
            made.held = ::fcntl(opened.fd, F_DUPFD_CLOEXEC, 0);
            made.file = made.held >= 0 ? ::fdopen(opened.fd, "w+b") : nullptr;
            made.error = made.file ? 0 : errno;
            if (!made.file) {
                ::close(opened.fd);
                ::unlink(made.path.c_str());
            }
            return made;
        }
        if (opened.error != EEXIST && opened.found.empty())
            return made;
    }
    return made;
}

bool writeFileAtomically(const AString& path, const std::string& data)
{
    if (path.empty())
        return false;
    const TemporaryFile temporary = createTemporaryFile(path, 0660);
    if (!temporary.file)
        return false;
    bool ok = std::fwrite(data.data(), 1, data.size(), temporary.file) == data.size() &&
              flushToDisk(temporary.file);
    ok = std::fclose(temporary.file) == 0 && ok;
    if (ok && ::rename(temporary.path.c_str(), path.c_str()) == 0)
        return true;
    ::unlink(temporary.path.c_str());
    return false;
}

bool flushToDisk(FILE* file)
{
    return std::fflush(file) == 0 && ::fsync(::fileno(file)) == 0;
}

bool renameDurably(const AString& from, const AString& to)
{
    if (from.empty() || to.empty() || ::rename(from.c_str(), to.c_str()) != 0)
        return false;
    std::string folder = std::filesystem::path(std::string(to)).parent_path().string();
    int fd = ::open(folder.empty() ? "." : folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (fd >= 0) {
        ::fsync(fd);
        ::close(fd);
    }
    return true;
}
