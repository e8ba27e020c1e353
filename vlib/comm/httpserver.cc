#include "vlib/comm/httpserver.h"

#include "vlib/comm/httprequest.h"
#include "vlib/logging.h"

#include <event2/buffer.h>
#include <event2/event.h>
#include <event2/http.h>
#include <event2/thread.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <pthread.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <condition_variable>
#include <exception>
#include <memory>
#include <mutex>

namespace {

const int threadsReady = evthread_use_pthreads();

// What one worker's request callback needs: its own handler copy and the pass's busy flag.
struct WorkerContext {
    RequestHandler handler;
    bool busy = false;
};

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
    evhttp_send_error(req, code != 0 ? code : 500, statusLineSafe(reason).c_str());
}

void onRequest(evhttp_request* req, void* arg)
{
    auto* context = static_cast<WorkerContext*>(arg);
    context->busy = true;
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

HTTPServer::HTTPServer(const AString& name, const AString& bindAddress, uint16_t port, uint16_t workers,
                       const RequestHandler& handler, const std::vector<ICommRequest::Type>& methods,
                       uint32_t maxHeaderSize, uint32_t maxBodySize)
    : name_(name), bindAddress_(bindAddress), port_(port)
{
    (void)threadsReady;
    for (ICommRequest::Type m : methods)
        if (m < ICommRequest::Head || m > ICommRequest::Post)
            throw HttpRequestException("Method not allowed.");

    Startup startup;
    try {
        for (uint16_t i = 0; i < workers; ++i) {
            std::unique_lock lock(startup.mutex);
            startup.started = false;
            workers_.emplace_back([&, this] { worker(startup, handler, maxHeaderSize, maxBodySize); });
            startup.changed.wait(lock, [&] { return startup.started || startup.error; });
            if (startup.error)
                std::rethrow_exception(startup.error);
        }
    } catch (...) {
        // No worker may outlive a failed construction.
        running_ = false;
        workers_.clear();
        throw;
    }
    port_ = startup.port;
}

HTTPServer::~HTTPServer()
{
    running_ = false;
    workers_.clear();
}

void HTTPServer::worker(Startup& startup, const RequestHandler& handler, uint32_t maxHeaderSize,
                        uint32_t maxBodySize)
{
    pthread_setname_np(pthread_self(), "httpw");
    WorkerContext context{handler};
    std::unique_ptr<event_base, void (*)(event_base*)> base(nullptr, event_base_free);
    std::unique_ptr<evhttp, void (*)(evhttp*)> http(nullptr, evhttp_free);
    try {
        base.reset(event_base_new());
        if (!base) {
            logError("{}Failed to start server on {}:{} (-1)", name_, bindAddress_, port_);
            throw HttpServerException("Failed to create new base_event.");
        }
        http.reset(evhttp_new(base.get()));
        if (!http) {
            logError("{}Failed to start server on {}:{} (-2)", name_, bindAddress_, port_);
            throw HttpServerException("Failed to create new http.");
        }
        evhttp_set_allowed_methods(http.get(), 0xFFFF);
        // Always bounded, so that no client can make a worker buffer an endless header or body.
        evhttp_set_max_headers_size(http.get(), maxHeaderSize);
        evhttp_set_max_body_size(http.get(), maxBodySize);
        evhttp_set_gencb(http.get(), onRequest, &context);

        std::unique_lock lock(startup.mutex);
        if (startup.listenFd < 0) {
            evhttp_bound_socket* bound = evhttp_bind_socket_with_handle(http.get(), bindAddress_.c_str(), port_);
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
            if (fd < 0 || !evhttp_accept_socket_with_handle(http.get(), fd)) {
                if (fd >= 0)
                    close(fd);
                logError("{}Failed to bind server socket for new instance on {}:{} (-4)", name_, bindAddress_,
                         port_);
                throw HttpServerException("Failed to bind server socket for new instance.");
            }
        }
        startup.started = true;
        startup.changed.notify_all();
    } catch (...) {
        std::lock_guard lock(startup.mutex);
        startup.error = std::current_exception();
        startup.changed.notify_all();
        return;
    }

    while (running_) {
        context.busy = false;
        event_base_loop(base.get(), EVLOOP_NONBLOCK);
        if (!context.busy)
            std::this_thread::sleep_for(std::chrono::milliseconds(100));
    }
}
