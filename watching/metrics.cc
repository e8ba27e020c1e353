#include "watching/metrics.h"

#include <prometheus/client_metric.h>
#include <prometheus/metric_family.h>
#include <prometheus/text_serializer.h>

#include <algorithm>
#include <mutex>
#include <optional>
#include <set>
#include <sstream>
#include <utility>

#include "utils/appstate.h"
#include "version.h"

namespace {

using prometheus::ClientMetric;
using prometheus::MetricFamily;
using prometheus::MetricType;
using Labels = std::vector<ClientMetric::Label>;

MetricFamily gauge(const char* name, const char* help)
{
    return {name, help, MetricType::Gauge, {}};
}

MetricFamily counter(const char* name, const char* help)
{
    return {name, help, MetricType::Counter, {}};
}

// Adds the series of labels (sorted by name, as the text gives them) reading value to the family.
void add(MetricFamily& family, Labels labels, double value)
{
    ClientMetric& m = family.metric.emplace_back();
    std::sort(labels.begin(), labels.end());
    m.label = std::move(labels);
    (family.type == MetricType::Counter ? m.counter.value : m.gauge.value) = value;
}

// The three results of a share as the family's series, each with labels plus result.
void addShares(MetricFamily& family, const Labels& labels, const ShareCounts& shares)
{
    for (const auto& [result, count] :
         {std::pair{"accepted", shares.accepted}, std::pair{"rejected", shares.rejected},
          std::pair{"dropped", shares.dropped}}) {
        Labels with = labels;
        with.push_back({"result", result});
        add(family, std::move(with), double(count));
    }
}

// Calls each(item, its labels) for every item that is the last of those with its labels (labelsOf), in
// list order: one series per labels, the last reading of them (two boards that read one serial carry
// one count, which two series would add twice).
template <class T, class LabelsOf, class Each>
void eachLastOfItsLabels(const std::vector<T>& items, const LabelsOf& labelsOf, const Each& each)
{
    std::vector<Labels> labels(items.size());
    std::vector<bool> last(items.size());
    std::set<Labels> seen;
    for (size_t i = items.size(); i-- > 0;) {
        labels[i] = labelsOf(items[i]);
        last[i] = seen.insert(labels[i]).second;
    }
    for (size_t i = 0; i < items.size(); ++i)
        if (last[i])
            each(items[i], labels[i]);
}

Labels boardLabels(const BoardFigures& b)
{
    return {{"algorithm", b.algorithm}, {"serial", b.serial}};
}

Labels poolLabels(const PoolFigures& p)
{
    return {{"algorithm", p.algorithm}, {"coin", p.coin}, {"url", p.url}};
}

struct BoardFamilies
{
    MetricFamily hashrate =
        gauge("veltra_board_hashrate_hashes_per_second", "Hash rate of the board, as /device gives it.");
    MetricFamily shares = counter("veltra_board_shares_total", "Shares of the board by how they ended.");
    MetricFamily temperature =
        gauge("veltra_board_temperature_celsius", "Temperature of the board's first sensor.");
    MetricFamily working = gauge("veltra_board_working", "1 when the board works for a pool, else 0.");
    MetricFamily resets = counter("veltra_board_resets_total", "Resets the miner gave the board.");
    MetricFamily since = gauge("veltra_board_mining_start_timestamp_seconds",
                               "Start of the board's mining without a break since the unix epoch; absent "
                               "while it does not mine.");
    MetricFamily hashes =
        counter("veltra_board_accepted_hashes_total",
                "Hashes the board's accepted shares stand for; its rate is the proven hash rate.");

    explicit BoardFamilies(const RigFigures& rig)
    {
        eachLastOfItsLabels(rig.boards, boardLabels, [&](const BoardFigures& b, const Labels& labels) {
            add(hashrate, labels, b.hashrate);
            addShares(shares, labels, b.shares);
            add(temperature, labels, b.temperature);
            add(working, labels, b.working ? 1 : 0);
            add(resets, labels, double(b.resets));
            add(hashes, labels, double(b.shares.acceptedHashes));
            if (b.miningSince != 0)
                add(since, labels, double(b.miningSince));
        });
    }
};

struct PoolFamilies
{
    MetricFamily connected = gauge("veltra_pool_connected", "1 when the pool is connected, else 0.");
    MetricFamily mining = gauge("veltra_pool_mining", "1 when a board works for the pool, else 0.");
    MetricFamily difficulty = gauge("veltra_pool_difficulty", "Share difficulty the pool set.");
    MetricFamily shares = counter("veltra_pool_shares_total", "Shares handed to the pool by how they ended.");
    MetricFamily lastJob = gauge("veltra_pool_last_job_timestamp_seconds",
                                 "Arrival of the pool's newest job since the unix epoch.");

