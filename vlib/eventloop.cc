#include "vlib/eventloop.h"

#include <pthread.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <deque>
#include <memory>
#include <mutex>
#include <thread>

namespace {

struct Loop {
    std::unique_ptr<std::thread> thread;
    std::atomic<bool> stopRequested{false};
    std::mutex pauseMutex;
    std::condition_variable pauseEnds;
    bool woken = false; // under pauseMutex
    std::mutex eventsMutex;
    std::deque<nlohmann::json> events;
    std::mutex runnablesMutex;
    std::deque<IEventLoopRunnable*> runnables;

    // The queues go with their members once the thread has ended.
    ~Loop() { stop(); }

    void stop()
    {
        {
            std::lock_guard lock(pauseMutex);
            stopRequested = true;
        }
        pauseEnds.notify_all();
        if (!thread)
            return;
        // The process may end from a runnable (the terminate handler exits on this thread).
        if (thread->get_id() == std::this_thread::get_id())
            thread->detach();
        else
            thread->join();
        thread.reset();
    }

    // One pass: the runnables run without any lock of the loop, so they may add runnables.
    void loopOnce()
    {
        std::deque<IEventLoopRunnable*> copy;
        {
            std::lock_guard lock(runnablesMutex);
            copy = runnables;
        }
        for (IEventLoopRunnable* r : copy)
            r->run();
    }

    // Ends the pause between passes early; a wake during a pass ends the next pause at once.
    void wake()
    {
        {
            std::lock_guard lock(pauseMutex);
            woken = true;
        }
        pauseEnds.notify_all();
    }

    // The period is the pass time plus 100 ms, not a fixed grid; a wake or a stop cuts the pause.
    void run()
    {
        pthread_setname_np(pthread_self(), "evloop");
        while (!stopRequested) {
            loopOnce();
            std::unique_lock lock(pauseMutex);
            pauseEnds.wait_for(lock, std::chrono::milliseconds(100), [this] { return woken || stopRequested; });
            woken = false;
        }
    }
};

Loop loop;

} // namespace

void EventLoop::add(IEventLoopRunnable* runnable)
{
    if (!runnable)
        return;
    std::lock_guard lock(loop.runnablesMutex);
    loop.runnables.push_back(runnable);
}

void EventLoop::start()
{
    // A second start would replace a running thread object, which ends the process.
    if (loop.thread)
        return;
    loop.thread = std::make_unique<std::thread>([] { loop.run(); });
}

void EventLoop::stop()
{
    loop.stop();
}

void EventLoop::wake()
{
    loop.wake();
}

void EventLoop::post(const nlohmann::json& event)
{
    std::lock_guard lock(loop.eventsMutex);
    loop.events.push_back(event);
}
