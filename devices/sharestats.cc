#include "devices/sharestats.h"

ShareStats updateShareStats(std::mutex& lock, std::deque<ShareSample>& history, uint32_t now,
                            double hashesPerDifficulty)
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
        uint32_t age = now - s.time;
        if (age <= 60) {
            count1 += 1;
            sum1 += s.difficulty;
        }
        if (age <= 300) {
            count5 += 1;
            sum5 += s.difficulty;
        }
        count15 += 1;
        sum15 += s.difficulty;
    }

    ShareStats st;
    st.wu1 = count1;
    st.wu5 = count5 / 5;
    st.wu15 = count15 / 15;
    st.rate1 = sum1 * hashesPerDifficulty / 60;
    st.rate5 = sum5 * hashesPerDifficulty / 300;
    st.rate15 = sum15 * hashesPerDifficulty / 900;
    return st;
}