    explicit PoolFamilies(const RigFigures& rig)
    {
        eachLastOfItsLabels(rig.pools, poolLabels, [&](const PoolFigures& p, const Labels& labels) {
            add(connected, labels, p.connected ? 1 : 0);
            add(mining, labels, p.mining ? 1 : 0);
            add(difficulty, labels, p.difficulty);
            addShares(shares, labels, p.shares);
            if (p.lastJobTime != 0)
                add(lastJob, labels, double(p.lastJobTime));
        });
    }
};

// The families of one reading, in the order the text has always had (the counters, then the gauges),
// those without a series included.
std::vector<MetricFamily> familiesOf(const RigFigures& rig, int64_t startSeconds)
{
    MetricFamily build = gauge("veltra_build_info", "Version and source revision of the miner; always 1.");
    add(build, {{"version", VELTRA_VERSION_TEXT}, {"revision", VELTRA_BUILD_REVISION}}, 1);
    MetricFamily start =
        gauge("veltra_process_start_time_seconds", "Start time of the process since the unix epoch.");
    add(start, {}, double(startSeconds));
    BoardFamilies boards(rig);
    PoolFamilies pools(rig);
    MetricFamily hashrate = gauge("veltra_rig_hashrate_hashes_per_second", "Hash rate of all boards.");
    add(hashrate, {}, rig.hashrate);
    MetricFamily count = gauge("veltra_rig_boards", "Boards open.");
    add(count, {}, double(rig.boards.size()));
    MetricFamily shares = counter("veltra_rig_shares_total", "Shares of all pools by how they ended.");
    addShares(shares, {}, rig.shares);
    std::vector<MetricFamily> families;
    for (MetricFamily* f :
         {&boards.shares, &boards.resets, &boards.hashes, &pools.shares, &shares, &build, &start,
          &boards.hashrate, &boards.temperature, &boards.working, &boards.since, &pools.connected,
          &pools.mining, &pools.difficulty, &pools.lastJob, &hashrate, &count})
        families.push_back(std::move(*f));
    return families;
}

// The family's text; empty for a family without a series, which the text leaves out.
std::string familyText(const MetricFamily& family)
{
    if (family.metric.empty())
        return {};
    std::ostringstream out;
    prometheus::TextSerializer().Serialize(out, {family});
    return out.str();
}

// Whether two families give the same text: the same series with the same values.
bool sameFamily(const MetricFamily& a, const MetricFamily& b)
{
    return a.name == b.name && a.help == b.help && a.type == b.type &&
           std::equal(a.metric.begin(), a.metric.end(), b.metric.begin(), b.metric.end(),
                      [](const ClientMetric& x, const ClientMetric& y) {
                          return x.label == y.label && x.counter.value == y.counter.value &&
                                 x.gauge.value == y.gauge.value;
                      });
}

} // namespace

std::string metricsText(const RigFigures& rig, int64_t startSeconds)
{
    std::string text;
    for (const MetricFamily& family : familiesOf(rig, startSeconds))
        text += familyText(family);
    return text;
}

std::shared_ptr<const std::string> MetricsTexts::update(RigFigures rig, int64_t startSeconds)
{
    std::pair<RigFigures, int64_t> now{std::move(rig), startSeconds};
    if (_last && *_last == now)
        return _text;
    std::vector<MetricFamily> families = familiesOf(now.first, now.second);
    _texts.resize(families.size());
    bool changed = !_text;
    for (size_t i = 0; i < families.size(); ++i) {
        if (i < _families.size() && sameFamily(_families[i], families[i]))
            continue;
        _texts[i] = familyText(families[i]);
        changed = true;
    }
    if (changed) {
        std::string text;
        for (const std::string& part : _texts)
            text += part;
        _text = std::make_shared<const std::string>(std::move(text));
    }
    _families = std::move(families);
    _last = std::move(now);
    return _text;
}

int64_t processStartSeconds()
{
    return AppState::startTime();
}

std::shared_ptr<const std::string> metricsReply()
{
    static std::mutex lock;
    static MetricsTexts texts;
    RigFigures now = readRig();
    std::lock_guard<std::mutex> guard(lock);
    return texts.update(std::move(now), processStartSeconds());
}
