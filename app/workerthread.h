// WorkerThread: one background thread whose naps a stop request cuts short, joined when stopped.
#pragma once

#include <atomic>
#include <condition_variable>
#include <functional>
#include <mutex>

#include "vlib/thread/guardedthread.h"

class WorkerThread
{
public:
    WorkerThread() = default;
    WorkerThread(const WorkerThread&) = delete;
    WorkerThread& operator=(const WorkerThread&) = delete;
    ~WorkerThread() { stop(); }

    // Clears the stop flag and runs body on a new thread named name; false (and nothing started) while
    // one runs or when none can be created. A body that throws is logged and onFailure runs on its
    // thread; start() may start it again.
    bool start(const char* name, std::function<void()> body, std::function<void()> onFailure = {});
    // Sets the stop flag, wakes a nap and joins the thread; harmless when none runs.
    void stop();
    bool stopRequested() const { return stopFlag; }
    bool exists();
    // Sleeps up to ms, returning early on stop(); true when a stop was requested.
    bool nap(int ms);

private:
    std::atomic<bool> stopFlag{false};
    std::mutex mutex; // guards the nap's wake-up
    std::condition_variable wake;
    GuardedThread thread;
};
