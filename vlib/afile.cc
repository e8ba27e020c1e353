#include "vlib/afile.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <filesystem>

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

bool readFileChunks(const AString& path, const std::function<void(const unsigned char*, size_t)>& fn)
{
    AFile file(path);
    if (!AFile::exists(path) || !file.open(AFile::ReadOnly))
        return false;
    unsigned char chunk[2048];
    for (;;) {
        int64_t n = file.read(chunk, sizeof chunk);
        if (n < 0)
            return false;
        if (n == 0)
            return true;
        fn(chunk, size_t(n));
    }
}
