// vtjs beside nlohmann-json: parse and stringify MB/s on a pool list (~100 KB), one Stratum notify
// line and a configuration file; the summary gives vtjs / nlohmann for each (goal: at least 1.0).
// Also device reports per second: one board of the "/device" route, built and written.
#include <benchmark/benchmark.h>

#include <cstdio>
#include <map>
#include <nlohmann/json.hpp>
#include <string>

#include "bench/ratio.h"
#include "vlib/json/vtjs.h"

namespace {

std::string poolList()
{
    std::string text = "{\"stratums\":[";
    for (int i = 0; text.size() < 100000; ++i) {
        char entry[512];
        snprintf(entry, sizeof entry,
                 "%s{\"symbol\":\"C%03d\",\"name\":\"Coin number %d\",\"algo\":\"keccak\",\"host\":\"pool%d."
                 "example.net\",\"port\":%d,\"ssl\":false,\"profit\":%.8f,\"difficulty\":%.3e,"
                 "\"hashrate\":%d,\"reward\":\"%d.%08d\",\"enabled\":true,\"tags\":[\"pplns\",\"eu\"],"
                 "\"note\":\"line\\nbreak \\u00e9\"}",
                 i ? "," : "", i, i, i, 3000 + i, 0.00012345 * (i + 1), 123456.789 * (i + 1), 1000000 + i, i,
                 i * 7);
        text += entry;
    }
    // The array is closed and two top-level fields follow it.
    return text + "],\"version\":3,\"time\":1718000000}";
}

const std::string notifyLine =
    R"({"id":null,"method":"mining.notify","params":["4b1a","5fa4ac2b2fa3c1d69c8e3b3ed7e0b1f4c2d9f2c1000000a5000000000000000",)"
    R"("01000000010000000000000000000000000000000000000000000000000000000000000000ffffffff4b03a1b20c04",)"
    R"("0d2f6e6f64655374726174756d2f000000000280c3c901000000001976a914c825a1ecf2a6830c4401620c3a16f1995057c2ab88ac00000000",)"
    R"(["7d6b7e9b1e3a9b1a0c4a3e7f1b2c3d4e5f60718293a4b5c6d7e8f9012345678a","a1b2c3d4e5f60718293a4b5c6d7e8f9012345678a7d6b7e9b1e3a9b1a0c4a3e7f",)"
    R"("0c4a3e7f1b2c3d4e5f60718293a4b5c6d7e8f9012345678a7d6b7e9b1e3a9b1a","5c6d7e8f9012345678a7d6b7e9b1e3a9b1a0c4a3e7f1b2c3d4e5f60718293a4b"],)"
    R"("20000000","1705ae3a","65a1b2c3",true]})";

// The indentation and line breaks are kept, so this case also measures whitespace skipping.
const std::string configFile = R"({
    "user": "miner@example.com",
    "rigname": "rig-01",
    "coin_filter": "KCN SKN *",
    "wallets": [ { "symbol": "KCN", "user": "kcn-wallet" }, { "symbol": "SKN", "user": "skn-wallet" } ],
    "proxy": "",
    "alien_enable": false, "alien_algo": "keccak", "alien_pool": "stratum+tcp://pool.example:3333",
    "alien_user": "me", "alien_pass": "x",
    "api": true, "apibind": "0.0.0.0", "apiport": 9123, "apiuser": "", "apipass": "",
    "nodownload": false, "download_limit": 0,
    "smartconfig": true, "smartconfig_limit": 8, "slowconfig": false, "reset_data_threshold": 100,
    "logtofile": false, "logdebug": true, "logdevice": false, "logstratum": false, "logwww": false,
    "report_hashrate": true, "report_connection_errors": false, "profit_model": "generic"
}
)";

// The benchmarks keep the pointer, so text must point to a string that lasts for the whole run, as
// the namespace-scope strings below do.
struct Text
{
    const char* name;
    const std::string* text;
};

