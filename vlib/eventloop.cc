#include "vlib/eventloop.h"

#include <pthread.h>

#include <atomic>
#include <chrono>
#include <deque>
#include <memory>
#include <mutex>
#include <thread>

namespace {

struct Loop {
    std::unique_ptr<std::thread> thread;
    std::atomic<bool> stopRequested{false};
    std::mutex eventsMutex;
    std::deque<nlohmann::json> events;
    std::mutex runnablesMutex;
    std::deque<IEventLoopRunnable*> runnables;

    // The queues go with their members once the thread has ended.
    ~Loop() { stop(); }

    void stop()
    {
        stopRequested = true;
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

    // The period is the pass time plus 100 ms, not a fixed grid.
    void run()
    {
        pthread_setname_np(pthread_self(), "evloop");
        while (!stopRequested) {
            loopOnce();
            std::this_thread::sleep_for(std::chrono::milliseconds(100));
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

void EventLoop::post(const nlohmann::json& event)
{
    std::lock_guard lock(loop.eventsMutex);
    loop.events.push_back(event);
}
