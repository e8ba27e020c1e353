// EventLoop: the one periodic worker, a thread "evloop" that runs every registered runnable once per
// pass and pauses 100 ms between passes (less when woken).
#pragma once

#include <nlohmann/json.hpp>

class IEventLoopRunnable
{
public:
    virtual ~IEventLoopRunnable() = default;
    // One tick; runs on the "evloop" thread. The loop never owns or deletes a runnable, which must
    // outlive the loop's thread.
    virtual void run() = 0;
};

// All operations act on the one process-wide loop.
class EventLoop
{
public:
    // Appends the runnable (a null pointer is ignored); added twice, it runs twice per pass.
    static void add(IEventLoopRunnable* runnable);
    // Starts the thread; does nothing while one exists. A loop once stopped stays stopped: its new thread ends before a first pass.
    static void start();
    // Asks the thread to end and returns once it has finished its current pass; no runnable runs
    // after this returns. Harmless without a thread and when repeated.
    static void stop();
    // Starts the next pass now instead of after the rest of the 100 ms pause (new work for the boards
    // should not wait a period); harmless without a thread.
    static void wake();
    // Keeps a copy of the event; nothing reads the events.
    static void post(const nlohmann::json& event);
};
