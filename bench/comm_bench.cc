// The request servers under load, each beside a plain reference server measured in the same run:
// HTTP requests per second and latency on loopback (driven by wrk), the latency of a first request
// to an idle HTTP server, and IPC round trips per second.
#include "tests/support/proc.h"
#include "vlib/comm/httpserver.h"
#include "vlib/comm/ipcchannel.h"
#include "vlib/comm/ipcserver.h"

#include <benchmark/benchmark.h>
#include <curl/curl.h>
#include <event2/buffer.h>
#include <event2/event.h>
#include <event2/http.h>
#include <event2/thread.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <unistd.h>

#include <chrono>
#include <cstring>
#include <regex>
#include <string>
#include <thread>

namespace {

using Clock = std::chrono::steady_clock;

const char* const statusReply = "{\"result\":true,\"error\":\"\",\"response\":{\"status\":\"Ready\"}}";

void answerStatus(std::shared_ptr<ICommRequest> request)
{
    request->setHeader("Content-Type", "application/json");
    request->reply(AString(statusReply));
}

std::unique_ptr<HTTPServer> startHttp(uint16_t workers)
{
    return std::make_unique<HTTPServer>("[bench] ", "127.0.0.1", 0, workers, answerStatus,
                                        std::vector<ICommRequest::Type>{ICommRequest::Get}, 4096, 16384);
}

// The reference: one evhttp on one thread that blocks in its event loop, answering as answerStatus does.
class ReferenceHttp
{
public:
    ReferenceHttp()
    {
        evthread_use_pthreads();
        base_ = event_base_new();
        http_ = evhttp_new(base_);
        evhttp_set_gencb(http_, answer, nullptr);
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
    uint16_t port() const { return port_; }

private:
    static void answer(evhttp_request* req, void*)
    {
        evhttp_add_header(evhttp_request_get_output_headers(req), "Content-Type", "application/json");
        evbuffer_add(evhttp_request_get_output_buffer(req), statusReply, std::strlen(statusReply));
        evhttp_send_reply(req, 200, "", nullptr);
    }

    event_base* base_;
    evhttp* http_;
    uint16_t port_ = 0;
    std::thread thread_;
};

// The reference: a thread that accepts, reads one request and writes one frame, blocking all the way.
class ReferenceIpc
{
public:
    explicit ReferenceIpc(const std::string& name) : wake_(eventfd(0, EFD_CLOEXEC))
    {
        sockaddr_un address;
        ipcAddress(name.c_str(), address);
        fd_ = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
        bind(fd_, reinterpret_cast<sockaddr*>(&address), ipcAddressLength);
        listen(fd_, 16);
        thread_ = std::thread([this] { serve(); });
    }
    ~ReferenceIpc()
    {
        uint64_t one = 1;
        (void)!write(wake_, &one, sizeof(one));
        thread_.join();
        close(fd_);
        close(wake_);
    }

private:
    void serve()
    {
        uint32_t length = static_cast<uint32_t>(std::strlen(statusReply));
        std::string frame = std::string(reinterpret_cast<const char*>(&length), 4) + statusReply;
        while (true) {
            pollfd fds[2] = {{fd_, POLLIN, 0}, {wake_, POLLIN, 0}};
            if (poll(fds, 2, -1) < 0 || fds[1].revents)
                return;
            int c = accept4(fd_, nullptr, nullptr, SOCK_CLOEXEC);
            if (c < 0)
                continue;
            char request[4096];
            if (read(c, request, sizeof(request)) > 0)
                (void)!send(c, frame.data(), frame.size(), MSG_NOSIGNAL);
            close(c);
        }
    }

