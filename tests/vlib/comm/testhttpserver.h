// An HTTPServer on an ephemeral loopback port with the application's limits, for the tests.
#pragma once

#include "vlib/comm/httpserver.h"

#include <memory>
#include <string>

struct TestHttpServer {
    std::unique_ptr<HTTPServer> server;

    explicit TestHttpServer(const RequestHandler& handler, uint16_t workers = 1)
        : server(std::make_unique<HTTPServer>("[API] ", "127.0.0.1", 0, workers, handler,
                                              std::vector<ICommRequest::Type>{ICommRequest::Get}, 4096, 16384))
    {
    }
    std::string url(const std::string& target) const
    {
        return "http://127.0.0.1:" + std::to_string(server->port()) + target;
    }
};
