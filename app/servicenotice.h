// ServiceNotice: what the service manager learns of the miner through sd_notify: that it is ready, a
// status line of what the pools credit (serviceStatus), the main loop's keep-alive for the watchdog, and
// its stop. Silent without NOTIFY_SOCKET.
#pragma once

#include <cstdint>
#include <functional>

#include "vlib/astring.h"
#include "watching/rigfigures.h"

class ServiceNotice
{
public:
    // A changed status line goes out at most this often.
    static constexpr int64_t statusPeriodMs = 5000;

    // Sends one notification (sd_notify's text); the program's sends to NOTIFY_SOCKET, a test's records.
    using Send = std::function<void(const AString& text)>;

    // Listens when NOTIFY_SOCKET is set; keeps the watchdog when sd_watchdog_enabled says it is on for
    // this process (WATCHDOG_USEC, and WATCHDOG_PID when set).
    ServiceNotice();
    // For tests: sends through send, with the watchdog's interval (0: off).
    ServiceNotice(Send send, int64_t watchdogUsec);

    // "READY=1" with the status line: the miner answers commands on its channel from now on.
    void ready(const AString& status, int64_t nowMs);
    // From the main loop: "WATCHDOG=1" once a third of the watchdog's interval passed since the last;
    // once statusPeriodMs passed since the last status line sent, status() is asked for the line, which
    // goes out when it changed.
    void tick(const std::function<AString()>& status, int64_t nowMs);
    // "STOPPING=1": the shutdown begins.
    void stopping();
    // Whether anyone listens: without it the caller need not make a status line.
    bool listening() const { return bool(send); }

private:
    Send send;
    int64_t watchdogPeriodMs = 0; // 0: no watchdog
    int64_t lastKeepAliveMs = 0;
    int64_t lastStatusMs = 0;
    AString lastStatus;
};

// How long a board that began to mine may go without an accepted share and still count as mining.
inline constexpr int64_t provingGraceSeconds = 300;

// The line the service manager shows for the miner at now (the unix seconds of the figures' times):
// the boards mining of those found (a share accepted within the grace, or holding work since less than
// it), the pools they mine at, and the rate their accepted shares prove over 5 minutes, named as proven
// ("2 of 3 boards mining, KCN at pool.example:3333, 1.23Mh/s proven"). Without a proven rate it says
// why: no board holds work ("0 of 2 boards mining: no work from a pool"), shares found and none accepted
// ("..., none accepted for 4 min: pool rejects", or ": no answer from the pool" while no verdict says
// so), or no share found since the boards began to mine (": no result for 60 s").
AString serviceStatus(const RigFigures& rig, int64_t now);
