#include "vlib/comm/ipcchannel.h"

#include <linux/netlink.h>
#include <linux/rtnetlink.h>
#include <linux/sock_diag.h>
#include <linux/unix_diag.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/time.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstring>
#include <utility>

namespace {

using Clock = std::chrono::steady_clock;

class Socket
{
public:
    explicit Socket(int fd) : fd_(fd) {}
    ~Socket()
    {
        if (fd_ >= 0)
            close(fd_);
    }
    Socket(const Socket&) = delete;
    Socket& operator=(const Socket&) = delete;
    int fd() const { return fd_; }
    // Hands the descriptor to the caller.
    int release() { return std::exchange(fd_, -1); }

private:
    int fd_;
};

// Reads exactly size bytes before the deadline; false on end of stream, an error or the deadline.
bool receiveAll(int fd, unsigned char* out, size_t size, Clock::time_point deadline)
{
    size_t got = 0;
    while (got < size) {
        auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now()).count();
        if (left <= 0)
            return false;
        pollfd p{fd, POLLIN, 0};
        int ready = poll(&p, 1, static_cast<int>(left));
        if (ready < 0 && errno != EINTR)
            return false;
        if (ready <= 0)
            continue;
        ssize_t n = recv(fd, out + got, size - got, MSG_DONTWAIT);
        if (n == 0)
            return false;
        if (n < 0) {
            if (errno == EAGAIN || errno == EWOULDBLOCK || errno == EINTR)
                continue;
            return false;
        }
        got += static_cast<size_t>(n);
    }
    return true;
}

// The user the peer of a connected socket runs as; none when the system does not say.
std::optional<uid_t> peerUser(int fd)
{
    ucred peer{};
    socklen_t len = sizeof(peer);
    if (getsockopt(fd, SOL_SOCKET, SO_PEERCRED, &peer, &len) != 0)
        return std::nullopt;
    return peer.uid;
}

// A socket connected to the channel, or -1 when no server holds the name or it takes no connection
// within 2 s; error then holds why (EAGAIN: the time ran out).
int connectChannel(const char* name, int& error)
{
    error = EINVAL;
    sockaddr_un address;
    if (!ipcAddress(name, address))
        return -1;
    Socket socket(::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0));
    if (socket.fd() < 0) {
        error = errno;
        return -1;
    }
    // Bounds connect (a full backlog) and send (a server that stopped reading).
    timeval limit{ipcReplyTimeoutMs / 1000, 0};
    setsockopt(socket.fd(), SOL_SOCKET, SO_SNDTIMEO, &limit, sizeof(limit));
    if (connect(socket.fd(), reinterpret_cast<sockaddr*>(&address), ipcAddressLength) != 0) {
        error = errno;
        return -1;
    }
    error = 0;
    return socket.release();
}

int connectChannel(const char* name)
{
    int error = 0;
    return connectChannel(name, error);
}

// What the kernel's table of Unix sockets says of a listener bound to an address.
enum class Listing
{
    Owned,
    NotListed,
    Unreadable
};

// Finds, in one message of the table, a stream listener bound to exactly address and its owner.
Listing listingOf(const nlmsghdr* message, const sockaddr_un& address, uid_t& owner)
{
    const auto* socket = static_cast<const unix_diag_msg*>(NLMSG_DATA(message));
    if (message->nlmsg_len < NLMSG_LENGTH(sizeof(*socket)) || socket->udiag_type != SOCK_STREAM)
        return Listing::NotListed;
    int left = int(message->nlmsg_len - NLMSG_LENGTH(sizeof(*socket)));
    bool named = false;
    std::optional<uid_t> user;
    for (auto* a = reinterpret_cast<const rtattr*>(socket + 1); RTA_OK(a, left); a = RTA_NEXT(a, left)) {
        if (a->rta_type == UNIX_DIAG_NAME)
            named = RTA_PAYLOAD(a) == sizeof(address.sun_path) &&
                    std::memcmp(RTA_DATA(a), address.sun_path, sizeof(address.sun_path)) == 0;
        if (a->rta_type == UNIX_DIAG_UID && RTA_PAYLOAD(a) >= sizeof(uid_t)) {
            uid_t uid;
            std::memcpy(&uid, RTA_DATA(a), sizeof(uid));
            user = uid;
        }
    }
    if (!named)
        return Listing::NotListed;
    if (!user) // a kernel that does not report owners
        return Listing::Unreadable;
    owner = *user;
    return Listing::Owned;
}

