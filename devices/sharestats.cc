#include "devices/sharestats.h"

#include <algorithm>

namespace {

// The seconds a rate over a window of span seconds is divided by.
double rateSpan(uint32_t span, uint32_t mined)
{
    return double(std::clamp(mined, LEAST_RATE_SPAN_SECONDS, span));
}

} // namespace

ShareStats updateShareStats(std::mutex& lock, std::deque<ShareSample>& history, uint32_t now, uint32_t mined)
{
    for (;;) {
        std::lock_guard<std::mutex> guard(lock);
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
    st.wu5 = count5 / 5;
    st.wu15 = count15 / 15;
    st.rate1 = sum1 / rateSpan(60, mined);
    st.rate5 = sum5 / rateSpan(300, mined);
    st.rate15 = sum15 / rateSpan(SHARE_WINDOW_SECONDS, mined);
    return st;
}
