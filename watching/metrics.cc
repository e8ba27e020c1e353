#include "watching/metrics.h"

#include <prometheus/client_metric.h>
#include <prometheus/metric_family.h>
#include <prometheus/text_serializer.h>

#include <algorithm>
#include <array>
#include <mutex>
#include <set>
#include <sstream>
#include <string_view>
#include <utility>

#include "utils/appstate.h"
#include "version.h"

// What the kept exposition holds of a reading (MetricsTexts::Kept's parts).
namespace metricsdetail {

using Labels = std::vector<prometheus::ClientMetric::Label>;

// One series of a family: the board or pool it reads (its index in the reading's list; 0 for the rig),
// the result label it adds (the shares' families) or none, and its value.
struct Series
{
    size_t item = 0;
    const char* result = nullptr;
    double value = 0;
    // The result is one of shares()' texts, so its address names it.
    bool operator==(const Series&) const = default;
};

// Where a family's reader writes the series of one board, pool or the rig.
struct Out
{
    std::vector<Series>& series;
    size_t item;
    void operator()(double value, const char* result = nullptr) { series.push_back({item, result, value}); }
};

// Each item's labels, and whether it is the last of those with its labels in the list: one series per
// labels, the last reading of them (two boards that read one serial carry one count, which two series
// would add twice). Made anew only when a label of the list changes.
struct ListLabels
{
    std::vector<Labels> labels;
    std::vector<bool> last;

    // Whether the labels are the list's; makes them its labels when not.
    template <class T, size_t N>
    bool keep(const std::vector<T>& items, const std::array<const char*, N>& names,
              std::array<std::string_view, N> (*values)(const T&))
    {
        if (labels.size() == items.size() &&
            std::equal(items.begin(), items.end(), labels.begin(), [&](const T& item, const Labels& l) {
                const auto v = values(item);
                return std::equal(v.begin(), v.end(), l.begin(),
                                  [](std::string_view a, const prometheus::ClientMetric::Label& b) {
                                      return a == b.value;
                                  });
            }))
            return true;
        labels.assign(items.size(), {});
        last.assign(items.size(), false);
        std::set<Labels> seen;
        for (size_t i = items.size(); i-- > 0;) {
            const auto v = values(items[i]);
            for (size_t n = 0; n < N; ++n)
                labels[i].push_back({names[n], std::string(v[n])});
            last[i] = seen.insert(labels[i]).second;
        }
        return false;
    }
};

} // namespace metricsdetail

