#include "vlib/afile.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstdio>
#include <filesystem>
#include <mutex>
#include <set>
#include <utility>

#include "vlib/logging.h"
#include "vlib/ownmade.h"

AFile::~AFile()
{
    close();
}

void AFile::setFileName(const AString& newPath)
{
    close();
    path = newPath;
}

int64_t AFile::pos()
{
    return isOpen() ? int64_t(lseek(fd, 0, SEEK_CUR)) : 0;
}

int64_t AFile::size()
{
    return isOpen() ? size(path) : 0;
}

bool AFile::seek(int64_t offset)
{
    return isOpen() && lseek(fd, off_t(offset), SEEK_SET) >= 0;
}

// The POSIX flags of a mode: write access creates the file; truncation needs write access.
static int openFlags(int mode)
{
    int flags;
    if ((mode & AFile::ReadWrite) == AFile::ReadWrite)
        flags = O_RDWR | O_CREAT;
    else if (mode & AFile::WriteOnly)
        flags = O_WRONLY | O_CREAT;
    else
        flags = O_RDONLY;
    if (mode & AFile::Append)
        flags |= O_APPEND;
    if ((mode & AFile::Truncate) && (flags & (O_RDWR | O_WRONLY)))
        flags |= O_TRUNC;
    return flags | O_CLOEXEC;
}

bool AFile::open(int mode)
{
    if (path.empty() || mode == 0)
        return false;
    close();
    fd = ::open(path.c_str(), openFlags(mode), 0660);
    return fd >= 0;
}

bool AFile::openRegular(int mode, int options)
{
    if (path.empty() || mode == 0)
        return false;
    close();
    fd = openFileOrWarn(path, openFlags(mode), 0660, options);
    return fd >= 0;
}

void AFile::close()
{
    if (fd >= 0)
        ::close(fd);
    fd = -1;
}

int64_t AFile::read(void* buffer, int64_t count)
{
    if (!isOpen() || count <= 0)
        return 0;
    auto* p = static_cast<char*>(buffer);
    int64_t done = 0;
    while (done < count) {
        ssize_t n = ::read(fd, p + done, size_t(count - done));
        if (n < 0 && errno == EINTR)
            continue;
        if (n < 0)
            return -1;
        if (n == 0)
            break;
        done += n;
    }
    return done;
}

void AFile::read(ByteArray& out, int64_t count)
{
    out.clear();
    if (!isOpen())
        return;
    if (count == -1)
        count = size();
    if (count <= 0)
        return;
    out.resize(size_t(count));
    int64_t n = read(out.data(), count);
    out.resize(n > 0 ? size_t(n) : 0);
}

std::shared_ptr<ByteArray> AFile::readAll(int64_t count)
{
    auto out = std::make_shared<ByteArray>();
    read(*out, count);
    return out;
}

void AFile::readAll(ByteArray& out)
{
    read(out, -1);
}

bool AFile::exists(const AString& path)
{
    return !path.empty() && access(path.c_str(), F_OK) == 0;
}

bool AFile::isReadable(const AString& path)
{
    return !path.empty() && access(path.c_str(), R_OK) == 0;
}

bool AFile::isWritable(const AString& path)
{
    return !path.empty() && access(path.c_str(), W_OK) == 0;
}

bool AFile::isDir(const AString& path)
{
    struct stat st;
    return !path.empty() && stat(path.c_str(), &st) == 0 && S_ISDIR(st.st_mode);
}

bool AFile::remove(const AString& path)
{
    return !path.empty() && !isDir(path) && unlink(path.c_str()) == 0;
}

bool AFile::remove()
{
    close();
    return remove(path);
}

bool AFile::rename(const AString& from, const AString& to)
{
    return !from.empty() && !to.empty() && ::rename(from.c_str(), to.c_str()) == 0;
}

bool AFile::copy(const AString& from, const AString& to)
{
    if (from.empty() || to.empty())
        return false;
    return std::filesystem::copy_file(std::string(from), std::string(to));
}

int64_t AFile::size(const AString& path)
{
    return int64_t(std::filesystem::file_size(std::string(path)));
}

int64_t AFile::lastModified(const AString& path)
{
    struct stat st;
    if (path.empty() || stat(path.c_str(), &st) != 0)
        return 0;
    return int64_t(st.st_mtim.tv_sec);
}

int64_t AFile::lastAccessTime(const AString& path)
{
    struct stat st;
    if (path.empty() || stat(path.c_str(), &st) != 0)
        return 0;
    return int64_t(st.st_atim.tv_sec);
}

