/*
 * Small blocking socket helpers for tests: connect to a loopback TCP port or a named IPC channel,
 * send a whole string, and collect received bytes until a closing peer, an expected suffix or a
 * deadline. Each connect comes in two forms; the one taking a port or name makes the socket and
 * closes it on failure, the other connects a descriptor the caller already made. ThreadCpu finds
 * this process's threads by their comm name once, keeps their stat files open, and sums their user
 * and system ticks on each ms() call.
 */
#include "rawclient.h"

#include "vlib/comm/ipcchannel.h"

#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <filesystem>
#include <fstream>
#include <cstdlib>
#include <cstring>

bool connectLoopback(int fd, uint16_t port)
{
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    addr.sin_port = htons(port);
    // Checking fd first lets a failed socket() result of -1 come through as false without calling
    // connect.
    return fd >= 0 && connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof(addr)) == 0;
}

int connectLoopback(uint16_t port)
{
    int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (connectLoopback(fd, port))
        return fd;
    if (fd >= 0)
        close(fd);
    return -1;
}

bool connectChannel(int fd, const std::string& name)
{
    sockaddr_un address;
    ipcAddress(name.c_str(), address);
    return fd >= 0 && connect(fd, reinterpret_cast<sockaddr*>(&address), ipcAddressLength) == 0;
}

int connectChannel(const std::string& name)
{
    int fd = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (connectChannel(fd, name))
        return fd;
    if (fd >= 0)
        close(fd);
    return -1;
}

bool sendText(int fd, const std::string& text)
{
    return socketSendAll(fd, text.data(), text.size());
}

Received receiveFor(int fd, std::chrono::milliseconds limit, const std::string& until)
{
    Received got;
    auto deadline = std::chrono::steady_clock::now() + limit;
    // With an empty until, only a close or the deadline ends the loop.
    while (until.empty() || !got.data.ends_with(until)) {
        auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now())
                        .count();
        if (left <= 0)
            break;
        pollfd p{fd, POLLIN, 0};
        // A timeout or interrupted poll loops back, where the remaining time is worked out again.
        if (poll(&p, 1, static_cast<int>(left)) <= 0)
            continue;
        char buf[65536];
        // Non-blocking so a wake-up without data cannot hold the read past the deadline.
        ssize_t n = recv(fd, buf, sizeof(buf), MSG_DONTWAIT);
        if (n < 0 && (errno == EAGAIN || errno == EINTR))
            continue;
        // Zero is an orderly close; any other error, such as a reset, also counts as closed.
        if (n <= 0) {
            got.closed = true;
            break;
        }
        got.data.append(buf, static_cast<size_t>(n));
    }
    return got;
}

ThreadCpu::ThreadCpu(const std::vector<std::string>& names)
{
    for (const auto& task : std::filesystem::directory_iterator("/proc/self/task")) {
        std::ifstream comm(task.path() / "comm");
        std::string line;
        // A failed open stores -1, whose pread in ms() fails and is skipped.
        if (std::getline(comm, line) && std::find(names.begin(), names.end(), line) != names.end())
            stats_.push_back(open((task.path() / "stat").c_str(), O_RDONLY | O_CLOEXEC));
    }
}

ThreadCpu::~ThreadCpu()
{
    for (int fd : stats_)
        close(fd);
}

long ThreadCpu::ms() const
{
    long ticks = 0;
    for (int fd : stats_) {
        char buf[1024];
        ssize_t n = pread(fd, buf, sizeof(buf) - 1, 0);
        if (n <= 0)
            continue;
        buf[n] = '\0';
        // Plain C parsing: nothing polymorphic, so that the sanitizer needs no descriptor to check it.
        // After the parenthesised name: state is the 3rd field, utime the 14th, stime the 15th.
        const char* p = std::strrchr(buf, ')');
        // Each strchr finds the space before field+1, so the passes at fields 13 and 14 read utime
        // and stime.
        for (int field = 2; p && field < 15; ++field) {
            p = std::strchr(p + 1, ' ');
            if (p && field >= 13)
                ticks += std::strtol(p + 1, nullptr, 10);
        }
    }
    // Multiplying first keeps precision: 250 ticks at 100 ticks a second give 2500 ms.
    return ticks * 1000 / sysconf(_SC_CLK_TCK);
}
