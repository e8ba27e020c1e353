// WorkerThread: one background thread whose naps a stop request cuts short, joined when stopped.
#pragma once

#include <atomic>
#include <condition_variable>
#include <functional>
#include <mutex>
#include <thread>

class WorkerThread
{
public:
    WorkerThread() = default;
    WorkerThread(const WorkerThread&) = delete;
    WorkerThread& operator=(const WorkerThread&) = delete;
    ~WorkerThread() { stop(); }

    // Clears the stop flag and runs body on a new thread; false (and nothing started) while one exists.
    bool start(std::function<void()> body);
    // Sets the stop flag, wakes a nap and joins the thread; harmless when none runs.
    void stop();
    bool stopRequested() const { return stopFlag; }
    bool exists();
    // Sleeps up to ms, returning early on stop(); true when a stop was requested.
    bool nap(int ms);

private:
    std::atomic<bool> stopFlag{false};
    std::mutex mutex; // guards thread and the nap's wake-up
    std::condition_variable wake;
    std::thread thread;
};
