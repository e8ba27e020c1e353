// The request servers under load, each beside a plain reference server measured in the same run:
// HTTP requests per second and latency on loopback (driven by wrk), the latency of a first request
// to an idle HTTP server, how often idle servers wake, and IPC round trips per second.
#include "bench/referencehttp.h"
#include "bench/wrk.h"
#include "vlib/comm/httpserver.h"
#include "vlib/comm/ipcchannel.h"
#include "vlib/comm/ipcserver.h"

#include <benchmark/benchmark.h>
#include <curl/curl.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <unistd.h>

#include <chrono>
#include <cstring>
#include <filesystem>
#include <fstream>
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

std::string statusUrl(uint16_t port)
{
    return "http://127.0.0.1:" + std::to_string(port) + "/status";
}

std::unique_ptr<HTTPServer> startHttp(uint16_t workers)
{
    return std::make_unique<HTTPServer>("[bench] ", "127.0.0.1", 0, workers, answerStatus,
                                        std::vector<ICommRequest::Type>{ICommRequest::Get}, 4096, 16384);
}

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

// Arguments: workers, wrk connections. The reference server is loaded first, then ours.
void HttpUnderWrk(benchmark::State& state)
{
    if (!wrkInstalled(state))
        return;
    int connections = static_cast<int>(state.range(1));
    for (auto _ : state) {
        WrkResult reference;
        {
            ReferenceHttp server(statusReply);
            reference = runWrk(statusUrl(server.port()), connections);
        }
        auto server = startHttp(static_cast<uint16_t>(state.range(0)));
        WrkResult ours = runWrk(statusUrl(server->port()), connections);
        state.counters["requests_per_s"] = ours.requestsPerSecond;
        state.counters["latency_p99_ms"] = ours.p99Ms;
        state.counters["reference_per_s"] = reference.requestsPerSecond;
        state.counters["reference_p99_ms"] = reference.p99Ms;
        state.counters["errors"] = static_cast<double>(ours.errors + reference.errors);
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
    std::string url = statusUrl(server->port());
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

// Context switches so far of this process's threads named name (each wake-up of a waiting thread is one).
long contextSwitches(const std::string& name)
{
    long n = 0;
    for (const auto& task : std::filesystem::directory_iterator("/proc/self/task")) {
        std::ifstream comm(task.path() / "comm");
        std::string line;
        if (!std::getline(comm, line) || line != name)
            continue;
        std::ifstream status(task.path() / "status");
        while (std::getline(status, line))
            if (line.rfind("voluntary_ctxt_switches:", 0) == 0)
                n += std::stol(line.substr(line.find(':') + 1));
    }
    return n;
}

// How often idle servers wake up to look at their running flag: about 10 times a second for an
// HTTP worker, 100 for the IPC thread, as their waits are 100 ms and 10 ms long.
void IdleWakeups(benchmark::State& state)
{
    auto http = startHttp(1);
    std::string name = "veltra-bench-idle-" + std::to_string(getpid());
    IPCServer ipc(name.c_str(), 16, answerStatus, 4096);
    for (auto _ : state) {
        long httpBefore = contextSwitches("httpw"), ipcBefore = contextSwitches("ipcw");
        std::this_thread::sleep_for(std::chrono::seconds(2));
        state.counters["http_wakeups_per_s"] = (contextSwitches("httpw") - httpBefore) / 2.0;
        state.counters["ipc_wakeups_per_s"] = (contextSwitches("ipcw") - ipcBefore) / 2.0;
    }
}
BENCHMARK(IdleWakeups)->Iterations(1)->Unit(benchmark::kSecond)->UseRealTime();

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