    int wake_;
    int fd_;
    std::thread thread_;
};

// A wrk duration such as "1.23ms", "456.00us" or "1.02s" in milliseconds.
double wrkMs(const std::string& value)
{
    double v = std::stod(value);
    if (value.find("us") != std::string::npos)
        return v / 1000;
    if (value.find("ms") != std::string::npos)
        return v;
    return v * 1000;
}

struct WrkResult {
    double requestsPerSecond = 0;
    double p99Ms = 0;
};

// A bounded load: 2 wrk threads, the given number of keep-alive connections, 3 seconds.
WrkResult runWrk(uint16_t port, int connections)
{
    std::string url = "http://127.0.0.1:" + std::to_string(port) + "/status";
    std::string out = commandOutput("/usr/bin/wrk -t2 -c" + std::to_string(connections) +
                                    " -d3s --timeout 5s --latency " + url + " 2>&1");
    WrkResult result;
    std::smatch m;
    if (std::regex_search(out, m, std::regex(R"(Requests/sec:\s+([0-9.]+))")))
        result.requestsPerSecond = std::stod(m[1]);
    if (std::regex_search(out, m, std::regex(R"(99%\s+([0-9.]+[mu]?s))")))
        result.p99Ms = wrkMs(m[1]);
    return result;
}

// Arguments: workers, wrk connections. The reference server is loaded first, then ours.
void HttpUnderWrk(benchmark::State& state)
{
    if (access("/usr/bin/wrk", X_OK) != 0) {
        state.SkipWithError("wrk is not installed (scripts/deps.sh --test)");
        return;
    }
    int connections = static_cast<int>(state.range(1));
    for (auto _ : state) {
        WrkResult reference;
        {
            ReferenceHttp server;
            reference = runWrk(server.port(), connections);
        }
        auto server = startHttp(static_cast<uint16_t>(state.range(0)));
        WrkResult ours = runWrk(server->port(), connections);
        state.counters["requests_per_s"] = ours.requestsPerSecond;
        state.counters["latency_p99_ms"] = ours.p99Ms;
        state.counters["reference_per_s"] = reference.requestsPerSecond;
        state.counters["reference_p99_ms"] = reference.p99Ms;
        state.counters["ratio"] =
            reference.requestsPerSecond > 0 ? ours.requestsPerSecond / reference.requestsPerSecond : 0;
    }
}
BENCHMARK(HttpUnderWrk)
    ->Args({1, 16})
    ->Args({2, 16})
    ->Args({1, 128})
    ->Iterations(1)
    ->Unit(benchmark::kSecond)
    ->UseRealTime();

size_t discard(char*, size_t size, size_t n, void*)
{
    return size * n;
}

// What the first request after a quiet spell pays: the worker must notice it without delay.
void HttpFirstRequestToIdleServer(benchmark::State& state)
{
    auto server = startHttp(1);
    std::string url = "http://127.0.0.1:" + std::to_string(server->port()) + "/status";
    CURL* curl = curl_easy_init();
    curl_easy_setopt(curl, CURLOPT_URL, url.c_str());
    curl_easy_setopt(curl, CURLOPT_WRITEFUNCTION, discard);
    curl_easy_setopt(curl, CURLOPT_FORBID_REUSE, 1L);
    curl_easy_setopt(curl, CURLOPT_TIMEOUT_MS, 5000L);
    for (auto _ : state) {
        state.PauseTiming();
        std::this_thread::sleep_for(std::chrono::milliseconds(250));
        state.ResumeTiming();
        if (curl_easy_perform(curl) != CURLE_OK)
            state.SkipWithError("request failed");
    }
    curl_easy_cleanup(curl);
}
BENCHMARK(HttpFirstRequestToIdleServer)->Iterations(8)->Unit(benchmark::kMillisecond)->UseRealTime();

// Round trips through ipcSend for two seconds, each on a new connection as the command-line client does.
double roundTripsPerSecond(const std::string& name)
{
    std::string request = "{\"cmd\":\"status\",\"params\":[]}";
    ByteArray reply;
    auto start = Clock::now();
    auto end = start + std::chrono::seconds(2);
    long done = 0;
    while (Clock::now() < end) {
        if (!ipcSend(name.c_str(), request, reply))
            return -1;
        ++done;
    }
    return done / std::chrono::duration<double>(Clock::now() - start).count();
}

void IpcRoundTrips(benchmark::State& state)
{
    for (auto _ : state) {
        double reference;
        {
            std::string name = "veltra-bench-ref-" + std::to_string(getpid());
            ReferenceIpc server(name);
            reference = roundTripsPerSecond(name);
        }
        std::string name = "veltra-bench-" + std::to_string(getpid());
        IPCServer server(name.c_str(), 16, answerStatus, 4096);
        double ours = server.isRunning() ? roundTripsPerSecond(name) : -1;
        if (ours < 0 || reference < 0) {
            state.SkipWithError("exchange failed");
            return;
        }
        state.counters["round_trips_per_s"] = ours;
        state.counters["reference_per_s"] = reference;
        state.counters["ratio"] = ours / reference;
    }
}
BENCHMARK(IpcRoundTrips)->Iterations(1)->Unit(benchmark::kSecond)->UseRealTime();

} // namespace
