// The IPC channel: its address in the abstract socket namespace and the client side of one exchange.
#pragma once

#include "vlib/bytearray.h"

#include <sys/socket.h>
#include <sys/types.h>
#include <sys/un.h>

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>

// Both sides bind and connect with the whole address: family plus the 108-byte path field.
constexpr socklen_t ipcAddressLength = sizeof(sockaddr_un);
// The client refuses a reply that announces more than this.
constexpr uint32_t ipcMaxReply = 16u << 20;
// How long the client waits for the whole reply once its request is sent.
constexpr int ipcReplyTimeoutMs = 2000;

// Fills the address: a zero byte, the name, zero bytes to the end. False for a null or empty name
// and for one longer than 106 bytes.
bool ipcAddress(const char* name, sockaddr_un& address);

// Sends every byte on a stream socket; MSG_NOSIGNAL keeps a vanished peer from raising SIGPIPE.
// False on any failure.
bool socketSendAll(int fd, const void* data, size_t size);

// True when the user uid is root, this process's user or alsoTrusted (a user the caller knows to have a
// claim to the channel). The abstract namespace has no file permissions: either side could be anyone's,
// and the channel can stop the miner.
bool ipcUserTrusted(uid_t uid, std::optional<uid_t> alsoTrusted = {});
// True when the peer of a connected channel socket runs as a user ipcUserTrusted trusts.
bool ipcPeerTrusted(int fd, std::optional<uid_t> alsoTrusted = {});
// Who holds a channel name, as far as the system tells.
struct IpcHolder
{
    bool held = false;         // a server listens on the name
    std::optional<uid_t> user; // the user who owns that server; none when the system does not say
};
// Who holds the channel name, nothing sent: the owner of the listening socket in the kernel's table of
// Unix sockets, which names it whether or not it accepts connections; where that table cannot be
// read, the user a connection to it reports, and a server that takes no connection within 2 s holds
// the name with no user known.
IpcHolder ipcHolder(const char* name);

// Whether a server holds the channel name: a connect succeeds within 2 s (the connection is closed at
// once, nothing sent). How a process that serves no channel learns whether an instance runs.
bool ipcServed(const char* name);

// One exchange: checks that the server is trusted, sends the request, then reads one frame (4-byte length in
// host byte order and that many bytes) within 2 s. False, with an empty reply, when there is no server, when
// it runs as a user other than root, this process's or alsoTrusted (nothing is sent to it then), on any send
// or receive failure, on a reply that is late, short or announced over ipcMaxReply.
bool ipcSend(const char* name, const void* data, size_t size, ByteArray& reply,
             std::optional<uid_t> alsoTrusted = {});
bool ipcSend(const char* name, const ByteArray& request, ByteArray& reply,
             std::optional<uid_t> alsoTrusted = {});
bool ipcSend(const char* name, const std::string& request, ByteArray& reply,
             std::optional<uid_t> alsoTrusted = {});
