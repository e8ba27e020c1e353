// An IPCServer under a name of its own, with a handler that answers by the request's text.
#pragma once

#include "vlib/comm/ipcserver.h"

#include <atomic>
#include <memory>
#include <string>

// "empty": an empty text; "none": the byte reply with nothing; "big:N": N bytes; "throw": an
// exception; anything else: "got " and the request's size.
void answerTestRequest(std::shared_ptr<ICommRequest> request);

// A channel name no other test process uses.
std::string uniqueChannelName();

struct TestIpcServer {
    std::string name = uniqueChannelName();
    std::atomic<int> calls{0};
    std::unique_ptr<IPCServer> server;

    TestIpcServer()
        : server(std::make_unique<IPCServer>(name.c_str(), 16,
                                             [this](std::shared_ptr<ICommRequest> r) {
                                                 ++calls;
                                                 answerTestRequest(r);
                                             },
                                             4096))
    {
    }
};
