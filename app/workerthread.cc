#include "app/workerthread.h"

#include <chrono>

bool WorkerThread::start(std::function<void()> body)
{
    std::lock_guard lock(mutex);
    stopFlag = false;
    if (thread.joinable())
        return false;
    thread = std::thread(std::move(body));
    return true;
}

void WorkerThread::stop()
{
    std::thread ending;
    {
        std::lock_guard lock(mutex);
        stopFlag = true;
        ending.swap(thread);
    }
    wake.notify_all();
    if (ending.joinable() && ending.get_id() != std::this_thread::get_id())
        ending.join();
    else if (ending.joinable())
        ending.detach();
}

bool WorkerThread::exists()
{
    std::lock_guard lock(mutex);
    return thread.joinable();
}

bool WorkerThread::nap(int ms)
{
    std::unique_lock lock(mutex);
    return wake.wait_for(lock, std::chrono::milliseconds(ms), [this] { return stopFlag.load(); });
}
