/*
 * The constructor forks a child that drops to the given uid, binds the channel address and reports
 * through a pipe. It writes 'r' once bound, then 'y' or 'n' for whether its one accepted
 * connection sent a request. The parent waits for 'r' to set ready, gotRequest reads the next
 * byte, and the destructor kills and reaps the child. In silent mode the child fills its own
 * backlog with connections of its own and then sleeps, so the name stays held but no client is
 * served.
 */
#include "tests/support/foreignipcserver.h"

#include <fcntl.h>
#include <grp.h>
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdint>

#include "vlib/comm/ipcchannel.h"

namespace {

// One byte from fd within five seconds, or 0.
char readReport(int fd)
{
    // A timeout, an error or end-of-file all yield 0, which matches neither 'r' nor 'y'.
    pollfd p{fd, POLLIN, 0};
    char c = 0;
    if (poll(&p, 1, 5000) != 1 || read(fd, &c, 1) != 1)
        return 0;
    return c;
}

// Connects to address until the listener's queue is full; then it holds the name and takes no one.
// Stays within 15 s.
[[noreturn]] void holdSilently(const sockaddr_un& address, int report)
{
    // The sockets are non-blocking, so once the backlog-0 queue is full, connect fails instead of
    // waiting and the loop ends.
    for (int i = 0; i < 8; ++i) {
        int fd = socket(AF_UNIX, SOCK_STREAM | SOCK_NONBLOCK, 0);
        if (connect(fd, reinterpret_cast<const sockaddr*>(&address), ipcAddressLength) != 0)
            break;
    }
    (void)!write(report, "r", 1);
    // A poll on no descriptors serves as a 15-second sleep.
    poll(nullptr, 0, 15000);
    _exit(0);
}

// The child's whole life. System calls only: the parent may have threads.
[[noreturn]] void serve(const sockaddr_un& address, uid_t uid, const std::string& reply, int report,
                        bool silent)
{
    // Groups are dropped before the gid and the gid before the uid, because after setresuid the
    // child could no longer change them. On failure the child exits without reporting, so the
    // parent reads 0.
    if (setgroups(0, nullptr) != 0 || setresgid(uid, uid, uid) != 0 || setresuid(uid, uid, uid) != 0)
        _exit(2);
    int fd = socket(AF_UNIX, SOCK_STREAM, 0);
    if (bind(fd, reinterpret_cast<const sockaddr*>(&address), ipcAddressLength) != 0 ||
        listen(fd, silent ? 0 : 4) != 0)
        _exit(3);
    if (silent)
        holdSilently(address, report);
    (void)!write(report, "r", 1);
    pollfd waiting{fd, POLLIN, 0};
    if (poll(&waiting, 1, 10000) != 1)
        _exit(4);
    int connection = accept(fd, nullptr, nullptr);
    pollfd p{connection, POLLIN, 0};
    char request[64];
    const bool got = poll(&p, 1, 3000) == 1 && read(connection, request, sizeof(request)) > 0;
    if (got) {
        // The reply is framed as a 4-byte length in host byte order followed by the bytes;
        // MSG_NOSIGNAL keeps a closed peer from ending the child with SIGPIPE.
        const uint32_t length = uint32_t(reply.size());
        send(connection, &length, sizeof(length), MSG_NOSIGNAL);
        send(connection, reply.data(), reply.size(), MSG_NOSIGNAL);
    }
    (void)!write(report, got ? "y" : "n", 1);
    _exit(0);
}

} // namespace

ForeignIpcServer::ForeignIpcServer(const std::string& name, uid_t uid, const std::string& reply, Mode mode)
{
    sockaddr_un address;
    int report[2];
    // On failure the object keeps child_ at -1 and ready false, and the destructor then does
    // nothing.
    if (!ipcAddress(name.c_str(), address) || pipe2(report, O_CLOEXEC) != 0)
        return;
    child_ = fork();
    if (child_ == 0)
        serve(address, uid, reply, report[1], mode == Silent);
    // Closing the parent's write end lets a child's exit show as end-of-file, so readReport
    // returns 0 without waiting out its timeout.
    close(report[1]);
    report_ = report[0];
    ready_ = child_ > 0 && readReport(report_) == 'r';
}

ForeignIpcServer::~ForeignIpcServer()
{
    if (child_ > 0) {
        kill(child_, SIGKILL);
        waitpid(child_, nullptr, 0);
    }
    if (report_ >= 0)
        close(report_);
}

bool ForeignIpcServer::gotRequest()
{
    return readReport(report_) == 'y';
}