bool readFileChunks(const AString& path, const std::function<void(const unsigned char*, size_t)>& fn,
                    int options)
{
    AFile file(path);
    if (!AFile::exists(path) || !file.openRegular(AFile::ReadOnly, options))
        return false;
    return readChunks(file.descriptor(), [&fn](const unsigned char* p, size_t n) {
        fn(p, n);
        return true;
    });
}

std::optional<ByteArray> readRegularFile(const AString& path, int options)
{
    ByteArray bytes;
    const auto append = [&](const unsigned char* p, size_t n) { bytes.insert(bytes.end(), p, p + n); };
    if (!readFileChunks(path, append, options))
        return std::nullopt;
    return bytes;
}

std::vector<AString> namesIn(int folder)
{
    std::vector<AString> names;
    const int listing = dup(folder); // closedir closes the descriptor it is given
    DIR* dir = listing < 0 ? nullptr : fdopendir(listing);
    if (!dir) {
        if (listing >= 0)
            close(listing);
        return names;
    }
    // A dup shares the folder's read position: a folder listed before is listed again from its start.
    rewinddir(dir);
    while (const dirent* entry = readdir(dir)) {
        const AString name = entry->d_name;
        if (name != "." && name != "..")
            names.push_back(name);
    }
    closedir(dir);
    return names;
}

std::vector<AString> regularFilesIn(int folder,
                                    const std::function<bool(const AString& name, int64_t size)>& pick)
{
    std::vector<AString> names;
    for (const AString& name : namesIn(folder)) {
        struct stat info;
        if (fstatat(folder, name.c_str(), &info, AT_SYMLINK_NOFOLLOW) == 0 && S_ISREG(info.st_mode) &&
            pick(name, int64_t(info.st_size)))
            names.push_back(name);
    }
    return names;
}

namespace {

// The causes said so far, as path and cause (what stood there, or an error); a path's go once it opens as a
// regular file.
struct Refusals
{
    std::mutex mutex;
    std::set<std::pair<AString, AString>> said;
    std::atomic<bool> any{false}; // spares the lock on every open while nothing was refused
};

Refusals& refusals()
{
    static Refusals r;
    return r;
}

AString kindOf(mode_t mode)
{
    if (S_ISFIFO(mode))
        return "a named pipe";
    if (S_ISCHR(mode) || S_ISBLK(mode))
        return "a device";
    if (S_ISDIR(mode))
        return "a folder";
    if (S_ISLNK(mode))
        return "a symbolic link";
    if (S_ISSOCK(mode))
        return "a socket";
    return "an unknown kind of file";
}

NoWaitOpen refused(const AString& path, const AString& found, int error)
{
    NoWaitOpen r;
    r.error = error;
    r.found = found;
    r.firstTime = firstRefusal(path, found);
    return r;
}

NoWaitOpen refusedFor(const AString& path, mode_t mode)
{
    return refused(path, kindOf(mode), S_ISDIR(mode) ? EISDIR : S_ISLNK(mode) ? ELOOP : EINVAL);
}

} // namespace

bool firstRefusal(const AString& path, const AString& cause)
{
    Refusals& all = refusals();
    std::lock_guard lock(all.mutex);
    all.any = true;
    return all.said.emplace(path, cause).second;
}

void forgetRefusals(const AString& path)
{
    Refusals& all = refusals();
    if (!all.any)
        return;
    std::lock_guard lock(all.mutex);
    auto it = all.said.lower_bound({path, AString()});
    while (it != all.said.end() && it->first == path)
        it = all.said.erase(it);
}

