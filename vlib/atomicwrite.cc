#include "vlib/atomicwrite.h"

#include <fcntl.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstdio>
#include <filesystem>

#include "vlib/afile.h"

namespace {

// Writes all of data to fd, resuming after short writes and signals.
bool writeAll(int fd, const std::string& data)
{
    size_t done = 0;
    while (done < data.size()) {
        ssize_t n = ::write(fd, data.data() + done, data.size() - done);
        if (n < 0 && errno == EINTR)
            continue;
        if (n <= 0)
            return false;
        done += static_cast<size_t>(n);
    }
    return true;
}

} // namespace

bool writeFileAtomically(const AString& path, const std::string& data)
{
    if (path.empty())
        return false;
    // Process id and a counter keep two writers (processes or threads) off each other's temporary file.
    // The temporary file is always a new one: whatever stands at its name (a link, a pipe, a file another
    // process of the same id left) is passed over for the next name, never opened.
    static std::atomic<unsigned> serial{0};
    std::string temporary;
    int fd = -1;
    for (int attempt = 0; fd < 0 && attempt < 100; ++attempt) {
        temporary = path + ".tmp." + std::to_string(::getpid()) + "." + std::to_string(serial++);
        const NoWaitOpen made = openFileNoWait(temporary, O_WRONLY | O_CREAT | O_EXCL, 0660);
        fd = made.fd;
        if (fd < 0 && made.error != EEXIST && made.found.empty())
            return false;
    }
    if (fd < 0)
        return false;
    bool ok = writeAll(fd, data) && ::fsync(fd) == 0;
    ok = ::close(fd) == 0 && ok;
    if (ok && ::rename(temporary.c_str(), path.c_str()) == 0)
        return true;
    ::unlink(temporary.c_str());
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
