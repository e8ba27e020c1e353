#include "vlib/atomicwrite.h"

#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstdio>
#include <filesystem>

#include "vlib/afile.h"

namespace {

// The process id of a temporary name: name is prefix + "PID.N" (digits only), else 0.
pid_t writerOf(const std::string& name, const std::string& prefix)
{
    if (!name.starts_with(prefix))
        return 0;
    const std::string rest = name.substr(prefix.size());
    const size_t dot = rest.find('.');
    const auto digits = [](const std::string& s) {
        return !s.empty() && s.size() <= 9 &&
               std::all_of(s.begin(), s.end(), [](char c) { return c >= '0' && c <= '9'; });
    };
    if (dot == std::string::npos || !digits(rest.substr(0, dot)) || !digits(rest.substr(dot + 1)))
        return 0;
    return pid_t(std::stol(rest.substr(0, dot)));
}

// Whether no process of that id runs (one of another user still answers, with EPERM).
bool hasEnded(pid_t pid)
{
    return pid > 0 && pid != ::getpid() && ::kill(pid, 0) != 0 && errno == ESRCH;
}

// Removes the regular files at stem's temporary names whose writer has ended.
void removeDeadTemporaries(const AString& stem)
{
    const std::filesystem::path path{std::string(stem)};
    const std::string folder = path.has_parent_path() ? path.parent_path().string() : std::string(".");
    const std::string prefix = path.filename().string() + ".tmp.";
    const int fd = ::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (fd < 0)
        return;
    const auto leftBehind = [&prefix](const AString& name, int64_t) {
        return hasEnded(writerOf(name, prefix));
    };
    for (const AString& name : regularFilesIn(fd, leftBehind))
        ::unlinkat(fd, name.c_str(), 0);
    ::close(fd);
}

} // namespace

TemporaryFile createTemporaryFile(const AString& stem, mode_t perms)
{
    TemporaryFile made;
    if (stem.empty()) {
        made.error = EINVAL;
        return made;
    }
    removeDeadTemporaries(stem);
    // Process id and a counter keep two writers (processes or threads) off each other's temporary file.
    static std::atomic<unsigned> serial{0};
    for (int attempt = 0; attempt < 100; ++attempt) {
        made.path = stem + ".tmp." + std::to_string(::getpid()) + "." + std::to_string(serial++);
        const NoWaitOpen opened = openFileNoWait(made.path, O_RDWR | O_CREAT | O_EXCL, perms);
        made.error = opened.error;
        if (opened.fd >= 0) {
            made.file = ::fdopen(opened.fd, "w+b");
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