// Asks the kernel for the listening Unix stream sockets and looks for the one bound to address.
Listing listenerOwner(const sockaddr_un& address, uid_t& owner)
{
    Socket table(::socket(AF_NETLINK, SOCK_RAW | SOCK_CLOEXEC, NETLINK_SOCK_DIAG));
    if (table.fd() < 0)
        return Listing::Unreadable;
    timeval limit{ipcReplyTimeoutMs / 1000, 0};
    setsockopt(table.fd(), SOL_SOCKET, SO_RCVTIMEO, &limit, sizeof(limit));
    struct
    {
        nlmsghdr header;
        unix_diag_req body;
    } request{};
    request.header.nlmsg_len = sizeof(request);
    request.header.nlmsg_type = SOCK_DIAG_BY_FAMILY;
    request.header.nlmsg_flags = NLM_F_REQUEST | NLM_F_DUMP;
    request.body.sdiag_family = AF_UNIX;
    request.body.udiag_states = 1u << TCP_LISTEN;
    request.body.udiag_show = UDIAG_SHOW_NAME | UDIAG_SHOW_UID;
    sockaddr_nl kernel{};
    kernel.nl_family = AF_NETLINK;
    if (sendto(table.fd(), &request, sizeof(request), 0, reinterpret_cast<sockaddr*>(&kernel),
               sizeof(kernel)) != ssize_t(sizeof(request)))
        return Listing::Unreadable;
    alignas(nlmsghdr) char buffer[16384];
    for (;;) {
        ssize_t n = recv(table.fd(), buffer, sizeof(buffer), 0);
        if (n < 0 && errno == EINTR)
            continue;
        if (n <= 0)
            return Listing::Unreadable;
        for (size_t at = 0; at + sizeof(nlmsghdr) <= size_t(n);) {
            const auto* m = reinterpret_cast<const nlmsghdr*>(buffer + at);
            if (m->nlmsg_len < sizeof(nlmsghdr) || m->nlmsg_len > size_t(n) - at ||
                m->nlmsg_type == NLMSG_ERROR)
                return Listing::Unreadable;
            if (m->nlmsg_type == NLMSG_DONE)
                return Listing::NotListed;
            const Listing found =
                m->nlmsg_type == SOCK_DIAG_BY_FAMILY ? listingOf(m, address, owner) : Listing::NotListed;
            if (found != Listing::NotListed)
                return found;
            at += NLMSG_ALIGN(m->nlmsg_len);
        }
    }
}

bool exchange(const char* name, const void* data, size_t size, ByteArray& reply,
              std::optional<uid_t> alsoTrusted)
{
    Socket socket(connectChannel(name));
    if (socket.fd() < 0)
        return false;
    // Whoever holds the name first gets the requests: a command goes only to a server with a claim to it.
    if (!ipcPeerTrusted(socket.fd(), alsoTrusted))
        return false;
    if (!socketSendAll(socket.fd(), data, data ? size : 0))
        return false;

    auto deadline = Clock::now() + std::chrono::milliseconds(ipcReplyTimeoutMs);
    uint32_t length = 0;
    if (!receiveAll(socket.fd(), reinterpret_cast<unsigned char*>(&length), sizeof(length), deadline))
        return false;
    if (length > ipcMaxReply)
        return false;
    reply.resize(length);
    return receiveAll(socket.fd(), reply.data(), length, deadline);
}

} // namespace

bool ipcAddress(const char* name, sockaddr_un& address)
{
    std::memset(&address, 0, sizeof(address));
    address.sun_family = AF_UNIX;
    if (!name)
        return false;
    size_t len = std::strlen(name);
    if (len == 0 || len > sizeof(address.sun_path) - 2)
        return false;
    std::memcpy(address.sun_path + 1, name, len);
    return true;
}

bool socketSendAll(int fd, const void* data, size_t size)
{
    const auto* bytes = static_cast<const unsigned char*>(data);
    size_t sent = 0;
    while (sent < size) {
        ssize_t n = send(fd, bytes + sent, size - sent, MSG_NOSIGNAL);
        if (n < 0 && errno == EINTR)
            continue;
        if (n <= 0)
            return false;
        sent += static_cast<size_t>(n);
    }
    return true;
}

bool ipcUserTrusted(uid_t uid, std::optional<uid_t> alsoTrusted)
{
    return uid == 0 || uid == geteuid() || uid == alsoTrusted;
}

bool ipcPeerTrusted(int fd, std::optional<uid_t> alsoTrusted)
{
    const std::optional<uid_t> peer = peerUser(fd);
    return peer && ipcUserTrusted(*peer, alsoTrusted);
}

IpcHolder ipcHolder(const char* name)
{
    sockaddr_un address;
    if (!ipcAddress(name, address))
        return {};
    uid_t owner = 0;
    switch (listenerOwner(address, owner)) {
    case Listing::Owned:
        return {true, owner};
    case Listing::NotListed:
        return {};
    case Listing::Unreadable:
        break;
    }
    int error = 0;
    Socket socket(connectChannel(name, error));
    if (socket.fd() >= 0)
        return {true, peerUser(socket.fd())};
    // A server whose queue is full lets the connect time out; nobody listening refuses it at once.
    if (error != EAGAIN && error != ETIMEDOUT)
        return {};
    return {true, std::nullopt};
}

bool ipcServed(const char* name)
{
    Socket socket(connectChannel(name));
    return socket.fd() >= 0;
}

bool ipcSend(const char* name, const void* data, size_t size, ByteArray& reply,
             std::optional<uid_t> alsoTrusted)
{
    reply.clear();
    if (exchange(name, data, size, reply, alsoTrusted))
        return true;
    reply.clear();
    return false;
}

bool ipcSend(const char* name, const ByteArray& request, ByteArray& reply, std::optional<uid_t> alsoTrusted)
{
    return ipcSend(name, request.data(), request.size(), reply, alsoTrusted);
}

bool ipcSend(const char* name, const std::string& request, ByteArray& reply, std::optional<uid_t> alsoTrusted)
{
    return ipcSend(name, request.data(), request.size(), reply, alsoTrusted);
}
