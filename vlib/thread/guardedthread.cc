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

// The GuardedThread whose thread this is; cleared when the body destroys it.
thread_local GuardedThread* ownerHere = nullptr;

} // namespace

GuardedThread::~GuardedThread()
{
    if (!isCurrent()) {
        stop();
        return;
    }
    ownerHere = nullptr; // the body returns into a thread that no longer has an owner
    std::lock_guard lock(mutex_);
    if (thread_.joinable())
        thread_.detach();
}

bool GuardedThread::start(const char* name, std::function<void()> body, std::function<void()> onFailure)
{
    std::unique_lock lock(mutex_);
    Body started{name, std::move(body), std::move(onFailure)};
    if (isCurrent()) {
        // The thread cannot wait for itself: the new body follows on it, unless its owner is ending it.
        if (!stopRequested_ || joining_ || next_)
            return false;
        next_ = std::move(started);
        return true;
    }
    changed_.wait(lock, [this] { return !joining_; });
    if (next_ || (running_ && !stopRequested_))
        return false;
    reap(lock);
    stopRequested_ = false;
    running_ = true;
    try {
        thread_ =
            std::thread([this, started = std::move(started)]() mutable { runBodies(std::move(started)); });
        id_ = thread_.get_id();
        return true;
    } catch (const std::system_error& e) {
        logError("Thread {} could not be started: {}", name, e.what());
        running_ = false;
        return false;
    }
}

void GuardedThread::runBodies(Body body)
{
    id_ = std::this_thread::get_id();
    ownerHere = this;
    for (;;) {
        pthread_setname_np(pthread_self(), body.name);
        if (!guarded(body.name, "ended", body.run) && body.onFailure)
            guarded(body.name, "could not clean up", body.onFailure);
        if (ownerHere != this) // the body destroyed this object
            return;
        std::optional<Body> next;
        {
            std::lock_guard lock(mutex_);
            next.swap(next_);
            if (!next) {
                running_ = false;
                return;
            }
            stopRequested_ = false;
        }
        body = std::move(*next); // the old body's captures go without the lock held
    }
}

void GuardedThread::join()
{
    std::unique_lock lock(mutex_);
    if (isCurrent())
        return;
    changed_.wait(lock, [this] { return !joining_; });
    next_.reset();
    reap(lock);
}

void GuardedThread::reap(std::unique_lock<std::mutex>& lock)
{
    if (!thread_.joinable())
        return;
    // The id stays until the join has ended, so the thread still knows itself; starts and other joins wait.
    std::thread ending = std::move(thread_);
    joining_ = true;
    lock.unlock();
    ending.join();
    lock.lock();
    joining_ = false;
    id_ = std::thread::id();
    changed_.notify_all();
}

void GuardedThread::ask()
{
    stopRequested_ = true;
    next_.reset();
    changed_.notify_all();
}

void GuardedThread::requestStop()
{
    std::lock_guard lock(mutex_);
    ask();
}

void GuardedThread::stop()
{
    std::unique_lock lock(mutex_);
    if (isCurrent()) {
        ask();
        return;
    }
    // After a join under way, this stop is for whatever thread there is then.
    changed_.wait(lock, [this] { return !joining_; });
    ask();
    reap(lock);
    stopRequested_ = false;
}

bool GuardedThread::nap(int ms)
{
    std::unique_lock lock(mutex_);
    return changed_.wait_for(lock, std::chrono::milliseconds(ms), [this] { return stopRequested_.load(); });
}
