// Pool connection costs: the time from a "mining.notify" line leaving a loopback pool to the job in the
// miner core's hands (p50/p99), and lines per second through the line handler of each dialect.
#include <benchmark/benchmark.h>
#include <fmt/format.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "pools/jobsink.h"
#include "pools/stratum.h"
#include "vlib/logging.h"

namespace {

using Clock = std::chrono::steady_clock;

// Records when each job arrives and lets the pool side wait for it.
class TimingSink : public IJobSink
{
public:
    // Stores the arrival time and raises the count under one lock before notifying, so a waiter
    // that wakes sees both values from the same job.
    void onNewJob(IStratum*, std::shared_ptr<StratumJob>) override
    {
        std::lock_guard lock(mutex);
        arrived = Clock::now();
        ++jobs;
        cv.notify_all();
    }
    void onShareResult(IStratum*, int, bool) override {}
    // Waits (at most 5 s) until more than `count` jobs arrived; the arrival time, or none on time-out.
    bool waitBeyond(long count, Clock::time_point& when)
    {
        std::unique_lock lock(mutex);
        // The predicate covers spurious wake-ups and also a job that arrived before the wait
        // began; after 5 s without the count passing `count`, ok is false.
        bool ok = cv.wait_for(lock, std::chrono::seconds(5), [&] { return jobs > count; });
        // Set even on time-out: then it holds the last arrival, or a default time point if no job
        // ever came.
        when = arrived;
        return ok;
    }
    long count()
    {
        std::lock_guard lock(mutex);
        return jobs;
    }

private:
    std::mutex mutex;
    std::condition_variable cv;
    long jobs = 0;
    Clock::time_point arrived;
};

// Each call gives a distinct job id ("n3" for id 3) with 64-character hash fields; the doubled
// braces are fmt escapes for literal braces, and the trailing newline ends the line for the
// line-based client.
std::string notifyLine(long id)
{
    const std::string hash64(64, 'a');
    return fmt::format(R"({{"id":null,"method":"mining.notify","params":["n{}","{}","0100000001{}ffffffff",)"
                       R"("ffffffff01",["{}","{}"],"20000000","1d00ffff","5f5e1000",true]}})"
                       "\n",
                       id, hash64, hash64, hash64, hash64);
}

// A one-client pool on loopback that answers the handshake; the benchmark writes the notifications.
class LoopbackPool
{
public:
    // sin_port stays zero from the a{} initialisation, so bind lets the kernel pick a free
    // loopback port, which getsockname then reads back into port. The backlog of 1 suits the
    // single client.
    LoopbackPool()
    {
        listener = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        sockaddr_in a{};
        a.sin_family = AF_INET;
        a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        bind(listener, reinterpret_cast<sockaddr*>(&a), sizeof a);
        listen(listener, 1);
        socklen_t len = sizeof a;
        getsockname(listener, reinterpret_cast<sockaddr*>(&a), &len);
        port = ntohs(a.sin_port);
    }
    ~LoopbackPool()
    {
        if (client >= 0)
            close(client);
        close(listener);
    }
    // Accepts the connection and answers subscribe and authorize, each when it arrives.
    bool handshake()
    {
        // Blocks until the client connects, so the Stratum must already be started.
        client = accept(listener, nullptr, nullptr);
        // Each reply is sent only after its request shows up in the received text, subscribe first
        // and then authorize; the chain stops at the first failure.
        return awaitText("mining.subscribe") &&
               write(R"({"id":1,"result":[[["mining.notify","1"]],"f000000d",4],"error":null})"
                     "\n") &&
               awaitText("mining.authorize") &&
               write(R"({"id":2,"result":true,"error":null})"
                     "\n");
    }
    bool awaitText(const char* text)
    {
        char buf[4096];
        // received is never cleared, so a request that came in the same recv as an earlier one is
        // found without reading again; a closed or failed socket (n <= 0) ends the wait with
        // false.
        while (received.find(text) == std::string::npos) {
            ssize_t n = recv(client, buf, sizeof buf, 0);
            if (n <= 0)
                return false;
            received.append(buf, size_t(n));
        }
        return true;
    }
    bool write(const std::string& text)
    {
        // MSG_NOSIGNAL turns a write to a closed peer into an error instead of a SIGPIPE that
        // would end the process; a short send counts as failure.
        return ::send(client, text.data(), text.size(), MSG_NOSIGNAL) == ssize_t(text.size());
    }

