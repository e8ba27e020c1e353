// HTTPServer: a small multi-threaded HTTP server; every worker runs its own libevent loop and all
// of them accept on one listening socket. Its connections send each write at once (TCP_NODELAY).
#pragma once

#include "vlib/astring.h"
#include "vlib/comm/commerror.h"
#include "vlib/comm/icommrequest.h"

#include <atomic>
#include <chrono>
#include <cstdint>
#include <mutex>
#include <thread>
#include <vector>

class ServerLoop;

// A worker that could not start; code is always 0.
class HttpServerException : public CommError
{
public:
    using CommError::CommError;
};

// What the server lets its clients hold, so that no client can starve the process of descriptors.
struct HttpServerLimits {
    // A connection with no progress for this long (idle, or not reading its reply) is closed.
    int timeoutSeconds = 30;
    // Open connections of the whole server; at the cap a new connection closes the one idle the longest,
    // among those with no request under way (none of its bytes arriving or waiting unread) first.
    unsigned maxConnections = 256;
    // A request must be in whole, head and body, this long after its first byte, however steadily
    // it trickles in (each byte restarts the idle time-out); else its connection is closed.
    int requestDeadlineMs = 5000;
};

class HTTPServer
{
public:
    // Starts the workers one after the other and returns once all serve. Throws HttpRequestException
    // "Method not allowed." for a method outside Head..Post (the list has no other effect: every
    // method reaches the handler), HttpServerException when a worker cannot start or bind; no
    // worker is left running then. Requests over the header or body limit get the library's error
    // reply; a request that a proxy could read otherwise (two different Content-Length values, a blank
    // in a header name, two Host headers, an absolute address whose host or port is not Host's) gets
    // 400 and its connection is closed.
    HTTPServer(const AString& name, const AString& bindAddress, uint16_t port, uint16_t workers,
               const RequestHandler& handler, const std::vector<ICommRequest::Type>& methods,
               uint32_t maxHeaderSize, uint32_t maxBodySize, const HttpServerLimits& limits = {});
    // Stops and joins every worker; each leaves at once, after the callback it is in, whatever the load.
    ~HTTPServer();

    HTTPServer(const HTTPServer&) = delete;
    HTTPServer& operator=(const HTTPServer&) = delete;

    // The port the server listens on (the chosen one when constructed with port 0); 0 without workers.
    uint16_t port() const { return port_; }

private:
    struct Startup;
    struct Settings;
    void worker(Startup& startup, const Settings& settings);
    // Clears running and wakes every worker's loop so that it ends now.
    void stopWorkers();

    AString name_;
    AString bindAddress_;
    uint16_t port_;
    std::atomic<bool> running_{true};
    std::mutex wakeMutex_;
    std::vector<ServerLoop*> loops_; // one per worker while its loop exists
    std::vector<std::jthread> workers_;
};
