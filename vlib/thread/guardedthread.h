// GuardedThread: one owned thread whose body may throw and whose creation may fail, neither ending the
// process, which its owner can ask to stop and start again after it failed.
#pragma once

#include <atomic>
#include <condition_variable>
#include <functional>
#include <mutex>
#include <optional>
#include <thread>

// Starts, stops and joins may come from any thread, the thread itself included, and may overlap: a stop or
// join from another thread returns only once the body has ended, whoever asked first.
class GuardedThread
{
public:
    GuardedThread() = default;
    GuardedThread(const GuardedThread&) = delete;
    GuardedThread& operator=(const GuardedThread&) = delete;
    // Asks the thread to end and waits for its body. On the thread itself it cannot wait: it lets the
    // thread go on alone, and nothing of this object is touched once the body has returned.
    ~GuardedThread();

    // Starts body on a new thread named name (at most 15 characters) with no stop requested, unless one
    // runs; a thread asked to stop, or one that ended on its own, is joined first, and a stop or join under
    // way is waited for. On the thread itself, after its own stop, body follows on the same thread once the
    // present body has returned (a later stop or join cancels it). An exception leaving body is logged with
    // the name, then onFailure runs on that thread to let go of what the body held. False when a thread
    // runs or none could be created (logged).
    bool start(const char* name, std::function<void()> body, std::function<void()> onFailure = {});
    // Waits for the thread to end (its owner has asked it to) without holding any lock meanwhile, so the
    // thread may still call this object, and cancels a start the thread made after its own stop. On the
    // thread itself it returns at once: the next stop, join or start from another thread waits instead.
    void join();
    // Asks the thread to end: stopRequested turns true, a nap under way returns at once, and a start the
    // thread made after its own stop is cancelled.
    void requestStop();
    // requestStop, then join; once no thread runs the request is spent. On the thread itself only asks.
    void stop();
    // A stop was requested since the thread (or its present body) started.
    bool stopRequested() const { return stopRequested_.load(); }
    // Waits up to ms for a stop request; true when one was made.
    bool nap(int ms);
    // From start until the last body has ended (or failed).
    bool running() const { return running_.load(); }
    // A thread was started and not joined yet.
    bool exists() const { return id_.load() != std::thread::id(); }
    // The caller runs on this thread.
    bool isCurrent() const { return id_.load() == std::this_thread::get_id(); }

private:
    struct Body
    {
        const char* name;
        std::function<void()> run;
        std::function<void()> onFailure;
    };

    // Runs body, then each body started from the thread itself after its stop; on the new thread.
    void runBodies(Body body);
    // Sets the stop request and drops a pending body; mutex_ held.
    void ask();
    // Joins the thread, if any, with mutex_ (held by lock) let go meanwhile; no join is under way.
    void reap(std::unique_lock<std::mutex>& lock);

    std::mutex mutex_;                // everything below, the atomics written under it
    std::condition_variable changed_; // a stop request, or a join's end
    std::thread thread_;
    std::optional<Body> next_; // started from the thread itself after its stop
    bool joining_ = false;     // a stop, join or start waits for thread_, moved out, without the lock
    std::atomic<bool> running_{false};
    std::atomic<std::thread::id> id_{}; // the thread's until it is joined; it sets it itself before its body
    std::atomic<bool> stopRequested_{false};
};
