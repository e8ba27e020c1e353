#include "vlib/thread/guardedthread.h"

#include <pthread.h>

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
    running_ = true;
    auto top = [this, name, body = std::move(body), onFailure = std::move(onFailure)] {
        pthread_setname_np(pthread_self(), name);
        if (!guarded(name, "ended", body) && onFailure)
            guarded(name, "could not clean up", onFailure);
        running_ = false;
    };
    try {
        thread_ = std::thread(std::move(top));
        return true;
    } catch (const std::system_error& e) {
        logError("Thread {} could not be started: {}", name, e.what());
        running_ = false;
        return false;
    }
}

void GuardedThread::join()
{
    std::lock_guard lock(mutex_);
    if (!thread_.joinable())
        return;
    if (thread_.get_id() == std::this_thread::get_id())
        thread_.detach();
    else
        thread_.join();
}

bool GuardedThread::exists()
{
    std::lock_guard lock(mutex_);
    return thread_.joinable();
}

bool GuardedThread::isCurrent()
{
    std::lock_guard lock(mutex_);
    return thread_.get_id() == std::this_thread::get_id();
}