// Built during static initialisation; being defined before texts in this file, it exists when
// texts takes its address.
const std::string pools = poolList();
const Text texts[] = {{"poollist", &pools}, {"notify", &notifyLine}, {"config", &configFile}};

void vtjsParse(benchmark::State& state, const std::string* text)
{
    // DoNotOptimize keeps each parsed value from being discarded unused; it is destroyed every
    // iteration, so freeing is part of the cost.
    for (auto _ : state)
        benchmark::DoNotOptimize(vtjs::parse(*text));
    // Bytes of input per iteration give the MB/s figure.
    state.SetBytesProcessed(int64_t(state.iterations() * text->size()));
}

void nlohmannParse(benchmark::State& state, const std::string* text)
{
    for (auto _ : state)
        benchmark::DoNotOptimize(nlohmann::json::parse(*text));
    state.SetBytesProcessed(int64_t(state.iterations() * text->size()));
}

void vtjsStringify(benchmark::State& state, const std::string* text)
{
    // Parsed once outside the loop; the rate counts bytes of output written, not bytes of the
    // input text.
    vtjs::value v = vtjs::parse(*text);
    size_t bytes = vtjs::stringify(v).size();
    for (auto _ : state)
        benchmark::DoNotOptimize(vtjs::stringify(v));
    state.SetBytesProcessed(int64_t(state.iterations() * bytes));
}

void nlohmannStringify(benchmark::State& state, const std::string* text)
{
    // Mirrors the vtjs case: one parse, and dump() without indent gives the output size used for
    // the rate.
    nlohmann::json v = nlohmann::json::parse(*text);
    size_t bytes = v.dump().size();
    for (auto _ : state)
        benchmark::DoNotOptimize(v.dump());
    state.SetBytesProcessed(int64_t(state.iterations() * bytes));
}

// An object shaped like one board of the "/device" report, built and written: its five "%f"
// numbers dominated the route's handler.
void vtjsDeviceReport(benchmark::State& state)
{
    // Changed each iteration so the written number is not the same every time.
    double hashrate = 1234567.891;
    for (auto _ : state) {
        hashrate += 0.25;
        // The object is built inside the loop, so building it and writing it are both timed.
        vtjs::value board(vtjs::members{
            {"serial", "31817a1a15cc121c"}, {"type", "USB"}, {"name", "VT01"}, {"version", "1.2"},
            {"firmware", "n/a"}, {"lasterror", ""}, {"working", true}, {"status", "Working"},
            {"allocation", "KCN"}, {"algo", "keccak"}, {"hashrate", hashrate}, {"expected", 1250000000.0},
            {"temp", 48.625}, {"vcc", 0.998}, {"vccaux", 1.802}, {"power", 0}, {"accepted", 0},
            {"rejected", 0}, {"hw", 0}, {"uptime", uint32_t(86400)}});
        benchmark::DoNotOptimize(vtjs::stringify(board, 0));
    }
    state.SetItemsProcessed(int64_t(state.iterations()));
}

} // namespace

int main(int argc, char** argv)
{
    benchmark::RegisterBenchmark("vtjs/devicereport", vtjsDeviceReport);
    for (const auto& t : texts) {
        // Each text gets four benchmarks, the text pointer being passed to each function as its
        // second argument.
        benchmark::RegisterBenchmark((std::string("vtjs/parse/") + t.name).c_str(), vtjsParse, t.text);
        benchmark::RegisterBenchmark((std::string("nlohmann/parse/") + t.name).c_str(), nlohmannParse,
                                     t.text);
        benchmark::RegisterBenchmark((std::string("vtjs/stringify/") + t.name).c_str(), vtjsStringify,
                                     t.text);
        benchmark::RegisterBenchmark((std::string("nlohmann/stringify/") + t.name).c_str(), nlohmannStringify,
                                     t.text);
    }
    return runBenchmarksWithRatios(argc, argv);
}
