// AppState: the process-wide state of the application (name, status text and uptime, the two flags
// that end it), readable from every layer without a link to the application.
#pragma once

#include <atomic>
#include <cstdint>
#include <functional>
#include <mutex>

#include "vlib/astring.h"

// The application's status text and how long the process has run.
struct AppStatus
{
    AString text;
    int64_t uptime = 0; // seconds since the process started, on the monotonic clock
};

class AppState
{
public:
    // Set to end the main loop (key 'q', SIGINT/SIGTERM, "stop", "restart"); never cleared.
    static inline std::atomic<bool> quitRequested{false};
    // Set by "restart": the process ends with exit code 29 instead of 0; never cleared.
    static inline std::atomic<bool> restartRequested{false};

    // The application name, base of the IPC channel and single-instance keys; empty until set.
    static AString appName();
    static void setAppName(const AString& name);

    // A copy of the status, its uptime read now; the text is replaced during start-up while API threads
    // read it. A clock behind the start restarts the uptime from it.
    static AppStatus status();
    // The wall-clock second (unix time) the process started, taken once with the uptime's start; a
    // clock set later changes the uptime, not this.
    static int64_t startTime();
    // The second of the monotonic clock taken in the same step as startTime().
    static int64_t startMonotonic();
    // Replaces the status text; the start time stays.
    static void setStatus(const AString& text);
    // Replaces the clock the uptime counts on (monotonic seconds by default; tests step their own); the
    // uptime starts over from its reading.
    static void setClock(std::function<int64_t()> clock);

private:
    struct Current
    {
        AString text;
        std::function<int64_t()> clock;
        int64_t start = 0; // the process start, in seconds of clock
        int64_t wallStart = 0; // the process start, unix seconds
        int64_t monotonicStart = 0; // the process start, seconds of the monotonic clock
    };
    static std::mutex& lock();
    static AString& name();
    static Current& current();
};
