// GuardedThread: one owned thread whose body may throw and whose creation may fail, neither ending the
// process, which its owner can ask to stop and start again after it failed.
#pragma once

#include <atomic>
#include <condition_variable>
#include <functional>
#include <mutex>
#include <thread>

class GuardedThread
{
public:
    GuardedThread() = default;
    GuardedThread(const GuardedThread&) = delete;
    GuardedThread& operator=(const GuardedThread&) = delete;
    // Asks the thread to end and waits for it.
    ~GuardedThread() { stop(); }

    // Starts body on a new thread named name (at most 15 characters) unless one runs, with no stop
    // requested; a thread that ended on its own is joined first. An exception leaving body is logged
    // with the name, then onFailure runs on that thread to let go of what the body held. False when a
    // thread runs or none could be created (logged).
    bool start(const char* name, std::function<void()> body, std::function<void()> onFailure = {});
    // Waits for the thread to end (its owner has asked it to) without holding any lock meanwhile, so
    // the thread may still call this object; called on the thread itself, lets it go. One owner joins.
    void join();
    // Asks the thread to end: stopRequested turns true and a nap under way returns at once.
    void requestStop();
    // requestStop, then join; once no thread runs the request is spent.
    void stop();
    // A stop was requested since the thread started.
    bool stopRequested() const { return stopRequested_.load(); }
    // Waits up to ms for a stop request; true when one was made.
    bool nap(int ms);
    // From start until the body has ended (or failed).
    bool running() const { return running_.load(); }
    // A thread was started and not joined yet.
    bool exists() const;
    // The caller runs on this thread.
    bool isCurrent() const;

private:
    std::mutex mutex_; // the thread object: start and join, one at a time
    std::thread thread_;
    std::atomic<bool> running_{false};
    std::atomic<std::thread::id>
        id_{}; // the thread's until it is joined; it sets it itself before its body too
    // A stop request against a nap's wait.
    std::mutex napMutex_;
    std::condition_variable wake_;
    std::atomic<bool> stopRequested_{false};
};
