// IPCServer: serves the IPC channel on its own thread, handing every received message to a handler.
#pragma once

#include "vlib/comm/commerror.h"
#include "vlib/comm/icommrequest.h"

#include <atomic>
#include <cstdint>
#include <future>
#include <memory>
#include <mutex>
#include <set>
#include <thread>

class ListenerGate;
class ServerLoop;
struct bufferevent;
struct evconnlistener;

// A failure of the server thread while it starts; code is always 0.
class IPCServerException : public CommError
{
public:
    using CommError::CommError;
};

class IPCServer
{
public:
    // Binds the channel name (at most 64 bytes) and serves it on the thread "ipcw"; returns once the
    // thread serves or has given up. Never throws for that: isRunning() tells whether the name was
    // bound, which is how the application learns that no other instance serves it. Only peers of
    // the same user or root are served. A message over maxMessage bytes closes its connection; a
    // connection's next message is read only once the reply to the last one has been written. What a
    // client does wrong (another user, a message too big) is logged at the level "ipc", which the
    // application keeps off the console unless asked; the server's own failures at "warning" or "error".
    IPCServer(const char* name, int backlog, const RequestHandler& handler, uint32_t maxMessage);
    // Stops the thread (at once, after the callback it is in, whatever the load) and closes every connection.
    ~IPCServer();

    IPCServer(const IPCServer&) = delete;
    IPCServer& operator=(const IPCServer&) = delete;

    bool isRunning() const { return running_; }

    // Connections served at once; at the cap the server stops accepting until one closes.
    static constexpr size_t maxConnections = 64;

private:
    void run(const std::string& name, int backlog, std::promise<void>& started);
    void closeConnection(bufferevent* connection);
    static void onAccept(evconnlistener* listener, int fd, struct sockaddr* address, int length, void* context);
    static void onAcceptError(evconnlistener* listener, void* context);
    static void onRead(bufferevent* connection, void* context);
    static void onWrite(bufferevent* connection, void* context);
    static void onEvent(bufferevent* connection, short events, void* context);

    std::atomic<bool> running_{false};
    std::atomic<bool> keepRunning_{true};
    uint32_t maxMessage_;
    RequestHandler handler_;
    // Touched only on the server thread:
    std::set<bufferevent*> connections_;
    std::unique_ptr<ListenerGate> gate_;

    ServerLoop* loop_ = nullptr; // woken by the destructor to end the loop at once; guarded by wakeMutex_
    std::mutex wakeMutex_;
    std::jthread thread_;
};
