// AFile: one file addressed by its path, over a POSIX descriptor, plus the static path queries.
#pragma once

#include <sys/types.h>

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <vector>

#include "vlib/astring.h"
#include "vlib/bytearray.h"

class AFile
{
public:
    enum Mode
    {
        ReadOnly = 1,
        WriteOnly = 2,
        ReadWrite = 3,
        Append = 4,
        Truncate = 8
    };

    AFile() = default;
    explicit AFile(const AString& filePath) : path(filePath) {}
    AFile(const AFile&) = delete;
    AFile& operator=(const AFile&) = delete;
    virtual ~AFile();

    AString fileName() const { return path; }
    // Closes the file when open, then takes the new path.
    void setFileName(const AString& newPath);
    bool isOpen() const { return fd >= 0; }
    // The open file's descriptor (still the file's own), -1 when not open.
    int descriptor() const { return fd; }

    // 0 when not open; otherwise the current offset, or -1 when the system refuses.
    virtual int64_t pos();
    // 0 when not open; otherwise the size of the file now at the path (throws std::filesystem_error).
    virtual int64_t size();
    // Sets the absolute offset; false when not open or refused.
    virtual bool seek(int64_t offset);
    // False for an empty path, mode 0 or a failed open. Files it creates get mode 0660.
    virtual bool open(int mode);
    // As open, through openFileOrWarn: a regular file only, opened without waiting.
    bool openRegular(int mode, int options = 0);
    virtual void close();

    // Bytes read (looping over short reads), 0 at the end or when not open, -1 on error.
    int64_t read(void* buffer, int64_t count);
    // Reads up to count bytes (-1: the file's size); out holds exactly the bytes read, empty on error.
    void read(ByteArray& out, int64_t count = -1);
    // A new buffer filled by read(out, count); never null.
    std::shared_ptr<ByteArray> readAll(int64_t count = -1);
    // The whole file into out (empty when not open or on a read error).
    void readAll(ByteArray& out);

    static bool exists(const AString& path);
    static bool isReadable(const AString& path);
    static bool isWritable(const AString& path);
    // Follows symbolic links.
    static bool isDir(const AString& path);
    // False for an empty path, a folder or a failed delete.
    static bool remove(const AString& path);
    static bool rename(const AString& from, const AString& to);
    // False for an empty path; throws std::filesystem_error when the copy fails (an existing target too).
    static bool copy(const AString& from, const AString& to);
    // Throws std::filesystem_error for a missing file, a folder or a path that cannot be examined.
    static int64_t size(const AString& path);
    // Whole seconds; 0 for an empty path or one that cannot be examined.
    static int64_t lastModified(const AString& path);
    static int64_t lastAccessTime(const AString& path);

    bool exists() const { return exists(path); }
    bool isReadable() const { return isReadable(path); }
    bool isWritable() const { return isWritable(path); }
    bool isDir() const { return isDir(path); }
    int64_t lastModified() const { return lastModified(path); }
    int64_t lastAccessTime() const { return lastAccessTime(path); }
    bool copy(const AString& to) const { return copy(path, to); }
    // Closes the file when open, then removes it.
    bool remove();
    // Renames the file at the path; the object keeps its old path.
    bool rename(const AString& to) const { return rename(path, to); }

private:
    AString path;
    int fd = -1; // -1: not open (0 is a valid descriptor when standard input is closed)
};

// Feeds an existing, readable regular file (opened as AFile::openRegular) to fn in chunks of at most
// 2048 bytes, from the start. False when the file is missing, refused, cannot be opened or a read fails
// part-way.
bool readFileChunks(const AString& path, const std::function<void(const unsigned char*, size_t)>& fn,
                    int options = 0);
// The whole of a file, read by readFileChunks; nullopt when it is missing, refused or unreadable.
std::optional<ByteArray> readRegularFile(const AString& path, int options = 0);

