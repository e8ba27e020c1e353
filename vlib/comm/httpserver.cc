#include "vlib/comm/httpserver.h"

#include "vlib/comm/httprequest.h"
#include "vlib/comm/listenergate.h"
#include "vlib/comm/serverloop.h"
#include "vlib/logging.h"
#include "vlib/thread/sigpipe.h"

#include <event2/buffer.h>
#include <event2/bufferevent.h>
#include <event2/event.h>
#include <event2/http.h>
#include <event2/keyvalq_struct.h>
#include <event2/listener.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <pthread.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <condition_variable>
#include <cstring>
#include <exception>
#include <memory>
#include <optional>
#include <unordered_map>
#include <utility>

namespace {

// The most one write of a connection hands the socket.
constexpr size_t maxSingleWrite = 256 * 1024;

// The bytes one connection may have read ahead: a whole request at the largest header and body,
// with room to spare. Pipelined requests beyond it wait in the socket until the replies are read.
size_t inputLimit(uint32_t maxHeaderSize, uint32_t maxBodySize)
{
    return size_t(maxHeaderSize) + maxBodySize + 16384;
}

using EventPtr = std::unique_ptr<event, void (*)(event*)>;
using Clock = std::chrono::steady_clock;

// What the worker knows of one connection: when bytes last moved, and since when a request that is
// not yet whole has been arriving.
struct Connection {
    evhttp_connection* evcon = nullptr; // known from the attach pass on
    Clock::time_point lastActivity;
    std::optional<Clock::time_point> requestSince;
    evbuffer_cb_entry* onInput = nullptr;
    evbuffer_cb_entry* onOutput = nullptr;
};

// One worker's state, touched only on its thread.
struct WorkerContext {
    RequestHandler handler;
    unsigned maxConnections = 0;
    size_t inputLimit = 0;
    std::chrono::milliseconds requestDeadline{0};
    unsigned connections = 0;
    std::unique_ptr<ListenerGate> gate;
    EventPtr attach{nullptr, event_free};
    EventPtr sweep{nullptr, event_free};
    // Connections created since the last attach pass, each with a reference of ours so that a
    // connection evhttp dropped in between is still there to look at.
    std::vector<bufferevent*> fresh;
    std::unordered_map<bufferevent*, Connection> open;
};

// The worker whose loop runs on this thread: the listener's error callback carries evhttp's
// argument, not ours.
thread_local WorkerContext* currentWorker = nullptr;

// One connection over the cap is let in, to close the one idle the longest; no more until it is.
void updateGate(WorkerContext& context)
{
    context.gate->setFull(context.connections > context.maxConnections);
}

void connectionClosed(WorkerContext& context, bufferevent* connection)
{
    auto it = context.open.find(connection);
    if (it != context.open.end()) {
        evbuffer_remove_cb_entry(bufferevent_get_input(connection), it->second.onInput);
        evbuffer_remove_cb_entry(bufferevent_get_output(connection), it->second.onOutput);
        context.open.erase(it);
    }
    --context.connections;
    updateGate(context);
}

void onConnectionClosed(evhttp_connection* evcon, void* arg)
{
    connectionClosed(*static_cast<WorkerContext*>(arg), evhttp_connection_get_bufferevent(evcon));
}

// Bytes moved in or out: the connection is not idle; the first bytes of a request start its deadline.
void onInputMoved(evbuffer*, const evbuffer_cb_info* info, void* arg)
{
    auto* connection = static_cast<Connection*>(arg);
    connection->lastActivity = Clock::now();
    if (info->n_added > 0 && !connection->requestSince)
        connection->requestSince = connection->lastActivity;
}

void onOutputMoved(evbuffer*, const evbuffer_cb_info*, void* arg)
{
    static_cast<Connection*>(arg)->lastActivity = Clock::now();
}

// Whether a request's bytes wait on the connection's socket, not yet read: a late pass hooks in a whole
// burst before it reads any of it.
bool requestWaiting(bufferevent* connection)
{
    int pending = 0;
    const evutil_socket_t fd = bufferevent_getfd(connection);
    return fd >= 0 && ioctl(fd, FIONREAD, &pending) == 0 && pending > 0;
}

// Closes the attached connection idle the longest, other than the newest one; false when there is none.
// A connection with no request under way (none arriving, none waiting on its socket) goes first: one
// whose request is arriving (an owner's request sent in pieces) is closed by its own deadline if it never
// completes. Only the newest is spared: a late pass takes a whole burst at once, and the older empty ones
// of it must make room as any other idle one would.
bool closeLongestIdle(WorkerContext& context, const bufferevent* newest)
{
    evhttp_connection* victim = nullptr;
    // Ranked by (request under way, last activity): the lowest goes.
    std::pair<bool, Clock::time_point> rank{true, Clock::time_point::max()};
    for (const auto& [connection, state] : context.open) {
        if (!state.evcon || connection == newest)
            continue;
        const bool underWay = state.requestSince.has_value() || requestWaiting(connection);
        const std::pair candidate{underWay, state.lastActivity};
        if (candidate >= rank)
            continue;
        victim = state.evcon;
        rank = candidate;
    }
    if (!victim)
        return false;
    evhttp_connection_free(victim);
    return true;
}

// Closes every connection whose request has been arriving for longer than the deadline.
void closeLateRequests(evutil_socket_t, short, void* arg)
{
    auto* context = static_cast<WorkerContext*>(arg);
    const Clock::time_point now = Clock::now();
    std::vector<evhttp_connection*> late;
    for (const auto& [connection, state] : context->open)
        if (state.evcon && state.requestSince && now - *state.requestSince >= context->requestDeadline)
            late.push_back(state.evcon);
    for (evhttp_connection* evcon : late)
        evhttp_connection_free(evcon);
}

// evhttp creates every connection's bufferevent through here: it is counted, and its read-ahead
// is bounded. The close callback needs the evhttp connection, which exists only once this returns,
// so it is hooked in by the attach event, before any other event of the next pass.
bufferevent* newHttpConnection(event_base* base, void* arg)
{
    auto* context = static_cast<WorkerContext*>(arg);
    context->gate->accepted();
    bufferevent* connection = bufferevent_socket_new(base, -1, BEV_OPT_CLOSE_ON_FREE);
    if (!connection)
        return nullptr;
    bufferevent_setwatermark(connection, EV_READ, 0, context->inputLimit);
    bufferevent_incref(connection);
    Connection& state = context->open[connection];
    state.lastActivity = Clock::now();
    state.onInput = evbuffer_add_cb(bufferevent_get_input(connection), onInputMoved, &state);
    state.onOutput = evbuffer_add_cb(bufferevent_get_output(connection), onOutputMoved, &state);
    context->fresh.push_back(connection);
    ++context->connections;
    updateGate(*context);
    event_active(context->attach.get(), EV_TIMEOUT, 0);
    return connection;
}

// evhttp keeps its connection as the bufferevent's callback argument and clears the callbacks
// when it frees the connection.
void attachCloseCallbacks(evutil_socket_t, short, void* arg)
{
    auto* context = static_cast<WorkerContext*>(arg);
    std::vector<bufferevent*> fresh;
    fresh.swap(context->fresh);
    for (bufferevent* connection : fresh) {
        bufferevent_event_cb onEvent = nullptr;
        void* owner = nullptr;
        bufferevent_getcb(connection, nullptr, nullptr, &onEvent, &owner);
        auto* evcon = static_cast<evhttp_connection*>(owner);
        if (onEvent && evcon && evhttp_connection_get_bufferevent(evcon) == connection) {
            // A reply goes out in several writes (head, then the body in pieces): without this, each
            // write after the first waits for the client's delayed acknowledgement.
            const int on = 1;
            setsockopt(bufferevent_getfd(connection), IPPROTO_TCP, TCP_NODELAY, &on, sizeof on);
            // Pieces of up to maxSingleWrite rather than libevent's 16 KiB: a report of tens of KiB
            // leaves in one write, not one per pass of the loop with the client woken for each.
            bufferevent_set_max_single_write(connection, maxSingleWrite);
            evhttp_connection_set_closecb(evcon, onConnectionClosed, context);
            context->open[connection].evcon = evcon;
        } else {
            connectionClosed(*context, connection);
        }
    }
    // At the cap a newcomer is not refused: the connection idle the longest makes room for it.
    const bufferevent* newest = fresh.empty() ? nullptr : fresh.back();
    while (context->connections > context->maxConnections && closeLongestIdle(*context, newest)) {
    }
    for (bufferevent* connection : fresh)
        bufferevent_decref(connection);
}

void onAcceptError(evconnlistener*, void*)
{
    int error = errno;
    if (currentWorker)
        currentWorker->gate->acceptFailed(error);
}

// The reason text of an error reply goes into the status line: no control byte may end it early.
AString statusLineSafe(AString text)
{
    for (char& c : text)
        if ((static_cast<unsigned char>(c) < 0x20 && c != '\t') || c == 0x7f)
            c = ' ';
    return text;
}

void sendError(evhttp_request* req, int code, const AString& message)
{
    // Whatever the handler appended before it failed is not part of the error page.
    if (evbuffer* out = evhttp_request_get_output_buffer(req))
        evbuffer_drain(out, evbuffer_get_length(out));
    AString reason;
    if (code != 0)
        reason = "<html><body><hr/><center><h1>" + std::to_string(code) + ". " + message +
                 "</center><hr/></h1></body></html>";
    else
        reason = "<html><body><hr/><center><h1>500 Internal server error.</center><hr/></h1></body></html>";
    // evhttp closes the connection after an error reply.
    evhttp_send_error(req, code != 0 ? code : 500, statusLineSafe(reason).c_str());
}

// An absolute request address whose host or port is not the Host header's: a proxy in front takes
// the request for the address's host, evhttp's handler for Host's. No Host header: nothing to differ.
bool addressDiffersFromHost(evhttp_request* req, const char* hostHeader)
{
    const evhttp_uri* uri = evhttp_request_get_evhttp_uri(req);
    const char* host = uri ? evhttp_uri_get_host(uri) : nullptr;
    if (!host || !hostHeader)
        return false;
    const std::optional<HostHeader> named = parseHostHeader(hostHeader);
    return !named || evutil_ascii_strcasecmp(named->host.c_str(), host) != 0 ||
           named->port != evhttp_uri_get_port(uri);
}

// A request a proxy in front could read differently from evhttp: two different Content-Length
// values (evhttp reads the first), a blank in a header name (evhttp keeps "Content-Length "
// as a header of its own, and reads no body), two Host headers (evhttp's handler sees the first),
// or an absolute address for another host than Host.
bool ambiguousFraming(evhttp_request* req)
{
    evkeyvalq* headers = evhttp_request_get_input_headers(req);
    const char* length = nullptr;
    const char* host = nullptr;
    for (evkeyval* h = headers ? headers->tqh_first : nullptr; h; h = h->next.tqe_next) {
        if (std::strpbrk(h->key, " \t"))
            return true;
        if (evutil_ascii_strcasecmp(h->key, "Content-Length") == 0) {
            if (length && std::strcmp(length, h->value) != 0)
                return true;
            length = h->value;
        }
        if (evutil_ascii_strcasecmp(h->key, "Host") == 0) {
            if (host)
                return true;
            host = h->value;
        }
    }
    return addressDiffersFromHost(req, host);
}

void onRequest(evhttp_request* req, void* arg)
{
    auto* context = static_cast<WorkerContext*>(arg);
    if (ambiguousFraming(req)) {
        sendError(req, 400, "Bad request.");
        return;
    }
    // The request is in whole; bytes already behind it begin the next one.
    bufferevent* connection = evhttp_connection_get_bufferevent(evhttp_request_get_connection(req));
    auto state = context->open.find(connection);
    if (state != context->open.end())
        state->second.requestSince = evbuffer_get_length(bufferevent_get_input(connection)) > 0
                                         ? std::optional(Clock::now())
                                         : std::nullopt;
    try {
        auto request = std::make_shared<HttpRequest>(req);
        context->handler(request);
        request->outputBuffer();
        // The body already sits in the request's output buffer.
        evhttp_send_reply(req, request->status(), "", nullptr);
    } catch (const HttpRequestException& e) {
        sendError(req, e.code(), e.what());
    } catch (...) {
        sendError(req, 0, AString());
    }
}

timeval sweepInterval(std::chrono::milliseconds deadline)
{
    const long ms = std::clamp<long>(long(deadline.count() / 10), 10, 1000);
    return timeval{ms / 1000, (ms % 1000) * 1000};
}

uint16_t localPort(int fd)
{
    sockaddr_storage addr{};
    socklen_t len = sizeof(addr);
    if (getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len) != 0)
        return 0;
    if (addr.ss_family == AF_INET)
        return ntohs(reinterpret_cast<sockaddr_in*>(&addr)->sin_port);
    if (addr.ss_family == AF_INET6)
        return ntohs(reinterpret_cast<sockaddr_in6*>(&addr)->sin6_port);
    return 0;
}

} // namespace

