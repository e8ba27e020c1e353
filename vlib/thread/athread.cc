/*
 * Runs the virtual run on a std::jthread. The default run calls loopOnce, sleeps interval_
 * milliseconds and repeats until stop or join sets stopRequested_. An exception leaving run is
 * logged and ends only that thread, which then clears running_.
 */
#include "vlib/thread/athread.h"

#include "vlib/logging.h"

#include <chrono>

std::atomic<bool> athreadDiagnostics{false};

AThread::~AThread()
{
    join();
}

void AThread::join()
{
    // Set before joining, or a default run would loop forever and the join would never return.
    stopRequested_ = true;
    if (thread_.joinable())
        thread_.join();
}

void AThread::start()
{
    if (running_) {
        if (athreadDiagnostics)
            logDebug("An attempt to start running thread detected. Current thread: ({}) {}", threadNumber_, name_);
        return;
    }
    if (athreadDiagnostics)
        logDebug("Starting {} thread", name_);
    stopRequested_ = false;
    // Running from here on, so that a stop right after start is not lost before run begins.
    running_ = true;
    // Move-assigning over an earlier jthread that is still joinable joins it first, so its handle
    // is never dropped unjoined.
    thread_ = std::jthread([this] {
        try {
            run();
        } catch (...) {
            if (athreadDiagnostics)
                logDebug("({}) {} exception raised. terminating thread", threadNumber_, name_);
            logWarning("{} terminated", name_);
        }
        running_ = false;
    });
}

void AThread::stop()
{
    if (!running_) {
        if (athreadDiagnostics)
            logDebug("An attempt to stop non-running thread {} detected", name_);
        return;
    }
    if (athreadDiagnostics)
        logDebug("Stopping thread ({}) {}", threadNumber_, name_);
    stopRequested_ = true;
}

void AThread::loopOnce()
{
    if (athreadDiagnostics)
        logDebug("Empty loopOnce() called on ({}) {}", threadNumber_, name_);
}

void AThread::run()
{
    running_ = true;
    while (!stopRequested_) {
        loopOnce();
        if (interval_ >= 1)
            std::this_thread::sleep_for(std::chrono::milliseconds(interval_));
    }
    running_ = false;
    if (athreadDiagnostics)
        logDebug("({}) {} thread finished", threadNumber_, name_);
}
