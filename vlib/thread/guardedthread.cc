#include "vlib/thread/guardedthread.h"

#include <pthread.h>

#include <chrono>
#include <exception>
#include <system_error>

#include "vlib/logging.h"

namespace {

// The text of the exception being handled.
const char* currentWhat()
{
    try {
        throw;
    } catch (const std::exception& e) {
        return e.what();
    } catch (...) {
        return "unknown exception";
    }
}

// Runs step; an exception leaving it is logged as what went wrong on the thread called name. False then.
bool guarded(const char* name, const char* what, const std::function<void()>& step)
{
    try {
        step();
        return true;
    } catch (...) {
        logError("Thread {} {}: {}", name, what, currentWhat());
        return false;
    }
}

} // namespace

bool GuardedThread::start(const char* name, std::function<void()> body, std::function<void()> onFailure)
{
    std::lock_guard lock(mutex_);
    if (running_)
        return false;
    if (thread_.joinable()) // a thread that failed has ended on its own
        thread_.join();
    stopRequested_ = false;
    running_ = true;
    auto top = [this, name, body = std::move(body), onFailure = std::move(onFailure)] {
        id_ = std::this_thread::get_id();
        pthread_setname_np(pthread_self(), name);
        if (!guarded(name, "ended", body) && onFailure)
            guarded(name, "could not clean up", onFailure);
        running_ = false;
    };
    try {
        thread_ = std::thread(std::move(top));
        id_ = thread_.get_id();
        return true;
    } catch (const std::system_error& e) {
        logError("Thread {} could not be started: {}", name, e.what());
        running_ = false;
        return false;
    }
}

void GuardedThread::join()
{
    std::thread ending;
    {
        // Only the hand-over is locked: the thread may call isCurrent or exists while it is waited for.
        std::lock_guard lock(mutex_);
        ending.swap(thread_);
    }
    if (!ending.joinable())
        return;
    if (ending.get_id() == std::this_thread::get_id())
        ending.detach();
    else
        ending.join();
    id_ = std::thread::id();
}

bool GuardedThread::exists() const
{
    return id_.load() != std::thread::id();
}

bool GuardedThread::isCurrent() const
{
    return id_.load() == std::this_thread::get_id();
}

void GuardedThread::requestStop()
{
    {
        std::lock_guard lock(napMutex_);
        stopRequested_ = true;
    }
    wake_.notify_all();
}

void GuardedThread::stop()
{
    requestStop();
    join();
    if (!running_) // a thread that stops itself is still on its way out and needs the request
        stopRequested_ = false;
}

bool GuardedThread::nap(int ms)
{
    std::unique_lock lock(napMutex_);
    return wake_.wait_for(lock, std::chrono::milliseconds(ms), [this] { return stopRequested_.load(); });
}
