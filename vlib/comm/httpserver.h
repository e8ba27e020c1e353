// HTTPServer: a small multi-threaded HTTP server; every worker runs its own libevent loop and all
// of them accept on one listening socket.
#pragma once

#include "vlib/astring.h"
#include "vlib/comm/commerror.h"
#include "vlib/comm/icommrequest.h"

#include <atomic>
#include <cstdint>
#include <thread>
#include <vector>

// A worker that could not start; code is always 0.
class HttpServerException : public CommError
{
public:
    using CommError::CommError;
};

class HTTPServer
{
public:
    // Starts the workers one after the other and returns once all serve. Throws HttpRequestException
    // "Method not allowed." for a method outside Head..Post (the list has no other effect: every
    // method reaches the handler), HttpServerException when a worker cannot start or bind; no
    // worker is left running then. Requests over the header or body limit get the library's error reply.
    HTTPServer(const AString& name, const AString& bindAddress, uint16_t port, uint16_t workers,
               const RequestHandler& handler, const std::vector<ICommRequest::Type>& methods,
               uint32_t maxHeaderSize, uint32_t maxBodySize);
    // Stops and joins every worker; each leaves within one pass plus its 100 ms pause.
    ~HTTPServer();

    HTTPServer(const HTTPServer&) = delete;
    HTTPServer& operator=(const HTTPServer&) = delete;

    // The port the server listens on (the chosen one when constructed with port 0); 0 without workers.
    uint16_t port() const { return port_; }

private:
    struct Startup;
    void worker(Startup& startup, const RequestHandler& handler, uint32_t maxHeaderSize, uint32_t maxBodySize);

    AString name_;
    AString bindAddress_;
    uint16_t port_;
    std::atomic<bool> running_{true};
    std::vector<std::jthread> workers_;
};
