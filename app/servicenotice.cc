#include "app/servicenotice.h"

#include <systemd/sd-daemon.h>

#include <cstdlib>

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
