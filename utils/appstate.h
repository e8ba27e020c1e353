// AppState: the process-wide state of the application (name, status text and start time, the two
// flags that end it), readable from every layer without a link to the application.
#pragma once

#include <atomic>
#include <cstdint>
#include <mutex>

#include "vlib/astring.h"

// The application's status text and the wall-clock second the process started.
struct AppStatus
{
    AString text;
    int64_t startTime = 0;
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

    // A copy of the status; the text is replaced during start-up while API threads read it.
    static AppStatus status();
    // Replaces the status text; the start time stays.
    static void setStatus(const AString& text);

private:
    static std::mutex& lock();
    static AString& name();
    static AppStatus& current();
};
