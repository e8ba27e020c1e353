/*
 * Runs a TCP accept loop on a thread of its own. listen opens a non-blocking IPv4 socket and an
 * eventfd, then starts a thread whose run polls both and passes each accepted descriptor to the
 * virtual newConnection. stop raises stopRequested_ and signals the eventfd so the poll returns at
 * once, joins the thread, and only then closes both descriptors. AcceptPause paces failed accepts
 * that are not transient.
 */
#include "vlib/thread/atcpserver.h"

#include "vlib/logging.h"
#include "vlib/thread/acceptpause.h"
#include "vlib/thread/sigpipe.h"

#include <netinet/in.h>
#include <poll.h>
#include <pthread.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdint>

ATcpServer::~ATcpServer()
{
    ATcpServer::stop();
}

void ATcpServer::closeSocket()
{
    if (socket_ >= 0) {
        close(socket_);
        socket_ = -1;
    }
}

void ATcpServer::stop()
{
    if (thread_) {
        stopRequested_ = true;
        // Writing 1 adds to the eventfd counter and makes it readable, so the thread's poll
        // returns without waiting out its 10 s time-out.
        uint64_t one = 1;
        (void)!write(wake_, &one, sizeof(one));
        thread_->join();
        thread_.reset();
    }
    // Closed only after the thread has ended, so it never waits on a descriptor number that
    // may already belong to someone else.
    closeSocket();
    if (wake_ >= 0) {
        close(wake_);
        wake_ = -1;
    }
}

bool ATcpServer::listen(uint32_t address, int port)
{
    if (thread_)
        return false;
    // Non-blocking, so an accept after poll that finds the connection already gone returns EAGAIN
    // instead of stalling the loop.
    socket_ = ::socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
    int reuse = 1;
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = address;
    addr.sin_port = htons(static_cast<uint16_t>(port));
    if (socket_ < 0 || setsockopt(socket_, SOL_SOCKET, SO_REUSEADDR, &reuse, sizeof(reuse)) != 0 ||
        bind(socket_, reinterpret_cast<sockaddr*>(&addr), sizeof(addr)) != 0 || ::listen(socket_, 4096) != 0) {
        closeSocket();
        return false;
    }
    // Created only after the socket listens; if it fails, the socket is closed too and nothing is
    // left open.
    wake_ = eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
    if (wake_ < 0) {
        closeSocket();
        return false;
    }
    stopRequested_ = false;
    thread_ = std::make_unique<std::thread>([this] {
        pthread_setname_np(pthread_self(), "tcpserver");
        blockBrokenPipe();
        run();
    });
    return true;
}

void ATcpServer::newConnection(int fd)
{
    logDebug("newConnection");
    close(fd);
}

void ATcpServer::run()
{
    AcceptPause pause;
    while (!stopRequested_) {
        pollfd fds[2] = {{socket_, POLLIN, 0}, {wake_, POLLIN, 0}};
        // The 10 s time-out only rechecks stopRequested_. A wake-up with no connection waiting
        // leaves the socket without POLLIN, so the loop goes back to its test, which then ends it.
        if (poll(fds, 2, 10000) <= 0 || !(fds[0].revents & POLLIN))
            continue;
        int fd = accept4(socket_, nullptr, nullptr, SOCK_CLOEXEC);
        if (fd >= 0) {
            pause.succeeded();
            newConnection(fd);
            continue;
        }
        // Transient cases: nothing to accept after all, a signal, or a peer that hung up before
        // accept. The loop tries again at once, with no pause.
        if (errno == EAGAIN || errno == EWOULDBLOCK || errno == EINTR || errno == ECONNABORTED)
            continue;
        // Out of descriptors (or memory): the socket stays readable, so waiting on it again would
        // spin. Wait on the wake-up alone for the pause.
        std::chrono::milliseconds wait = pause.failed("tcpserver: ", errno);
        pollfd wake{wake_, POLLIN, 0};
        poll(&wake, 1, static_cast<int>(wait.count()));
    }
}

int ATcpServer::localPort() const
{
    sockaddr_in addr{};
    socklen_t len = sizeof(addr);
    if (socket_ < 0 || getsockname(socket_, reinterpret_cast<sockaddr*>(&addr), &len) != 0)
        return 0;
    return ntohs(addr.sin_port);
}