// The names of every entry directly in the open folder but "." and "..", listed from its start; folder
// stays open. Empty when it cannot be listed.
std::vector<AString> namesIn(int folder);
// The names of the regular files directly in the open folder (examined without following a link) that
// pick accepts, given each name and size; folder stays open. Empty when it cannot be listed.
std::vector<AString> regularFilesIn(int folder,
                                    const std::function<bool(const AString& name, int64_t size)>& pick);

// A folder the program works in, opened once: its descriptor (not owned here) and its path, ending with
// "/", only for what is shown to a person.
struct Folder
{
    int fd = -1;
    AString path;
};

// The folder holding path, opened as a path is followed (the caller owns fd; -1, errno set, when it cannot
// be opened), its path being path's folder part ("" for a bare name). For a file the caller names by path
// and then keeps acting on relative to the folder.
Folder openFolderOf(const AString& path);
// The last component of path: the name openFolderOf's folder holds it under.
AString fileNameOf(const AString& path);

// Options of the opens that never wait.
enum NoWaitOption
{
    PipeWithReader = 1, // for writing: a named pipe that has a reader is taken as it is, non-blocking
    FollowLink = 2,     // a path the user gave: a symbolic link at its last component is followed
};

// A descriptor opened by openFileNoWait, or why there is none.
struct NoWaitOpen
{
    int fd = -1;   // open; in blocking mode, except a named pipe taken with PipeWithReader
    int error = 0; // errno when fd is -1
    AString found; // what stands at the name when it is no regular file: "a named pipe", "a named pipe
                   // without reader", "a device", "a folder", "a symbolic link", "a socket"
    bool firstTime = false; // found is new for this path: the caller says so (once per cause)
};

// Opens path so that the open itself never waits and follows no link at the last component (unless
// FollowLink): open(2) with flags (O_RDONLY, O_WRONLY | O_CREAT | O_APPEND, ...) plus O_NONBLOCK,
// O_NOFOLLOW, O_NOCTTY and O_CLOEXEC (a file it creates gets perms, settled as settleMade does in
// vlib/ownmade, and is removed again when it cannot be), then fstat; anything but a regular
// file is closed again and refused, a regular file's descriptor goes back to blocking mode. options:
// NoWaitOption bits. A path's refusals are remembered until it opens as a regular file. Says nothing
// itself, so the log may use it under its own lock.
NoWaitOpen openFileNoWait(const AString& path, int flags, mode_t perms = 0660, int options = 0);
// openFileNoWait of name (one word: no "/", not "." or "..") in the open folder, relative to its
// descriptor and never following a link (FollowLink is ignored); folder.path + name stands for it in the
// memory of refusals.
NoWaitOpen openFileNoWait(const Folder& folder, const AString& name, int flags, mode_t perms = 0660,
                          int options = 0);
// Feeds the open file fd from its offset to fn in chunks of at most 2048 bytes, until its end or until fn
// answers false; false when a read fails.
bool readChunks(int fd, const std::function<bool(const unsigned char*, size_t)>& fn);
// The bytes of the open file fd from its offset to its end, or a little more than limit bytes when it
// holds more (the caller tells by the size); nullopt on a read error.
std::optional<ByteArray> readOpenFile(int fd, int64_t limit = INT64_MAX);
// True the first time cause is given for path since path last opened as a regular file or was forgotten:
// the caller says it then, so a cause is said once however often it comes. openFileNoWait gives its
// refusals through it; any other cause (an error text) may share the same memory.
bool firstRefusal(const AString& path, const AString& cause);
// Forgets the causes said for path: each is said again when it comes back.
void forgetRefusals(const AString& path);
// openFileNoWait, and a warning the first time the path is refused for what stands there. The descriptor,
// or -1 with errno set: a refused path then fails as one that cannot be opened.
int openFileOrWarn(const AString& path, int flags, mode_t perms = 0660, int options = 0);
