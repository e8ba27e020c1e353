#include "vlib/atomicwrite.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstdio>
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

// Removes the regular files at stem's temporary names in the open folder dir whose lock it can take: no
// writer holds them.
void removeUnheldTemporaries(int dir, const AString& stem)
{
    const std::string prefix = stem + ".tmp.";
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
}

// Locks the file just made as name in dir on fd for its writer. False when a clean-up took it first (it
// holds the lock, or has removed the name): the file is not the writer's to use. A file system without
// locks leaves the file unlocked, and the clean-up there removes nothing.
bool holdMadeFile(int fd, int dir, const AString& name)
{
    const int error = lockWhole(fd, F_WRLCK);
    if (error == EAGAIN || error == EACCES)
        return false;
    return isNamedFile(fd, dir, name.c_str());
}

// Whether name is one name in a folder: not empty, no "/", not "." or "..".
bool oneName(const AString& name)
{
    return !name.empty() && name.find('/') == AString::npos && name != "." && name != "..";
}

} // namespace

TemporaryFile::TemporaryFile(TemporaryFile&& other) noexcept
    : file(std::exchange(other.file, nullptr)), path(std::move(other.path)), name(std::move(other.name)),
      folder(std::exchange(other.folder, -1)), error(other.error), held(std::exchange(other.held, -1))
{
}

TemporaryFile::~TemporaryFile()
{
    if (held >= 0)
        ::close(held);
    if (folder >= 0)
        ::close(folder);
}

TemporaryFile createTemporaryFile(const AString& stem, mode_t perms)
{
    if (stem.empty() || !oneName(fileNameOf(stem))) {
        TemporaryFile none;
        none.error = EINVAL;
        return none;
    }
    const Folder folder = openFolderOf(stem);
    const int error = errno;
    TemporaryFile made = createTemporaryFile(folder, fileNameOf(stem), perms);
    if (folder.fd < 0)
        made.error = error;
    else
        ::close(folder.fd);
    return made;
}

TemporaryFile createTemporaryFile(const Folder& folder, const AString& stem, mode_t perms)
{
    TemporaryFile made;
    made.error = folder.fd < 0 ? EBADF : EINVAL;
    if (folder.fd < 0 || !oneName(stem))
        return made;
    removeUnheldTemporaries(folder.fd, stem);
    // Process id and a counter keep two writers (processes or threads) off each other's temporary file.
    static std::atomic<unsigned> serial{0};
    for (int attempt = 0; attempt < 100; ++attempt) {
        made.name = stem + ".tmp." + std::to_string(::getpid()) + "." + std::to_string(serial++);
        made.path = folder.path + made.name;
        const NoWaitOpen opened = openFileNoWait(folder, made.name, O_RDWR | O_CREAT | O_EXCL, perms);
        made.error = opened.error;
        if (opened.fd >= 0 && !holdMadeFile(opened.fd, folder.fd, made.name)) {
            ::close(opened.fd); // the clean-up that took it removes it
            continue;
        }
        if (opened.fd >= 0) {
            // A second descriptor of the locked open file description keeps the lock after file is closed,
            // until the rename or removal is done.
            made.held = ::fcntl(opened.fd, F_DUPFD_CLOEXEC, 0);
            made.folder = made.held >= 0 ? ::fcntl(folder.fd, F_DUPFD_CLOEXEC, 0) : -1;
            made.file = made.folder >= 0 ? ::fdopen(opened.fd, "w+b") : nullptr;
            made.error = made.file ? 0 : errno;
            if (!made.file) {
                ::close(opened.fd);
                ::unlinkat(folder.fd, made.name.c_str(), 0);
            }
            return made;
        }
        if (opened.error != EEXIST && opened.found.empty())
            return made;
    }
    return made;
}

bool renameTemporaryFile(const TemporaryFile& made, const AString& name)
{
    if (made.folder < 0 || !oneName(name) ||
        ::renameat(made.folder, made.name.c_str(), made.folder, name.c_str()) != 0)
        return false;
    ::fsync(made.folder);
    return true;
}

void removeTemporaryFile(const TemporaryFile& made)
{
    if (made.folder >= 0)
        ::unlinkat(made.folder, made.name.c_str(), 0);
}

bool writeFileAtomically(const AString& path, const std::string& data)
{
    if (path.empty() || !oneName(fileNameOf(path)))
        return false;
    const Folder folder = openFolderOf(path);
    if (folder.fd < 0)
        return false;
    const bool written = writeFileAtomically(folder, fileNameOf(path), data);
    ::close(folder.fd);
    return written;
}

bool writeFileAtomically(const Folder& folder, const AString& name, const std::string& data)
{
    const TemporaryFile temporary = createTemporaryFile(folder, name, 0660);
    if (!temporary.file)
        return false;
    bool ok = std::fwrite(data.data(), 1, data.size(), temporary.file) == data.size() &&
              flushToDisk(temporary.file);
    ok = std::fclose(temporary.file) == 0 && ok;
    if (ok && ::renameat(temporary.folder, temporary.name.c_str(), temporary.folder, name.c_str()) == 0)
        return true;
    removeTemporaryFile(temporary);
    return false;
}

bool flushToDisk(FILE* file)
{
    return std::fflush(file) == 0 && ::fsync(::fileno(file)) == 0;
}