// Shared between the constructor and the worker it is starting.
struct HTTPServer::Startup {
    std::mutex mutex;
    std::condition_variable changed;
    int listenFd = -1;
    uint16_t port = 0;
    bool started = false;
    std::exception_ptr error;
};

// What every worker is started with.
struct HTTPServer::Settings {
    const RequestHandler& handler;
    uint32_t maxHeaderSize;
    uint32_t maxBodySize;
    int timeoutSeconds;
    unsigned connectionsPerWorker;
    int requestDeadlineMs;
};

HTTPServer::HTTPServer(const AString& name, const AString& bindAddress, uint16_t port, uint16_t workers,
                       const RequestHandler& handler, const std::vector<ICommRequest::Type>& methods,
                       uint32_t maxHeaderSize, uint32_t maxBodySize, const HttpServerLimits& limits)
    : name_(name), bindAddress_(bindAddress), port_(port)
{
    for (ICommRequest::Type m : methods)
        if (m < ICommRequest::Head || m > ICommRequest::Post)
            throw HttpRequestException("Method not allowed.");

    unsigned perWorker = workers ? (limits.maxConnections + workers - 1) / workers : 0;
    Settings settings{handler,
                      maxHeaderSize,
                      maxBodySize,
                      limits.timeoutSeconds,
                      perWorker ? perWorker : 1,
                      limits.requestDeadlineMs};
    Startup startup;
    try {
        for (uint16_t i = 0; i < workers; ++i) {
            std::unique_lock lock(startup.mutex);
            startup.started = false;
            workers_.emplace_back([&, this] { worker(startup, settings); });
            startup.changed.wait(lock, [&] { return startup.started || startup.error; });
            if (startup.error)
                std::rethrow_exception(startup.error);
        }
    } catch (...) {
        // No worker may outlive a failed construction.
        stopWorkers();
        workers_.clear();
        throw;
    }
    port_ = startup.port;
}

