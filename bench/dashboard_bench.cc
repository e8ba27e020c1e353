// What the status page costs the miner: the requests one open page makes in a minute (the reports and
// the newest log lines every 5 s, the newest history once a minute), replayed against the API on loopback
// over one keep-alive connection as a browser sends them, and the CPU the server's threads spent on them
// as a share of one core over that minute (goal: under 0.1 %). The client's own CPU, on this thread, is
// not counted. The first minute of a page also loads its files and an hour of history.
#include <benchmark/benchmark.h>
#include <curl/curl.h>
#include <dirent.h>
#include <unistd.h>

#include <cstdlib>
#include <fstream>
#include <string>
#include <vector>

#include "api/httpapi.h"
#include "vlib/logging.h"

namespace {

// CPU time of every thread of this process but the calling one (nanoseconds on the CPU, schedstat).
int64_t otherThreadsCpuNs()
{
    int64_t total = 0;
    const std::string self = std::to_string(gettid());
    DIR* tasks = opendir("/proc/self/task");
    while (dirent* entry = tasks ? readdir(tasks) : nullptr) {
        if (entry->d_name[0] == '.' || self == entry->d_name)
            continue;
        std::ifstream stat(std::string("/proc/self/task/") + entry->d_name + "/schedstat");
        int64_t ns = 0;
        if (stat >> ns)
            total += ns;
    }
    if (tasks)
        closedir(tasks);
    return total;
}

size_t discard(char*, size_t size, size_t count, void*)
{
    return size * count;
}

// One page's requests in its first minute (with its load) or in any later one.
std::vector<std::string> minuteOfRequests(bool first)
{
    std::vector<std::string> paths;
    if (first)
        paths = {"/dashboard", "/dashboard/dashboard.css", "/dashboard/dashboard.js", "/history?minutes=60"};
    for (int refresh = 0; refresh < 12; ++refresh)
        for (const char* path : {"/stats", "/device", "/pool", "/log?since=0"})
            paths.emplace_back(path);
    if (!first)
        paths.emplace_back("/history?minutes=2");
    return paths;
}

// Argument: 1 for the page's first minute, 0 for a minute of a page left open.
void DashboardMinute(benchmark::State& state)
{
    logQuiet = true;
    api::start("127.0.0.1", 0);
    if (!api::isRunning()) {
        state.SkipWithError("the API did not start");
        return;
    }
    const std::string base = "http://127.0.0.1:" + std::to_string(api::listeningPort());
    const std::vector<std::string> paths = minuteOfRequests(state.range(0) == 1);
    CURL* curl = curl_easy_init();
    curl_easy_setopt(curl, CURLOPT_WRITEFUNCTION, discard);
    int64_t failures = 0;
    int64_t cpuNs = 0;
    for (auto _ : state) {
        const int64_t before = otherThreadsCpuNs();
        for (const std::string& path : paths) {
            curl_easy_setopt(curl, CURLOPT_URL, (base + path).c_str());
            long status = 0;
            if (curl_easy_perform(curl) != CURLE_OK ||
                curl_easy_getinfo(curl, CURLINFO_RESPONSE_CODE, &status) != CURLE_OK || status != 200)
                ++failures;
        }
        cpuNs += otherThreadsCpuNs() - before;
    }
    curl_easy_cleanup(curl);
    api::stop();
    const double perMinuteNs = double(cpuNs) / double(state.iterations());
    state.counters["requests"] = double(paths.size());
    state.counters["server_cpu_ms_per_minute"] = perMinuteNs / 1e6;
    state.counters["core_percent"] = perMinuteNs / 60e9 * 100.0;
    state.counters["failed"] = double(failures) / double(state.iterations());
}
BENCHMARK(DashboardMinute)->ArgName("first")->Arg(0)->Arg(1)->Unit(benchmark::kMillisecond)->UseRealTime();

} // namespace
