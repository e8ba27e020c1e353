// Log lines per second through writeLog into a file with the console muted, from 1 and 4 threads.
#include <benchmark/benchmark.h>
#include <unistd.h>

#include <filesystem>

#include "vlib/logging.h"

namespace {

std::filesystem::path logPath()
{
    return std::filesystem::temp_directory_path() /
           ("veltra-logging-bench-" + std::to_string(getpid()) + ".log");
}

// Thread 0 routes every level to a fresh file and silences the console; the others wait for it.
void setUp(const benchmark::State& state)
{
    if (state.thread_index() != 0)
        return;
    std::filesystem::remove(logPath());
    muteLog("", true);
    setLogFile(logPath().string(), "");
    logHistoryLimit = 60;
}

void tearDown(const benchmark::State& state)
{
    if (state.thread_index() != 0)
        return;
    setLogFile("", "");
    muteLog("", false);
    std::filesystem::remove(logPath());
}

void BM_WriteLog(benchmark::State& state)
{
    const AString line("[ETH] accepted share 1a2b3c4d from board 0123456789abcdef (12 ms)");
    for (auto _ : state)
        writeLog("info", line);
    state.SetItemsProcessed(state.iterations());
}

void BM_LogInfoFormatted(benchmark::State& state)
{
    int n = 0;
    for (auto _ : state)
        logInfo("[{}] accepted share {:08x} diff {} ({} ms)", "ETH", ++n, 1234.5678, 12);
    state.SetItemsProcessed(state.iterations());
}

} // namespace

BENCHMARK(BM_WriteLog)->Setup(setUp)->Teardown(tearDown)->Threads(1)->Threads(4)->UseRealTime();
BENCHMARK(BM_LogInfoFormatted)->Setup(setUp)->Teardown(tearDown)->Threads(1)->Threads(4)->UseRealTime();
