// The request servers under load: HTTP requests per second and latency on loopback (driven by wrk),
// the latency of a first request to an idle HTTP server, and IPC round trips per second.
#include "tests/vlib/commandoutput.h"
#include "vlib/comm/httpserver.h"
#include "vlib/comm/ipcchannel.h"
#include "vlib/comm/ipcserver.h"

#include <benchmark/benchmark.h>
#include <curl/curl.h>
#include <unistd.h>

#include <chrono>
#include <regex>
#include <string>
#include <thread>

namespace {

void answerStatus(std::shared_ptr<ICommRequest> request)
{
    request->setHeader("Content-Type", "application/json");
    request->reply(AString("{\"result\":true,\"error\":\"\",\"response\":{\"status\":\"Ready\"}}"));
}

std::unique_ptr<HTTPServer> startHttp(uint16_t workers)
{
    return std::make_unique<HTTPServer>("[bench] ", "127.0.0.1", 0, workers, answerStatus,
                                        std::vector<ICommRequest::Type>{ICommRequest::Get}, 4096, 16384);
}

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

// A bounded load: 2 wrk threads, 16 connections, 3 seconds, against one or two workers.
void HttpUnderWrk(benchmark::State& state)
{
    if (access("/usr/bin/wrk", X_OK) != 0) {
        state.SkipWithError("wrk is not installed (scripts/deps.sh --test)");
        return;
    }
    auto server = startHttp(static_cast<uint16_t>(state.range(0)));
    std::string url = "http://127.0.0.1:" + std::to_string(server->port()) + "/status";
    for (auto _ : state) {
        std::string out = commandOutput("/usr/bin/wrk -t2 -c16 -d3s --timeout 5s --latency " + url + " 2>&1");
        std::smatch m;
        if (std::regex_search(out, m, std::regex(R"(Requests/sec:\s+([0-9.]+))")))
            state.counters["requests_per_s"] = std::stod(m[1]);
        if (std::regex_search(out, m, std::regex(R"(Latency\s+([0-9.]+[mu]?s))")))
            state.counters["latency_avg_ms"] = wrkMs(m[1]);
        if (std::regex_search(out, m, std::regex(R"(99%\s+([0-9.]+[mu]?s))")))
            state.counters["latency_p99_ms"] = wrkMs(m[1]);
    }
}
BENCHMARK(HttpUnderWrk)->Arg(1)->Arg(2)->Iterations(1)->Unit(benchmark::kSecond)->UseRealTime();

size_t discard(char*, size_t size, size_t n, void*)
{
    return size * n;
}

// An idle worker sleeps 100 ms between passes: this is what the first request after a pause pays.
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

// One request and its reply per round trip, each on a new connection as the command-line client does.
void IpcRoundTrips(benchmark::State& state)
{
    std::string name = "veltra-bench-" + std::to_string(getpid());
    IPCServer server(name.c_str(), 16, answerStatus, 4096);
    if (!server.isRunning()) {
        state.SkipWithError("IPC server did not start");
        return;
    }
    std::string request = "{\"cmd\":\"status\",\"params\":[]}";
    ByteArray reply;
    for (auto _ : state)
        if (!ipcSend(name.c_str(), request, reply))
            state.SkipWithError("exchange failed");
    state.SetItemsProcessed(state.iterations());
}
BENCHMARK(IpcRoundTrips)->MinTime(2.0)->Unit(benchmark::kMillisecond)->UseRealTime();

} // namespace
