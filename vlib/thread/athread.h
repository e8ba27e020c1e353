// AThread: base class of a worker thread that calls loopOnce at a fixed interval until stopped.
#pragma once

#include "vlib/astring.h"

#include <atomic>
#include <thread>

// Switches on the debug lines of AThread; off unless a developer turns it on.
extern std::atomic<bool> athreadDiagnostics;

class AThread
{
public:
    AThread() : AThread("AThread") {}
    explicit AThread(const AString& name, int intervalMs = 100) : name_(name), interval_(intervalMs) {}
    // Asks the thread to stop and joins it. A derived class whose loopOnce uses its own members
    // must stop and join in its own destructor (see join()).
    virtual ~AThread();

    // Starts the thread unless it runs; a thread from an earlier start is joined first.
    virtual void start();
    // Asks the thread to end after its current step and pause; does not wait.
    virtual void stop();
    // One step; the base version does nothing.
    virtual void loopOnce();
    // The thread body: steps with the interval's pause (none when it is 0 or less) until stopped.
    virtual void run();

    bool isRunning() const { return running_; }
    const AString& name() const { return name_; }

protected:
    // Stops the thread and waits until it has ended.
    void join();

    AString name_;
    int interval_;

private:
    std::jthread thread_;
    int threadNumber_ = 0;
    std::atomic<bool> running_{false};
    std::atomic<bool> stopRequested_{false};
};
