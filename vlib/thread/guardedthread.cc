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

GuardedThread::~GuardedThread()
{
    if (!isCurrent()) {
        stop();
        return;
    }
    // Destroyed by its own body: the thread goes on alone, and whoever waits for it finds no owner. The
    // thread stays in the state for a call already under way to join; with none, the state lets it go.
    std::lock_guard lock(s_->mutex);
    ask(*s_); // a body queued after a self-stop would run for an owner that is gone
    s_->orphaned = true;
}

GuardedThread::State::~State()
{
    if (thread.joinable())
        thread.detach(); // the orphaned thread itself dropped the last reference: nobody is left to join it
}

bool GuardedThread::onThread(const State& s)
{
    return s.id.load() == std::this_thread::get_id();
}

bool GuardedThread::start(const char* name, std::function<void()> body, std::function<void()> onFailure)
{
    std::shared_ptr<State> s = s_;
    std::unique_lock lock(s->mutex);
    Body started{name, std::move(body), std::move(onFailure)};
    if (onThread(*s)) {
        // The thread cannot wait for itself: the new body follows on it, unless it is being ended from
        // elsewhere.
        if (!s->stopRequested || s->askedElsewhere || s->joining || s->next)
            return false;
        s->next = std::move(started);
        return true;
    }
    awaitJoin(*s, lock);
    if (s->next || (s->running && !s->stopRequested))
        return false;
    reap(*s, lock);
    if (s->orphaned)
        return false;
    spend(*s);
    s->running = true;
    try {
        s->thread =
            std::thread([s, started = std::move(started)]() mutable { runBodies(*s, std::move(started)); });
        s->id = s->thread.get_id();
        return true;
    } catch (const std::system_error& e) {
        logError("Thread {} could not be started: {}", name, e.what());
        s->running = false;
        return false;
    }
}

void GuardedThread::runBodies(State& s, Body body)
{
    s.id = std::this_thread::get_id();
    for (;;) {
        pthread_setname_np(pthread_self(), body.name);
        if (!guarded(body.name, "ended", body.run) && body.onFailure)
            guarded(body.name, "could not clean up", body.onFailure);
        std::optional<Body> next;
        {
            std::lock_guard lock(s.mutex);
            next.swap(s.next);
            if (!next) {
                s.running = false;
                return;
            }
            s.stopRequested = false;
        }
        body = std::move(*next); // the old body's captures go without the lock held
    }
}

void GuardedThread::join()
{
    std::shared_ptr<State> s = s_;
    std::unique_lock lock(s->mutex);
    if (onThread(*s))
        return;
    awaitJoin(*s, lock);
    s->next.reset();
    reap(*s, lock);
}

void GuardedThread::awaitJoin(State& s, std::unique_lock<std::mutex>& lock)
{
    s.changed.wait(lock, [&s] { return !s.joining; });
}

void GuardedThread::reap(State& s, std::unique_lock<std::mutex>& lock)
{
    if (!s.thread.joinable())
        return;
    // The id stays until the join has ended, so the thread still knows itself; starts and other joins wait.
    std::thread ending = std::move(s.thread);
    s.joining = true;
    lock.unlock();
    ending.join();
    lock.lock();
    s.joining = false;
    s.id = std::thread::id();
    s.changed.notify_all();
}

void GuardedThread::ask(State& s)
{
    s.stopRequested = true;
    if (!onThread(s))
        s.askedElsewhere = true;
    s.next.reset();
    s.changed.notify_all();
}

void GuardedThread::spend(State& s)
{
    s.stopRequested = false;
    s.askedElsewhere = false;
}

void GuardedThread::requestStop()
{
    std::shared_ptr<State> s = s_; // the body may destroy the owner while this waits for the lock
    std::lock_guard lock(s->mutex);
    ask(*s);
}

void GuardedThread::stop()
{
    std::shared_ptr<State> s = s_;
    std::unique_lock lock(s->mutex);
    ask(*s); // at once: a join under way elsewhere may wait for a body that only a stop ends
    if (onThread(*s))
        return;
    awaitJoin(*s, lock);
    ask(*s); // a start after that join cleared the request: this stop is for whatever thread there is now
    reap(*s, lock);
    spend(*s);
}

bool GuardedThread::nap(int ms)
{
    std::shared_ptr<State> s = s_;
    std::unique_lock lock(s->mutex);
    return s->changed.wait_for(lock, std::chrono::milliseconds(ms), [&s] { return s->stopRequested.load(); });
}