namespace {

using metricsdetail::Labels;
using metricsdetail::ListLabels;
using metricsdetail::Out;
using metricsdetail::Series;
using prometheus::ClientMetric;
using prometheus::MetricFamily;
using prometheus::MetricType;

// The three results of a share, each a series.
void shares(Out& out, const ShareCounts& counts)
{
    out(double(counts.accepted), "accepted");
    out(double(counts.rejected), "rejected");
    out(double(counts.dropped), "dropped");
}

// One family of the text: its reader of a board, of a pool or of the rig (one of the three), and labels
// every series of it carries.
struct Family
{
    const char* name;
    const char* help;
    MetricType type;
    void (*board)(const BoardFigures&, Out&) = nullptr;
    void (*pool)(const PoolFigures&, Out&) = nullptr;
    void (*rig)(const RigFigures&, int64_t startSeconds, Out&) = nullptr;
    Labels labels = {};
};

// The families in the order the text has always had (the counters, then the gauges), those without a
// series included.
const std::vector<Family>& families()
{
    using B = const BoardFigures&;
    using P = const PoolFigures&;
    using R = const RigFigures&;
    static const std::vector<Family> all = {
        {"veltra_board_shares_total", "Shares of the board by how they ended.", MetricType::Counter,
         [](B b, Out& o) { shares(o, b.shares); }},
        {"veltra_board_resets_total", "Resets the miner gave the board.", MetricType::Counter,
         [](B b, Out& o) { o(double(b.resets)); }},
        {"veltra_board_accepted_hashes_total",
         "Hashes the board's accepted shares stand for; its rate is the proven hash rate.",
         MetricType::Counter, [](B b, Out& o) { o(double(b.shares.acceptedHashes)); }},
        {"veltra_pool_shares_total", "Shares handed to the pool by how they ended.", MetricType::Counter,
         nullptr, [](P p, Out& o) { shares(o, p.shares); }},
        {"veltra_rig_shares_total", "Shares of all pools by how they ended.", MetricType::Counter, nullptr,
         nullptr, [](R r, int64_t, Out& o) { shares(o, r.shares); }},
        {"veltra_build_info",
         "Version and source revision of the miner; always 1.",
         MetricType::Gauge,
         nullptr,
         nullptr,
         [](R, int64_t, Out& o) { o(1); },
         {{"revision", VELTRA_BUILD_REVISION}, {"version", VELTRA_VERSION_TEXT}}},
        {"veltra_process_start_time_seconds", "Start time of the process since the unix epoch.",
         MetricType::Gauge, nullptr, nullptr, [](R, int64_t start, Out& o) { o(double(start)); }},
        {"veltra_board_hashrate_hashes_per_second", "Hash rate of the board, as /device gives it.",
         MetricType::Gauge, [](B b, Out& o) { o(b.hashrate); }},
        {"veltra_board_temperature_celsius", "Temperature of the board's first sensor.", MetricType::Gauge,
         [](B b, Out& o) { o(b.temperature); }},
        {"veltra_board_working", "1 when the board works for a pool, else 0.", MetricType::Gauge,
         [](B b, Out& o) { o(b.working ? 1 : 0); }},
        {"veltra_board_mining_start_timestamp_seconds",
         "Start of the board's mining without a break since the unix epoch; absent while it does not mine.",
         MetricType::Gauge,
         [](B b, Out& o) {
             if (b.miningSince != 0)
                 o(double(b.miningSince));
         }},
        {"veltra_pool_connected", "1 when the pool is connected, else 0.", MetricType::Gauge, nullptr,
         [](P p, Out& o) { o(p.connected ? 1 : 0); }},
        {"veltra_pool_mining", "1 when a board works for the pool, else 0.", MetricType::Gauge, nullptr,
         [](P p, Out& o) { o(p.mining ? 1 : 0); }},
        {"veltra_pool_difficulty", "Share difficulty the pool set.", MetricType::Gauge, nullptr,
         [](P p, Out& o) { o(p.difficulty); }},
        {"veltra_pool_last_job_timestamp_seconds", "Arrival of the pool's newest job since the unix epoch.",
         MetricType::Gauge, nullptr,
         [](P p, Out& o) {
             if (p.lastJobTime != 0)
                 o(double(p.lastJobTime));
         }},
        {"veltra_rig_hashrate_hashes_per_second", "Hash rate of all boards.", MetricType::Gauge, nullptr,
         nullptr, [](R r, int64_t, Out& o) { o(r.hashrate); }},
        {"veltra_rig_boards", "Boards open.", MetricType::Gauge, nullptr, nullptr,
         [](R r, int64_t, Out& o) { o(double(r.boards.size())); }},
    };
    return all;
}

// A board's labels' values in the order of their names (the text sorts a series' labels by name).
constexpr std::array<const char*, 2> boardNames{"algorithm", "serial"};
std::array<std::string_view, 2> boardValues(const BoardFigures& b)
{
    return {b.algorithm, b.serial};
}

constexpr std::array<const char*, 3> poolNames{"algorithm", "coin", "url"};
std::array<std::string_view, 3> poolValues(const PoolFigures& p)
{
    return {p.algorithm, p.coin, p.url};
}

// The family's series of the reading, in list order, the shares' results in their order.
void readSeries(const Family& f, const RigFigures& rig, int64_t startSeconds, const ListLabels& boards,
                const ListLabels& pools, std::vector<Series>& series)
{
    series.clear();
    for (size_t i = 0; f.board && i < rig.boards.size(); ++i) {
        Out out{series, i};
        if (boards.last[i])
            f.board(rig.boards[i], out);
    }
    for (size_t i = 0; f.pool && i < rig.pools.size(); ++i) {
        Out out{series, i};
        if (pools.last[i])
            f.pool(rig.pools[i], out);
    }
    Out out{series, 0};
    if (f.rig)
        f.rig(rig, startSeconds, out);
}

// The family's text; empty for a family without a series, which the text leaves out.
std::string familyText(const Family& f, const std::vector<Series>& series, const ListLabels& boards,
                       const ListLabels& pools)
{
    if (series.empty())
        return {};
    MetricFamily family{f.name, f.help, f.type, {}};
    for (const Series& s : series) {
        ClientMetric& m = family.metric.emplace_back();
        m.label = f.board ? boards.labels[s.item] : f.pool ? pools.labels[s.item] : f.labels;
        if (s.result)
            m.label.push_back({"result", s.result});
        std::sort(m.label.begin(), m.label.end());
        (f.type == MetricType::Counter ? m.counter.value : m.gauge.value) = s.value;
    }
    std::ostringstream out;
    prometheus::TextSerializer().Serialize(out, {family});
    return out.str();
}

} // namespace

std::string metricsText(const RigFigures& rig, int64_t startSeconds)
{
    return *MetricsTexts().update(rig, startSeconds);
}

struct MetricsTexts::Kept
{
    ListLabels boards, pools;
    std::vector<std::vector<Series>> series = std::vector<std::vector<Series>>(families().size());
    std::vector<std::string> texts = std::vector<std::string>(families().size());
    std::vector<Series> now; // the reading's series of one family
};

MetricsTexts::MetricsTexts() : _kept(std::make_unique<Kept>()) {}

MetricsTexts::~MetricsTexts() = default;

std::shared_ptr<const std::string> MetricsTexts::update(const RigFigures& rig, int64_t startSeconds)
{
    Kept& k = *_kept;
    const bool sameBoards = k.boards.keep(rig.boards, boardNames, boardValues);
    const bool samePools = k.pools.keep(rig.pools, poolNames, poolValues);
    bool changed = !_text;
    for (size_t i = 0; i < families().size(); ++i) {
        const Family& f = families()[i];
        readSeries(f, rig, startSeconds, k.boards, k.pools, k.now);
        const bool sameLabels = f.board ? sameBoards : f.pool ? samePools : true;
        if (_text && sameLabels && k.now == k.series[i])
            continue;
        k.texts[i] = familyText(f, k.now, k.boards, k.pools);
        k.series[i].swap(k.now);
        changed = true;
    }
    if (changed) {
        size_t size = 0;
        for (const std::string& part : k.texts)
            size += part.size();
        std::string text;
        text.reserve(size);
        for (const std::string& part : k.texts)
            text += part;
        _text = std::make_shared<const std::string>(std::move(text));
    }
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
    const RigFigures now = readRig();
    std::lock_guard<std::mutex> guard(lock);
    return texts.update(now, processStartSeconds());
}
