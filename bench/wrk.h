// wrk, the HTTP load generator, run against a loopback URL for a few seconds, and its figures.
#pragma once

#include <benchmark/benchmark.h>
#include <unistd.h>

#include <cstdio>
#include <regex>
#include <string>

#include "tests/support/proc.h"

struct WrkResult
{
    double requestsPerSecond = 0;
    double p50Ms = 0;
    double p99Ms = 0;
    double maxMs = 0; // the slowest request
    long errors = 0; // non-2xx answers plus socket errors
};

// Whether wrk is installed; when it is not, the benchmark is skipped with the reason.
inline bool wrkInstalled(benchmark::State& state)
{
    if (access("/usr/bin/wrk", X_OK) == 0)
        return true;
    state.SkipWithError("wrk is not installed (scripts/deps.sh --test)");
    return false;
}

// A wrk duration such as "1.23ms", "456.00us" or "1.02s" in milliseconds.
inline double wrkMs(const std::string& value)
{
    double v = std::stod(value);
    if (value.find("us") != std::string::npos)
        return v / 1000;
    if (value.find("ms") != std::string::npos)
        return v;
    return v * 1000;
}

// A bounded load: threads wrk threads (at most the connections), the given keep-alive connections,
// seconds long. A non-empty body is POSTed as JSON, else the URL is fetched with GET.
inline WrkResult runWrk(const std::string& url, int connections, int seconds = 3,
                        const std::string& body = "")
{
    std::string script;
    if (!body.empty()) {
        script = "/tmp/wrk-post-" + std::to_string(getpid()) + ".lua";
        if (FILE* f = std::fopen(script.c_str(), "w")) {
            std::string quoted;
            for (char c : body)
                quoted += (c == '\\' || c == '"') ? std::string("\\") + c : std::string(1, c);
            std::fprintf(f,
                         "wrk.method = \"POST\"\nwrk.body = \"%s\"\nwrk.headers[\"Content-Type\"] = "
                         "\"application/json\"\n",
                         quoted.c_str());
            std::fclose(f);
        }
    }
    const int threads = connections < 2 ? 1 : 2;
    const std::string out =
        commandOutput("/usr/bin/wrk -t" + std::to_string(threads) + " -c" + std::to_string(connections) +
                      " -d" + std::to_string(seconds) + "s --timeout 5s --latency " +
                      (script.empty() ? "" : "-s " + script + " ") + url + " 2>&1");
    if (!script.empty())
        std::remove(script.c_str());
    WrkResult result;
    std::smatch m;
    if (std::regex_search(out, m, std::regex(R"(Requests/sec:\s+([0-9.]+))")))
        result.requestsPerSecond = std::stod(m[1]);
    if (std::regex_search(out, m, std::regex(R"(50%\s+([0-9.]+[mu]?s))")))
        result.p50Ms = wrkMs(m[1]);
    if (std::regex_search(out, m, std::regex(R"(99%\s+([0-9.]+[mu]?s))")))
        result.p99Ms = wrkMs(m[1]);
    // "Latency  avg  stdev  max  +/- stdev"
    if (std::regex_search(out, m, std::regex(R"(Latency\s+[0-9.]+[mu]?s\s+[0-9.]+[mu]?s\s+([0-9.]+[mu]?s))")))
        result.maxMs = wrkMs(m[1]);
    if (std::regex_search(out, m, std::regex(R"(Non-2xx or 3xx responses:\s+([0-9]+))")))
        result.errors += std::stol(m[1]);
    if (std::regex_search(
            out, m,
            std::regex(
                R"(Socket errors: connect ([0-9]+), read ([0-9]+), write ([0-9]+), timeout ([0-9]+))")))
        result.errors += std::stol(m[1]) + std::stol(m[2]) + std::stol(m[3]) + std::stol(m[4]);
    return result;
}

// Our run beside the plain server's as the benchmark's counters: both rates, our p99 latency, the
// errors of both and the ratio ours / plain.
inline void reportBeside(benchmark::State& state, const WrkResult& ours, const WrkResult& reference)
{
    state.counters["requests_per_s"] = ours.requestsPerSecond;
    state.counters["latency_p99_ms"] = ours.p99Ms;
    state.counters["reference_per_s"] = reference.requestsPerSecond;
    state.counters["errors"] = double(ours.errors + reference.errors);
    state.counters["ratio"] =
        reference.requestsPerSecond > 0 ? ours.requestsPerSecond / reference.requestsPerSecond : 0;
}
