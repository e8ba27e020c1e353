// CloudManager: the "cloud-mgr" thread that registers this miner with the maker's control panel.
// Nothing in the program starts it; the class is complete for the day it is switched on.
#pragma once

#include <atomic>
#include <vector>

#include "vlib/astring.h"
#include "vlib/thread/guardedthread.h"

class CloudManager
{
public:
    // Waits after a failed registration: the first, doubling up to the last (seconds).
    static constexpr int firstRetrySec = 5;
    static constexpr int maxRetrySec = 300;
    static constexpr int napMs = 500;

    // Base addresses of the registration endpoint, primary first, each ending in "/".
    static std::vector<AString> endpoints;
    // The session text sent with each request; nothing sets it.
    static inline AString session;

    // Starts the thread; logs an error and changes nothing when it runs already.
    static void start();
    // Sets the stop flag, wakes the thread and joins it; harmless when none runs.
    static void stop();
    static bool isRunning() { return running; }
    static bool isRegistered() { return registered; }
    // The thread registers again.
    static void resetRegistration() { registered = false; }

    // The compact "miner.register" request.
    static AString buildRegisterRequest();
    // One attempt over the endpoints in order; true when one answered 200 and some body came.
    static bool registerMiner();
    // The configuration key "logcloud", read anew at each use.
    static bool logEnabled();
    // The wait in seconds after the given number of consecutive failures (at least one).
    static int retryDelaySec(int failures);

private:
    static void run();

    static inline std::atomic<bool> running{false};
    static inline std::atomic<bool> registered{false};
    static inline GuardedThread worker;
};

// 64 lower-case hex digits: SHA-256 of the machine id file's bytes followed by the product word, up to
// the first zero byte. Computed once per process from "/etc/machine-id" (a missing file reads as empty).
AString machineKey();
// The same key for the given machine id bytes, without the cache.
AString machineKeyFor(const AString& machineId);
