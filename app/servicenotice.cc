/*
 * Tells the service manager the miner's state through a Send function. The default constructor
 * binds Send to sd_notify only when NOTIFY_SOCKET is set, so every call is a no-op without it.
 * ready() starts the clocks that tick() measures from, and tick() keeps the watchdog on its own
 * cadence. serviceStatus() builds the status line from the rig's figures.
 */
#include "app/servicenotice.h"

#include <systemd/sd-daemon.h>

#include <fmt/format.h>

#include <algorithm>
#include <cstdlib>

#include "utils/format.h"

ServiceNotice::ServiceNotice()
{
    if (!std::getenv("NOTIFY_SOCKET"))
        return;
    send = [](const AString& text) { sd_notify(0, text.c_str()); };
    uint64_t usec = 0;
    if (sd_watchdog_enabled(0, &usec) > 0)
        watchdogPeriodMs = int64_t(usec / 3000);
}

ServiceNotice::ServiceNotice(Send sendTo, int64_t watchdogUsec)
    : send(std::move(sendTo)), watchdogPeriodMs(watchdogUsec / 3000)
{
}

void ServiceNotice::ready(const AString& status, int64_t nowMs)
{
    if (!send)
        return;
    send("READY=1\nSTATUS=" + status);
    lastStatus = status;
    lastStatusMs = nowMs;
    lastKeepAliveMs = nowMs;
}

void ServiceNotice::tick(const std::function<AString()>& status, int64_t nowMs)
{
    if (!send)
        return;
    if (watchdogPeriodMs > 0 && nowMs - lastKeepAliveMs >= watchdogPeriodMs) {
        send("WATCHDOG=1");
        lastKeepAliveMs = nowMs;
    }
    if (nowMs - lastStatusMs < statusPeriodMs)
        return;
    // The line is made once per period at most: an unchanged one waits the next period to be looked at.
    lastStatusMs = nowMs;
    if (AString now = status(); now != lastStatus) {
        send("STATUS=" + now);
        lastStatus = std::move(now);
    }
}

void ServiceNotice::stopping()
{
    if (send)
        send("STOPPING=1");
}

namespace {

// A span for the status line: seconds under two minutes, whole minutes from there on.
AString spanText(int64_t seconds)
{
    seconds = std::max<int64_t>(seconds, 0);
    // 119 gives "119 s" and 150 gives "2 min".
    return seconds < 120 ? fmt::format("{} s", seconds) : fmt::format("{} min", seconds / 60);
}

// Why the boards prove no rate, as the end of the status line.
AString noProofText(const RigFigures& rig, int64_t now)
{
    int64_t since = 0, found = 0, accepted = 0, rejected = 0;
    for (const BoardFigures& b : rig.boards) {
        if (b.miningSince != 0)
            since = since == 0 ? b.miningSince : std::min(since, b.miningSince);
        found = std::max(found, b.lastFound);
        accepted = std::max(accepted, b.lastAccepted);
        rejected = std::max(rejected, b.lastRejected);
    }
    if (since == 0)
        return ": no work from a pool";
    // Acceptance is counted from the later of the start and the last accepted share. With since
    // 1000, found 1200, accepted 0, rejected 1300 and now 1500, the end is ", none accepted for 8
    // min: pool rejects".
    const int64_t noneAccepted = std::max(since, accepted);
    if (found >= noneAccepted)
        return fmt::format(", none accepted for {}: {}", spanText(now - noneAccepted),
                           rejected >= noneAccepted ? "pool rejects" : "no answer from the pool");
    // Nothing was found after that point, so the wait counts from the later of the start and the
    // last find.
    return fmt::format(": no result for {}", spanText(now - std::max(since, found)));
}

} // namespace

AString serviceStatus(const RigFigures& rig, int64_t now)
{
    double proven = 0;
    for (const BoardFigures& b : rig.boards)
        proven += b.proven5;
    const auto mining = std::count_if(rig.boards.begin(), rig.boards.end(), [&](const BoardFigures& b) {
        return (b.lastAccepted != 0 && now - b.lastAccepted <= provingGraceSeconds) ||
               (b.miningSince != 0 && now - b.miningSince < provingGraceSeconds);
    });
    AString line = fmt::format("{} of {} boards mining", mining, rig.boards.size());
    for (const PoolFigures& pool : rig.pools)
        if (pool.mining)
            line += fmt::format(", {} at {}", printableText(pool.coin, 16), printableText(pool.url, 64));
    // A positive sum of the boards' five-minute proven rates ends the line; otherwise noProofText
    // gives the reason none is proven.
    return proven > 0 ? line + ", " + formatHashrate(proven) + " proven" : line + noProofText(rig, now);
}