namespace {

// openat of name in the folder dir with flags; made tells whether this open made the file. Root's process
// opens a file that is there as it is (a log file getting a line, mostly), else asks for a new one
// (O_EXCL), so that it knows it made it, with makingMode.
int openOrMake(int dir, const char* name, int flags, mode_t perms, bool& made)
{
    made = false;
    if (!(flags & O_CREAT) || geteuid() != 0)
        return ::openat(dir, name, flags, perms);
    for (int tries = 0; tries < 8; ++tries) {
        if (!(flags & O_EXCL)) {
            const int existing = ::openat(dir, name, flags & ~O_CREAT);
            if (existing >= 0 || errno != ENOENT)
                return existing;
        }
        // Not there: made here, unless another made it meanwhile.
        const int fd = ::openat(dir, name, flags | O_EXCL, makingMode(perms));
        if (fd >= 0 || errno != EEXIST || (flags & O_EXCL)) {
            made = fd >= 0;
            return fd;
        }
    }
    return -1;
}

// openFileNoWait of name in the open folder dir (AT_FDCWD: name is a path); shown names it for the memory
// of refusals.
NoWaitOpen openNoWaitAt(int dir, const AString& name, const AString& shown, int flags, mode_t perms,
                        int options)
{
    const bool pipeTaken = (options & PipeWithReader) && (flags & O_ACCMODE) == O_WRONLY;
    const bool follow = options & FollowLink;
    const auto examine = [&](struct stat& st) {
        return ::fstatat(dir, name.c_str(), &st, follow ? 0 : AT_SYMLINK_NOFOLLOW) == 0 && !S_ISREG(st.st_mode);
    };
    struct stat st = {};
    // What is plainly no file is not even opened: a device's open may act on the device.
    if (examine(st) && !(pipeTaken && S_ISFIFO(st.st_mode)))
        return refusedFor(shown, st.st_mode);
    NoWaitOpen r;
    bool made = false;
    r.fd = openOrMake(dir, name.c_str(), flags | O_NONBLOCK | (follow ? 0 : O_NOFOLLOW) | O_NOCTTY | O_CLOEXEC,
                      perms, made);
    if (r.fd < 0) {
        r.error = errno;
        // Something else may have come to the name meanwhile; a pipe opened for writing alone has no reader.
        if (examine(st))
            return S_ISFIFO(st.st_mode) && r.error == ENXIO
                       ? refused(shown, "a named pipe without reader", ENXIO)
                       : refusedFor(shown, st.st_mode);
        return r;
    }
    // A file made here gets no right from the folder's default ACL before a byte is written to it.
    if ((made && !settleMade(r.fd, perms)) || ::fstat(r.fd, &st) != 0) {
        r.error = errno;
        ::close(r.fd);
        r.fd = -1;
        if (made)
            ::unlinkat(dir, name.c_str(), 0);
        return r;
    }
    if (pipeTaken && S_ISFIFO(st.st_mode))
        return r;
    if (!S_ISREG(st.st_mode)) {
        ::close(r.fd);
        return refusedFor(shown, st.st_mode);
    }
    // A regular file never waits: reads and writes go on as usual.
    ::fcntl(r.fd, F_SETFL, ::fcntl(r.fd, F_GETFL) & ~O_NONBLOCK);
    forgetRefusals(shown);
    return r;
}

} // namespace

NoWaitOpen openFileNoWait(const AString& path, int flags, mode_t perms, int options)
{
    return openNoWaitAt(AT_FDCWD, path, path, flags, perms, options);
}

NoWaitOpen openFileNoWait(const Folder& folder, const AString& name, int flags, mode_t perms, int options)
{
    if (name.empty() || name.find('/') != AString::npos || name == "." || name == "..") {
        NoWaitOpen r;
        r.error = EINVAL;
        return r;
    }
    return openNoWaitAt(folder.fd, name, folder.path + name, flags, perms, options & ~FollowLink);
}

Folder openFolderOf(const AString& path)
{
    const std::filesystem::path whole{std::string(path)};
    const std::string parent = whole.has_parent_path() ? whole.parent_path().string() : std::string();
    Folder folder;
    folder.path = parent.empty() ? AString() : AString(path.substr(0, path.size() - fileNameOf(path).size()));
    folder.fd = ::open(parent.empty() ? "." : parent.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    return folder;
}

AString fileNameOf(const AString& path)
{
    return std::filesystem::path(std::string(path)).filename().string();
}

bool readChunks(int fd, const std::function<bool(const unsigned char*, size_t)>& fn)
{
    unsigned char chunk[2048];
    for (;;) {
        const ssize_t n = ::read(fd, chunk, sizeof chunk);
        if (n < 0 && errno == EINTR)
            continue;
        if (n < 0)
            return false;
        if (n == 0 || !fn(chunk, size_t(n)))
            return true;
    }
}

std::optional<ByteArray> readOpenFile(int fd, int64_t limit)
{
    ByteArray bytes;
    const auto append = [&](const unsigned char* p, size_t n) {
        bytes.insert(bytes.end(), p, p + n);
        return int64_t(bytes.size()) <= limit;
    };
    if (!readChunks(fd, append))
        return std::nullopt;
    return bytes;
}

int openFileOrWarn(const AString& path, int flags, mode_t perms, int options)
{
    NoWaitOpen r = openFileNoWait(path, flags, perms, options);
    if (r.firstTime)
        logWarning("{} is {}, not a regular file: it is not used", path, r.found);
    if (r.fd < 0)
        errno = r.error;
    return r.fd;
}
