#include "vlib/comm/ipcserver.h"

#include "vlib/comm/ipcchannel.h"
#include "vlib/comm/ipcrequest.h"
#include "vlib/comm/listenergate.h"
#include "vlib/comm/serverloop.h"
#include "vlib/logging.h"
#include "vlib/thread/sigpipe.h"

#include <event2/buffer.h>
#include <event2/bufferevent.h>
#include <event2/event.h>
#include <event2/listener.h>
#include <pthread.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <future>
#include <memory>

namespace {

// A connection without progress for this long, reading or writing, is closed.
const timeval idleTimeout{2, 0};

} // namespace

IPCServer::IPCServer(const char* name, int backlog, const RequestHandler& handler, uint32_t maxMessage)
    : maxMessage_(maxMessage)
{
    if (!name) {
        logError("IPC: invalid address (-1)");
        return;
    }
    if (std::strlen(name) > 64) {
        logError("IPC: invalid address (-2)");
        return;
    }
    handler_ = handler;
    std::promise<void> started;
    auto signal = started.get_future();
    thread_ = std::jthread([this, channel = std::string(name), backlog, &started] {
        run(channel, backlog, started);
    });
    signal.wait();
}

IPCServer::~IPCServer()
{
    keepRunning_ = false;
    {
        std::lock_guard lock(wakeMutex_);
        if (loop_)
            loop_->wake();
    }
    if (thread_.joinable())
        thread_.join();
}

void IPCServer::run(const std::string& name, int backlog, std::promise<void>& started)
{
    pthread_setname_np(pthread_self(), "ipcw");
    blockBrokenPipe();
    std::unique_ptr<event_base, void (*)(event_base*)> base(nullptr, event_base_free);
    std::unique_ptr<ServerLoop> loop;
    std::unique_ptr<evconnlistener, void (*)(evconnlistener*)> listener(nullptr, evconnlistener_free);
    try {
        sockaddr_un address;
        bool named = ipcAddress(name.c_str(), address);
        base.reset(newServerBase());
        if (!base)
            throw IPCServerException("Failed to start IPC server (-1)");
        if (named)
            listener.reset(evconnlistener_new_bind(base.get(), onAccept, this,
                                                   LEV_OPT_CLOSE_ON_FREE | LEV_OPT_CLOSE_ON_EXEC, backlog,
                                                   reinterpret_cast<sockaddr*>(&address), ipcAddressLength));
        if (!listener)
            throw IPCServerException("Failed to start IPC server (-2)");
        // The thread looks at keep running every 10 ms.
        loop = std::make_unique<ServerLoop>(base.get(), keepRunning_, 10);
        gate_ = std::make_unique<ListenerGate>(base.get(), "IPC: ");
        if (!loop->ok() || !gate_->ok())
            throw IPCServerException("Failed to start IPC server (-1)");
        evconnlistener_set_error_cb(listener.get(), onAcceptError);
    } catch (...) {
        // Not serving: normally another instance holds the name. The owner reads isRunning().
        gate_.reset();
        started.set_value();
        return;
    }
    gate_->attach(listener.get());
    {
        std::lock_guard lock(wakeMutex_);
        loop_ = loop.get();
    }
    running_ = true;
    started.set_value();

    loop->run();
    {
        std::lock_guard lock(wakeMutex_);
        loop_ = nullptr;
    }
    gate_->attach(nullptr);
    while (!connections_.empty())
        closeConnection(*connections_.begin());
    gate_.reset();
    running_ = false;
}

void IPCServer::closeConnection(bufferevent* connection)
{
    connections_.erase(connection);
    bufferevent_free(connection);
    gate_->setFull(connections_.size() >= maxConnections);
}

void IPCServer::onAcceptError(evconnlistener*, void* context)
{
    int error = errno;
    static_cast<IPCServer*>(context)->gate_->acceptFailed(error);
}

void IPCServer::onAccept(evconnlistener* listener, int fd, sockaddr*, int, void* context)
{
    auto* server = static_cast<IPCServer*>(context);
    if (!server) {
        logError("IPC: cblistener - server is NULL");
        close(fd);
        return;
    }
    server->gate_->accepted();
    if (!ipcPeerTrusted(fd)) {
        vlog("ipc", "IPC: refused a client of another user");
        close(fd);
        return;
    }
    bufferevent* connection = bufferevent_socket_new(evconnlistener_get_base(listener), fd, BEV_OPT_CLOSE_ON_FREE);
    if (!connection) {
        close(fd);
        logError("IPC: Error constructing bufferevent!\n");
        return;
    }
    server->connections_.insert(connection);
    server->gate_->setFull(server->connections_.size() >= maxConnections);
    bufferevent_setcb(connection, onRead, onWrite, onEvent, server);
    bufferevent_enable(connection, EV_WRITE | EV_READ);
    bufferevent_set_timeouts(connection, &idleTimeout, &idleTimeout);
}

void IPCServer::onRead(bufferevent* connection, void* context)
{
    auto* server = static_cast<IPCServer*>(context);
    if (!server) {
        logError("IPC: cbread - server is NULL");
        bufferevent_free(connection);
        return;
    }
    // libevent reads at most 4 KiB at a time: take in what the peer has already sent, up to one
    // byte over the limit, so that the message is judged whole.
    auto message = std::make_shared<ByteArray>();
    evbuffer* in = bufferevent_get_input(connection);
    message->resize(evbuffer_get_length(in));
    evbuffer_remove(in, message->data(), message->size());
    unsigned char chunk[16384];
    while (message->size() <= server->maxMessage_) {
        size_t want = std::min(sizeof(chunk), size_t(server->maxMessage_) + 1 - message->size());
        ssize_t n = recv(bufferevent_getfd(connection), chunk, want, MSG_DONTWAIT);
        if (n <= 0)
            break;
        message->insert(message->end(), chunk, chunk + n);
    }
    if (message->size() > server->maxMessage_) {
        vlog("ipc", "IPC: incoming message is too big. Disconnecting client");
        server->closeConnection(connection);
        return;
    }
    auto request = std::make_shared<IPCRequest>(connection, message);
    try {
        server->handler_(request);
    } catch (const std::exception& e) {
        // Nothing may unwind through libevent; the client sees its connection close.
        logError("IPC: request failed: {}", e.what());
        request->detach();
        server->closeConnection(connection);
        return;
    }
    request->detach();
    // The reply's time-out runs from now: libevent would time it from the loop's time of before the
    // handler, which may have run past it on a loaded host, and close the connection unwritten.
    event_base_update_cache_time(bufferevent_get_base(connection));
    bufferevent_set_timeouts(connection, &idleTimeout, &idleTimeout);
    // One reply at a time: a client that sends without reading finds the server no longer reading
    // either, instead of making it hold ever more replies.
    if (evbuffer_get_length(bufferevent_get_output(connection)) > 0)
        bufferevent_disable(connection, EV_READ);
}

void IPCServer::onWrite(bufferevent* connection, void*)
{
    // The reply is out: the next request may be read.
    bufferevent_enable(connection, EV_READ);
}

void IPCServer::onEvent(bufferevent* connection, short events, void* context)
{
    auto* server = static_cast<IPCServer*>(context);
    if (server && (events & (BEV_EVENT_EOF | BEV_EVENT_ERROR | BEV_EVENT_TIMEOUT)))
        server->closeConnection(connection);
}
