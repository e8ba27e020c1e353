// The reference HTTP server of the benchmarks: one plain evhttp on one thread serving fixed bytes.
#pragma once

#include <event2/buffer.h>
#include <event2/event.h>
#include <event2/http.h>
#include <event2/thread.h>
#include <netinet/in.h>

#include <cstdint>
#include <string>
#include <thread>

#include "bench/wrk.h"

// Blocks in its event loop and answers every request with the given JSON body, as our servers do.
class ReferenceHttp
{
public:
    explicit ReferenceHttp(std::string body) : body_(std::move(body))
    {
        evthread_use_pthreads();
        base_ = event_base_new();
        http_ = evhttp_new(base_);
        evhttp_set_gencb(http_, answer, this);
        evhttp_bound_socket* bound = evhttp_bind_socket_with_handle(http_, "127.0.0.1", 0);
        sockaddr_in addr{};
        socklen_t len = sizeof(addr);
        getsockname(evhttp_bound_socket_get_fd(bound), reinterpret_cast<sockaddr*>(&addr), &len);
        port_ = ntohs(addr.sin_port);
        thread_ = std::thread([this] { event_base_loop(base_, EVLOOP_NO_EXIT_ON_EMPTY); });
    }
    ~ReferenceHttp()
    {
        event_base_loopbreak(base_);
        thread_.join();
        evhttp_free(http_);
        event_base_free(base_);
    }
    ReferenceHttp(const ReferenceHttp&) = delete;
    ReferenceHttp& operator=(const ReferenceHttp&) = delete;

    uint16_t port() const { return port_; }

private:
    static void answer(evhttp_request* req, void* arg)
    {
        const std::string& body = static_cast<ReferenceHttp*>(arg)->body_;
        evhttp_add_header(evhttp_request_get_output_headers(req), "Content-Type", "application/json");
        evbuffer_add(evhttp_request_get_output_buffer(req), body.data(), body.size());
        evhttp_send_reply(req, 200, "", nullptr);
    }

    std::string body_;
    event_base* base_;
    evhttp* http_;
    uint16_t port_ = 0;
    std::thread thread_;
};

// One wrk run of target (body POSTed when not empty) against the plain server serving reply, then
// against ours on ourPort, both with the same connections; the figures go to the state's counters.
inline void runBesidePlain(benchmark::State& state, uint16_t ourPort, const std::string& target,
                           const std::string& body, const std::string& reply, int connections)
{
    const auto url = [&](uint16_t port) { return "http://127.0.0.1:" + std::to_string(port) + target; };
    WrkResult reference;
    {
        ReferenceHttp plain(reply);
        reference = runWrk(url(plain.port()), connections, 3, body);
    }
    reportBeside(state, runWrk(url(ourPort), connections, 3, body), reference);
}