    int port = 0;

private:
    int listener = -1;
    int client = -1;
    std::string received;
};

void BM_NotifyToJob(benchmark::State& state)
{
    muteLog("", true);
    TimingSink sink;
    // The sink is installed before the Stratum starts and removed after it stops, while `sink` is
    // still in scope.
    installJobSink(&sink);
    LoopbackPool pool;
    Stratum s("sha256", "BEN", "127.0.0.1", pool.port, false);
    s.setUser("bench.worker");
    s.start();
    if (!pool.handshake()) {
        state.SkipWithError("handshake failed");
        return;
    }
    std::vector<double> micros;
    long n = 0;
    for (auto _ : state) {
        // Taking the count before writing makes the wait below end on this line's job, not on an
        // earlier one.
        long before = sink.count();
        std::string line = notifyLine(++n);
        // sent is taken before the write, so the figure covers the send, loopback transfer,
        // parsing and delivery to the sink.
        Clock::time_point sent = Clock::now(), arrived;
        pool.write(line);
        if (!sink.waitBeyond(before, arrived)) {
            state.SkipWithError("job did not arrive");
            break;
        }
        micros.push_back(std::chrono::duration<double, std::micro>(arrived - sent).count());
    }
    s.stop();
    installJobSink(nullptr);
    if (micros.empty())
        return;
    std::sort(micros.begin(), micros.end());
    // Percentiles are read from the sorted samples: with 10 samples p99 takes index min(9, 9) = 9,
    // the slowest; with 200 samples it takes index 198.
    state.counters["p50_us"] = micros[micros.size() / 2];
    state.counters["p99_us"] = micros[std::min(micros.size() - 1, micros.size() * 99 / 100)];
}
BENCHMARK(BM_NotifyToJob)->UseRealTime()->Unit(benchmark::kMicrosecond);

class NullSink : public IJobSink
{
public:
    // Jobs are dropped at once, so only the line handler's own cost is timed.
    void onNewJob(IStratum*, std::shared_ptr<StratumJob>) override {}
    void onShareResult(IStratum*, int, bool) override {}
};

// Lines per second through the handler: 0 notify, 1 set_difficulty, 2 answer to no share of ours,
// 3 login-dialect job.
void BM_HandleLine(benchmark::State& state)
{
    muteLog("", true);
    NullSink sink;
    installJobSink(&sink);
    // Argument 3 selects the login dialect; the others use sha256. No connection is started: lines
    // go straight to handleLine.
    const bool login = state.range(0) == 3;
    Stratum s(login ? "k12" : "sha256", "BEN", "127.0.0.1", 1, false);
    std::vector<std::string> lines;
    if (login) {
        // A login result with a session id is handled before timing, so the job lines that follow
        // reach a logged-in client.
        s.handleLine(R"({"id":1,"error":null,"result":{"id":"s1","status":"OK"}})");
        for (int i = 0; i < 64; ++i)
            lines.push_back(
                fmt::format(R"({{"jsonrpc":"2.0","method":"job","params":{{"blob":"{}","job_id":"j{}",)"
                            R"("target":"b88d0600"}}}})",
                            std::string(152, 'c'), i));
    } else {
        // The same reply the loopback pool gives to authorize, handled once before timing.
        s.handleLine(R"({"id":2,"result":true,"error":null})");
        for (int i = 0; i < 64; ++i) {
            // Each case builds 64 distinct lines: job ids 0 to 63, difficulties 1 to 64, or
            // answers with ids 1000 to 1063.
            if (state.range(0) == 0)
                lines.push_back(notifyLine(i));
            else if (state.range(0) == 1)
                lines.push_back(
                    fmt::format(R"({{"id":null,"method":"mining.set_difficulty","params":[{}]}})", i + 1));
            else
                lines.push_back(fmt::format(R"({{"id":{},"result":true,"error":null}})", 1000 + i));
        }
    }
    // The index cycles through the 64 lines, so consecutive lines differ.
    size_t i = 0;
    for (auto _ : state)
        s.handleLine(lines[i++ % lines.size()]);
    state.SetItemsProcessed(state.iterations());
    installJobSink(nullptr);
}
BENCHMARK(BM_HandleLine)->Arg(0)->Arg(1)->Arg(2)->Arg(3);

} // namespace
