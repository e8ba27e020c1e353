#include "watching/metrics.h"

#include <prometheus/counter.h>
#include <prometheus/gauge.h>
#include <prometheus/registry.h>
#include <prometheus/text_serializer.h>

#include <mutex>
#include <optional>
#include <sstream>
#include <utility>

#include "utils/appstate.h"
#include "version.h"

namespace {

using prometheus::Labels;

// A fresh registry a scrape: the counters are set from the carried totals, which only grow.
struct Exposition
{
    prometheus::Registry registry;

    prometheus::Family<prometheus::Gauge>& gauge(const char* name, const char* help)
    {
        return prometheus::BuildGauge().Name(name).Help(help).Register(registry);
    }
    prometheus::Family<prometheus::Counter>& counter(const char* name, const char* help)
    {
        return prometheus::BuildCounter().Name(name).Help(help).Register(registry);
    }
};

// The three results of a share as one counter family's series, each with its own labels plus result.
void addShares(prometheus::Family<prometheus::Counter>& family, Labels labels, const ShareCounts& shares)
{
    for (const auto& [result, count] :
         {std::pair{"accepted", shares.accepted}, std::pair{"rejected", shares.rejected},
          std::pair{"dropped", shares.dropped}}) {
        labels["result"] = result;
        family.Add(labels).Increment(double(count));
    }
}

void addBoards(Exposition& x, const RigFigures& rig)
{
    auto& hashrate =
        x.gauge("veltra_board_hashrate_hashes_per_second", "Hash rate of the board, as /device gives it.");
    auto& shares = x.counter("veltra_board_shares_total", "Shares of the board by how they ended.");
    auto& temperature =
        x.gauge("veltra_board_temperature_celsius", "Temperature of the board's first sensor.");
    auto& working = x.gauge("veltra_board_working", "1 when the board works for a pool, else 0.");
    auto& resets = x.counter("veltra_board_resets_total", "Resets the miner gave the board.");
    auto& since = x.gauge("veltra_board_mining_start_timestamp_seconds",
                          "Start of the board's mining without a break since the unix epoch; absent while it "
                          "does not mine.");
    auto& hashes = x.counter("veltra_board_accepted_hashes_total",
                             "Hashes the board's accepted shares stand for; its rate is the proven hash rate.");
    for (const BoardFigures& b : rig.boards) {
        const Labels labels{{"serial", b.serial}, {"algorithm", b.algorithm}};
        hashrate.Add(labels).Set(b.hashrate);
        addShares(shares, labels, b.shares);
        temperature.Add(labels).Set(b.temperature);
        working.Add(labels).Set(b.working ? 1 : 0);
        resets.Add(labels).Increment(double(b.resets));
        hashes.Add(labels).Increment(double(b.shares.acceptedHashes));
        if (b.miningSince != 0)
            since.Add(labels).Set(double(b.miningSince));
    }
}

void addPools(Exposition& x, const RigFigures& rig)
{
    auto& connected = x.gauge("veltra_pool_connected", "1 when the pool is connected, else 0.");
    auto& mining = x.gauge("veltra_pool_mining", "1 when a board works for the pool, else 0.");
    auto& difficulty = x.gauge("veltra_pool_difficulty", "Share difficulty the pool set.");
    auto& shares = x.counter("veltra_pool_shares_total", "Shares handed to the pool by how they ended.");
    auto& lastJob = x.gauge("veltra_pool_last_job_timestamp_seconds",
                            "Arrival of the pool's newest job since the unix epoch.");
    for (const PoolFigures& p : rig.pools) {
        const Labels labels{{"coin", p.coin}, {"algorithm", p.algorithm}, {"url", p.url}};
        connected.Add(labels).Set(p.connected ? 1 : 0);
        mining.Add(labels).Set(p.mining ? 1 : 0);
        difficulty.Add(labels).Set(p.difficulty);
        addShares(shares, labels, p.shares);
        if (p.lastJobTime != 0)
            lastJob.Add(labels).Set(double(p.lastJobTime));
    }
}

} // namespace

std::string metricsText(const RigFigures& rig, int64_t startSeconds)
{
    Exposition x;
    x.gauge("veltra_build_info", "Version and source revision of the miner; always 1.")
        .Add({{"version", VELTRA_VERSION_TEXT}, {"revision", VELTRA_BUILD_REVISION}})
        .Set(1);
    x.gauge("veltra_process_start_time_seconds", "Start time of the process since the unix epoch.")
        .Add({})
        .Set(double(startSeconds));
    addBoards(x, rig);
    addPools(x, rig);
    x.gauge("veltra_rig_hashrate_hashes_per_second", "Hash rate of all boards.").Add({}).Set(rig.hashrate);
    x.gauge("veltra_rig_boards", "Boards open.").Add({}).Set(double(rig.boards.size()));
    addShares(x.counter("veltra_rig_shares_total", "Shares of all pools by how they ended."), {}, rig.shares);
    std::ostringstream out;
    prometheus::TextSerializer().Serialize(out, x.registry.Collect());
    return out.str();
}

int64_t processStartSeconds()
{
    return AppState::startTime();
}

std::string metricsReply()
{
    // Scrapers may ask far more often than the figures change: the text is made again only when
    // they did.
    static std::mutex lock;
    static std::optional<std::pair<RigFigures, int64_t>> last;
    static std::string text;
    std::pair<RigFigures, int64_t> now{readRig(), processStartSeconds()};
    std::lock_guard<std::mutex> guard(lock);
    if (!last || *last != now) {
        text = metricsText(now.first, now.second);
        last = std::move(now);
    }
    return text;
}