HTTPServer::~HTTPServer()
{
    stopWorkers();
    workers_.clear();
}

void HTTPServer::stopWorkers()
{
    running_ = false;
    std::lock_guard lock(wakeMutex_);
    for (ServerLoop* loop : loops_)
        loop->wake();
}

void HTTPServer::worker(Startup& startup, const Settings& settings)
{
    pthread_setname_np(pthread_self(), "httpw");
    blockBrokenPipe();
    // Declared before everything that lives on it, so that it is freed last.
    std::unique_ptr<event_base, void (*)(event_base*)> base(nullptr, event_base_free);
    WorkerContext context;
    context.handler = settings.handler;
    context.maxConnections = settings.connectionsPerWorker;
    context.inputLimit = inputLimit(settings.maxHeaderSize, settings.maxBodySize);
    context.requestDeadline = std::chrono::milliseconds(settings.requestDeadlineMs);
    std::unique_ptr<ServerLoop> loop;
    std::unique_ptr<evhttp, void (*)(evhttp*)> http(nullptr, evhttp_free);
    try {
        base.reset(newServerBase());
        // Two priorities: the attach event runs before any connection event of its pass.
        if (!base || event_base_priority_init(base.get(), 2) != 0) {
            logError("{}Failed to start server on {}:{} (-1)", name_, bindAddress_, port_);
            throw HttpServerException("Failed to create new base_event.");
        }
        context.gate = std::make_unique<ListenerGate>(base.get(), name_);
        context.attach.reset(event_new(base.get(), -1, 0, attachCloseCallbacks, &context));
        context.sweep.reset(event_new(base.get(), -1, EV_PERSIST, closeLateRequests, &context));
        // An idle worker looks at the running flag every 100 ms.
        loop = std::make_unique<ServerLoop>(base.get(), running_, 100);
        http.reset(evhttp_new(base.get()));
        if (!http || !context.gate->ok() || !context.attach || !context.sweep || !loop->ok()) {
            logError("{}Failed to start server on {}:{} (-2)", name_, bindAddress_, port_);
            throw HttpServerException("Failed to create new http.");
        }
        event_priority_set(context.attach.get(), 0);
        // A late request is seen within a tenth of the deadline (at least every 10 ms, at most every second).
        const timeval sweepPeriod = sweepInterval(context.requestDeadline);
        event_add(context.sweep.get(), &sweepPeriod);
        evhttp_set_allowed_methods(http.get(), 0xFFFF);
        // Always bounded, so that no client can make a worker buffer an endless header or body.
        evhttp_set_max_headers_size(http.get(), settings.maxHeaderSize);
        evhttp_set_max_body_size(http.get(), settings.maxBodySize);
        evhttp_set_timeout(http.get(), settings.timeoutSeconds);
        evhttp_set_bevcb(http.get(), newHttpConnection, &context);
        evhttp_set_gencb(http.get(), onRequest, &context);

        std::unique_lock lock(startup.mutex);
        evhttp_bound_socket* bound = nullptr;
        if (startup.listenFd < 0) {
            bound = evhttp_bind_socket_with_handle(http.get(), bindAddress_.c_str(), port_);
            if (!bound) {
                logError("{}Failed to bind on server socket {}:{}", name_, bindAddress_, port_);
                throw HttpServerException("Failed to bind server socket.");
            }
            startup.listenFd = evhttp_bound_socket_get_fd(bound);
            if (startup.listenFd < 0) {
                logError("{}Failed to get server socket for next instance on {}:{} (-3)", name_, bindAddress_,
                         port_);
                throw HttpServerException("Failed to get server socket for next instance.");
            }
            startup.port = localPort(startup.listenFd);
        } else {
            // Every evhttp closes the socket it accepts on, so each later worker gets its own duplicate.
            int fd = fcntl(startup.listenFd, F_DUPFD_CLOEXEC, 0);
            bound = fd < 0 ? nullptr : evhttp_accept_socket_with_handle(http.get(), fd);
            if (!bound) {
                if (fd >= 0)
                    close(fd);
                logError("{}Failed to bind server socket for new instance on {}:{} (-4)", name_, bindAddress_,
                         port_);
                throw HttpServerException("Failed to bind server socket for new instance.");
            }
        }
        context.gate->attach(evhttp_bound_socket_get_listener(bound));
        evconnlistener_set_error_cb(evhttp_bound_socket_get_listener(bound), onAcceptError);
        {
            std::lock_guard wakeLock(wakeMutex_);
            loops_.push_back(loop.get());
        }
        startup.started = true;
        startup.changed.notify_all();
    } catch (...) {
        std::lock_guard lock(startup.mutex);
        startup.error = std::current_exception();
        startup.changed.notify_all();
        return;
    }

    currentWorker = &context;
    loop->run();
    currentWorker = nullptr;
    {
        std::lock_guard wakeLock(wakeMutex_);
        std::erase(loops_, loop.get());
    }
    // evhttp frees its listener before its connections, whose close callbacks still run.
    context.gate->attach(nullptr);
    http.reset();
    attachCloseCallbacks(-1, 0, &context);
}
