/*
 * Start clears and stop sets a stop flag under the mutex that nap waits on, so stop ends any nap
 * at once and then joins the thread.
 */
#include "app/workerthread.h"

#include <chrono>

bool WorkerThread::start(const char* name, std::function<void()> body, std::function<void()> onFailure)
{
    {
        std::lock_guard lock(mutex);
        stopFlag = false;
    }
    return thread.start(name, std::move(body), std::move(onFailure));
}

void WorkerThread::stop()
{
    {
        std::lock_guard lock(mutex);
        // Setting it under the lock keeps a nap from missing the wake-up.
        stopFlag = true;
    }
    wake.notify_all();
    thread.join();
}

bool WorkerThread::exists()
{
    return thread.exists();
}

bool WorkerThread::nap(int ms)
{
    std::unique_lock lock(mutex);
    return wake.wait_for(lock, std::chrono::milliseconds(ms), [this] { return stopFlag.load(); });
}
