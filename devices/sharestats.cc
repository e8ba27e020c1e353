/*
 * Tracks a board's mining statistics. noteWork records in MinedTime the spans in which the board
 * held work; minedSince clips those spans to a window, and minedSeconds, minedTotalMs and
 * miningSinceMs read them without changing them. updateShareStats trims the share history under
 * the caller's lock, counts sent shares and sums accepted hashes per window, then divides each sum
 * by the mined seconds the caller passes in.
 */
#include "devices/sharestats.h"

#include <algorithm>

namespace {

// The seconds a rate over a window of span seconds is divided by.
double rateSpan(uint32_t span, double mined)
{
    // Example: 20 s mined in the 60 s window divides by 60, and 400 s reported for the 300 s
    // window divides by 300. The lower bound never exceeds span here, because every window passed
    // in is at least 60 s.
    return std::clamp(mined, double(LEAST_RATE_SPAN_SECONDS), double(span));
}

} // namespace

void noteWork(MinedTime& t, int64_t nowMs, bool holding)
{
    // Raising nowMs to the last span's end means a clock that steps back cannot make a span run
    // backwards.
    if (!t.spans.empty())
        nowMs = std::max(nowMs, t.spans.back().to);
    if (t.holding)
        t.spans.back().to = nowMs;
    // closedMs grows only on the change from holding to not holding, so each span's length is
    // added once.
    if (holding && !t.holding)
        t.spans.push_back({nowMs, nowMs});
    else if (!holding && t.holding)
        t.closedMs += uint64_t(t.spans.back().to - t.spans.back().from);
    t.holding = holding;
    const int64_t windowStart = nowMs - int64_t(SHARE_WINDOW_SECONDS) * 1000;
    while (!t.spans.empty() && t.spans.front().to < windowStart) // never the running one: it ends now
        t.spans.pop_front();
}

namespace {

// The milliseconds the board held work from fromMs to nowMs.
int64_t minedSince(const MinedTime& t, int64_t fromMs, int64_t nowMs)
{
    int64_t ms = 0;
    for (size_t i = 0; i < t.spans.size(); ++i) {
        const bool running = t.holding && i + 1 == t.spans.size();
        const int64_t to = running ? std::max(nowMs, t.spans[i].to) : t.spans[i].to;
        // Example: span 10,000–70,000, fromMs 40,000, nowMs 100,000 gives 70,000 − 40,000 = 30,000
        // ms.
        ms += std::max<int64_t>(0, std::min(to, nowMs) - std::max(t.spans[i].from, fromMs));
    }
    return ms;
}

} // namespace

MinedSeconds minedSeconds(const MinedTime& t, int64_t nowMs)
{
    const auto within = [&](int64_t seconds) { return double(minedSince(t, nowMs - seconds * 1000, nowMs)) / 1000; };
    return {within(60), within(300), within(SHARE_WINDOW_SECONDS)};
}

uint64_t minedTotalMs(const MinedTime& t, int64_t nowMs)
{
    if (!t.holding)
        return t.closedMs;
    const MinedTime::Span& last = t.spans.back();
    return t.closedMs + uint64_t(std::max(nowMs, last.to) - last.from);
}

int64_t miningSinceMs(const MinedTime& t)
{
    return t.holding ? t.spans.back().from : -1;
}

double provenRate(double hashes, double seconds)
{
    return seconds > 0 ? hashes / seconds : 0;
}

ShareStats updateShareStats(std::mutex& lock, std::deque<ShareSample>& history, uint32_t now,
                            const MinedSeconds& mined)
{
    for (;;) {
        std::lock_guard<std::mutex> guard(lock);
        // An event stamped after now wraps to a huge unsigned age and is dropped here.
        if (history.empty() || now - history.front().time <= SHARE_WINDOW_SECONDS)
            break;
        history.pop_front();
    }

    // The walk holds the lock too: it is short, and an append from another thread could otherwise
    // move the list's storage under it.
    std::lock_guard<std::mutex> guard(lock);
    double count1 = 0, count5 = 0, count15 = 0, sum1 = 0, sum5 = 0, sum15 = 0;
    for (const ShareSample& s : history) {
        const uint32_t age = now - s.time;
        if (s.accepted) {
            sum15 += double(s.hashes);
            sum5 += age <= 300 ? double(s.hashes) : 0;
            sum1 += age <= 60 ? double(s.hashes) : 0;
        } else {
            count15 += 1;
            count5 += age <= 300 ? 1 : 0;
            count1 += age <= 60 ? 1 : 0;
        }
    }

    ShareStats st;
    st.wu1 = count1;
    // Dividing by the window's minutes turns counts into per-minute units: 10 sent shares in 5
    // minutes give 2.
    st.wu5 = count5 / 5;
    st.wu15 = count15 / 15;
    st.rate1 = provenRate(sum1, rateSpan(60, mined.in1));
    st.rate5 = provenRate(sum5, rateSpan(300, mined.in5));
    st.rate15 = provenRate(sum15, rateSpan(SHARE_WINDOW_SECONDS, mined.in15));
    return st;
}
