// GuardedThread: one owned thread whose body may throw and whose creation may fail, neither ending the
// process, which its owner can ask to stop and start again after it failed.
#pragma once

#include <atomic>
#include <condition_variable>
#include <functional>
#include <memory>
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
    // thread go on alone, and a stop, join or start another thread has under way returns once the body has
    // ended (the start refused), without touching the object again.
    ~GuardedThread();

    // Starts body on a new thread named name (at most 15 characters) with no stop requested, unless one
    // runs; a thread asked to stop, or one that ended on its own, is joined first, and a stop or join under
    // way is waited for. On the thread itself, after its own stop, body follows on the same thread once the
    // present body has returned (a later stop or join cancels it); after a stop asked from another thread it
    // is refused. An exception leaving body is logged with the name, then onFailure runs on that thread to
    // let go of what the body held. False when a thread runs or none could be created (logged).
    bool start(const char* name, std::function<void()> body, std::function<void()> onFailure = {});
    // Waits for the thread to end (its owner has asked it to) without holding any lock meanwhile, so the
    // thread may still call this object, and cancels a start the thread made after its own stop. On the
    // thread itself it returns at once: the next stop, join or start from another thread waits instead.
    void join();
    // Asks the thread to end: stopRequested turns true, a nap under way returns at once, and a start the
    // thread made after its own stop is cancelled.
    void requestStop();
    // requestStop, then join; once no thread runs the request is spent. On the thread itself only asks.
    // The request is made at once, also while another thread's join waits for the body.
    void stop();
    // A stop was requested since the thread (or its present body) started.
    bool stopRequested() const { return s_->stopRequested.load(); }
    // Waits up to ms for a stop request; true when one was made.
    bool nap(int ms);
    // From start until the last body has ended (or failed).
    bool running() const { return s_->running.load(); }
    // A thread was started and not joined yet.
    bool exists() const { return s_->id.load() != std::thread::id(); }
    // The caller runs on this thread.
    bool isCurrent() const { return onThread(*s_); }

private:
    struct Body
    {
        const char* name;
        std::function<void()> run;
        std::function<void()> onFailure;
    };

    // What the thread and the calls waiting for it share. It lasts as long as the last of them, so a body may
    // destroy its owner while others wait: once a call holds the lock it touches only its own reference.
    struct State
    {
        // Lets go of a thread left unjoined: the owner's body destroyed it and no call came to join it.
        ~State();
        std::mutex mutex;                // everything below, the atomics written under it
        std::condition_variable changed; // a stop request, or a join's end
        std::thread thread;
        std::optional<Body> next; // started from the thread itself after its own stop
        bool joining = false;     // a stop, join or start waits for thread, moved out, without the lock
        // The stop request came from another thread: the thread may not start itself again.
        bool askedElsewhere = false;
        // The body destroyed the owner: a start that waited for the thread is refused.
        bool orphaned = false;
        std::atomic<bool> running{false};
        // The thread's until it is joined; it sets it itself before its body.
        std::atomic<std::thread::id> id{};
        std::atomic<bool> stopRequested{false};
    };

    // The caller runs on s's thread.
    static bool onThread(const State& s);
    // Runs body, then each body started from the thread itself after its stop; on the new thread.
    static void runBodies(State& s, Body body);
    // Sets the stop request, noting who made it, and drops a pending body; s.mutex held.
    static void ask(State& s);
    // The stop request is spent: the next thread, if any, starts without one; s.mutex held.
    static void spend(State& s);
    // Waits, s.mutex (held by lock) let go meanwhile, until no join is under way.
    static void awaitJoin(State& s, std::unique_lock<std::mutex>& lock);
    // Joins the thread, if any, with s.mutex (held by lock) let go meanwhile; no join is under way.
    static void reap(State& s, std::unique_lock<std::mutex>& lock);

    // Each call that waits holds a reference of its own.
    const std::shared_ptr<State> s_ = std::make_shared<State>();
};
