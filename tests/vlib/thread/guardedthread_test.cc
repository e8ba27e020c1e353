#include <gtest/gtest.h>
#include <unistd.h>

#include <chrono>
#include <fstream>
#include <functional>
#include <future>
#include <iterator>
#include <memory>
#include <string>

#include "tests/support/proc.h"
#include "vlib/thread/guardedthread.h"

namespace {

using namespace std::chrono_literals;

// One call made on a thread of its own, which the test can see waiting inside the call.
class Caller
{
public:
    explicit Caller(std::function<void()> call)
        : thread_([this, call = std::move(call)] {
              tid_ = gettid();
              call();
              returned_ = true;
          })
    {
    }
    ~Caller() { thread_.join(); }
    bool returned() const { return returned_; }
    // The call sleeps in the kernel: on a lock, a condition or the end of a thread.
    bool waiting() const
    {
        if (tid_ == 0 || returned_)
            return false;
        std::ifstream stat("/proc/self/task/" + std::to_string(tid_) + "/stat");
        std::string text{std::istreambuf_iterator<char>(stat), {}};
        size_t name = text.rfind(')'); // the state follows the parenthesised name
        return name != std::string::npos && text.compare(name, 3, ") S") == 0;
    }

private:
    std::atomic<pid_t> tid_{0};
    std::atomic<bool> returned_{false};
    std::thread thread_;
};

// Captured by a body, it holds the body's thread after the body has returned, until released: the
// thread reads as no longer running, yet has not ended.
// When entered is given, it turns true as the holding begins.
struct Hold
{
    explicit Hold(const std::atomic<bool>& until, std::atomic<bool>* entered = nullptr)
        : released(until), holding(entered)
    {
    }
    ~Hold()
    {
        if (holding)
            *holding = true;
        waitFor([this] { return released.load(); }, 10s);
    }
    const std::atomic<bool>& released;
    std::atomic<bool>* holding;
};

// The thread keeps asking about itself while its owner joins it: a join that held the object's lock would
// wait for the thread, and the thread for the lock, for ever.
TEST(GuardedThread, AJoinNeverHoldsWhatTheThreadItselfAsksFor)
{
    GuardedThread thread;
    std::atomic<bool> joining{false};
    std::atomic<bool> sawItself{true};
    ASSERT_TRUE(thread.start("asks-itself", [&] {
        while (!joining)
            std::this_thread::yield();
        // Long enough for the join to be under way on any machine; bounded so a sound join returns.
        auto until = std::chrono::steady_clock::now() + 200ms;
        while (std::chrono::steady_clock::now() < until)
            sawItself = sawItself && thread.isCurrent() && thread.exists();
    }));
    EXPECT_FALSE(thread.isCurrent());
    joining = true;
    auto joined = std::async(std::launch::async, [&] { thread.join(); });
    bool ended = joined.wait_for(10s) == std::future_status::ready;
    ASSERT_TRUE(ended) << "the join and the thread wait for each other";
    EXPECT_TRUE(sawItself);
    EXPECT_FALSE(thread.exists());
    EXPECT_FALSE(thread.running());
}

// A thread that naps until it is asked to stop ends at once, however its owner ends it: a destroyed owner
// that only joined would wait out the nap at every program exit. A stop leaves no request behind for a
// later start or for anyone asking after it.
TEST(GuardedThread, AStopCutsANapShortAndIsSpentOnceTheThreadEnded)
{
    using Owner = std::unique_ptr<GuardedThread>;
    struct End
    {
        const char* how;
        std::function<void(Owner&)> end;
    };
    const End ends[] = {
        {"stop", [](Owner& t) { t->stop(); }},
        {"stop after a restart", [](Owner& t) { t->stop(); }},
        {"destructor", [](Owner& t) { t.reset(); }},
    };
    Owner owner = std::make_unique<GuardedThread>();
    for (const End& e : ends) {
        SCOPED_TRACE(e.how);
        GuardedThread* thread = owner.get();
        std::atomic<bool> napping{false};
        ASSERT_TRUE(thread->start("napper", [thread, &napping] {
            napping = true;
            thread->nap(30'000);
        }));
        EXPECT_FALSE(thread->stopRequested());
        ASSERT_TRUE(waitFor([&] { return napping.load(); }));
        auto ended = std::async(std::launch::async, [&] { e.end(owner); });
        ASSERT_EQ(ended.wait_for(10s), std::future_status::ready) << "the stop waited for the nap";
        if (owner) {
            EXPECT_FALSE(owner->exists());
            EXPECT_FALSE(owner->stopRequested());
        }
    }
    GuardedThread idle;
    idle.stop();
    EXPECT_FALSE(idle.stopRequested()) << "a stop with no thread leaves a request behind";
}

// A stop or join from another thread returns only once the body has ended, also when the thread was
// already asked to stop: by itself (a listener on its own thread) or by a stop under way elsewhere. The body
// gives the second call half a second to return early, and notes whether it did.
TEST(GuardedThread, EveryStopOrJoinWaitsForTheBodyWhoeverAskedFirst)
{
    using Owner = std::unique_ptr<GuardedThread>;
    struct Case
    {
        const char* how;
        bool stopsItself; // else a stop on another thread asks first
        std::function<void(Owner&)> second;
    };
    const Case cases[] = {
        {"stopped itself, then its owner stops it", true, [](Owner& t) { t->stop(); }},
        {"stopped itself, then its owner joins it", true, [](Owner& t) { t->join(); }},
        {"stopped itself, then its owner is destroyed", true, [](Owner& t) { t.reset(); }},
        {"a stop under way, then a second stop", false, [](Owner& t) { t->stop(); }},
        {"a stop under way, then a join", false, [](Owner& t) { t->join(); }},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.how);
        std::atomic<bool> asked{false}, secondReturned{false}, endedFirst{false}, done{false};
        Owner owner = std::make_unique<GuardedThread>();
        GuardedThread* thread = owner.get();
        ASSERT_TRUE(thread->start("asked-to-stop", [&, thread, self = c.stopsItself] {
            if (self)
                thread->stop();
            thread->nap(10'000);
            asked = true;
            waitFor([&] { return secondReturned.load(); }, 500ms);
            endedFirst = !secondReturned;
            done = true;
        }));
        std::future<void> first;
        if (!c.stopsItself)
            first = std::async(std::launch::async, [thread] { thread->stop(); });
        ASSERT_TRUE(waitFor([&] { return asked.load(); }, 10s));
        c.second(owner);
        secondReturned = true;
        ASSERT_TRUE(waitFor([&] { return done.load(); }, 10s));
        EXPECT_TRUE(endedFirst) << "returned while the body still ran";
        if (first.valid()) {
            EXPECT_EQ(first.wait_for(10s), std::future_status::ready);
        }
        if (owner) {
            EXPECT_FALSE(owner->exists());
            EXPECT_FALSE(owner->running());
        }
    }
}

// A start from another thread while a stop waits for the thread: the stop ends the old thread only, the
// start then runs a new one that knows itself, and the thread reads as existing.
TEST(GuardedThread, AStartDuringAStopRunsAThreadThatExists)
{
    std::atomic<bool> released{false}, look{false}, sawItself{false}, looked{false}, started{false};
    GuardedThread thread; // after what its bodies use, so it goes first
    ASSERT_TRUE(
        thread.start("old", [&thread, hold = std::make_shared<Hold>(released)] { thread.nap(30'000); }));
    Caller stop([&] { thread.stop(); });
    ASSERT_TRUE(waitFor([&] { return !thread.running() && stop.waiting(); }, 10s));
    Caller start([&] {
        started = thread.start("new", [&] {
            waitFor([&] { return look.load(); }, 10s);
            sawItself = thread.isCurrent() && thread.exists();
            looked = true;
            thread.nap(30'000);
        });
    });
    // The start either waits for the stop or, unsound, has already gone ahead.
    waitFor([&] { return start.returned() || start.waiting(); }, 10s);
    released = true;
    ASSERT_TRUE(waitFor([&] { return stop.returned() && start.returned(); }, 10s));
    EXPECT_TRUE(started);
    EXPECT_TRUE(thread.exists());
    look = true;
    ASSERT_TRUE(waitFor([&] { return looked.load(); }, 10s));
    EXPECT_TRUE(sawItself);
    EXPECT_FALSE(thread.stopRequested());
    thread.stop();
}

// A stop that comes while a start waits for a thread that ended on its own: the start's new thread is the
// one stopped, and the stop returns, instead of waiting for a thread whose request the start cleared.
TEST(GuardedThread, AStopDuringAStartEndsTheNewThread)
{
    std::atomic<bool> released{false}, started{false};
    GuardedThread thread; // after what its bodies use, so it goes first
    ASSERT_TRUE(thread.start("old", [hold = std::make_shared<Hold>(released)] {}));
    ASSERT_TRUE(waitFor([&] { return !thread.running(); }, 10s));
    Caller start([&] { started = thread.start("new", [&] { thread.nap(30'000); }); });
    ASSERT_TRUE(waitFor([&] { return start.waiting(); }, 10s));
    Caller stop([&] { thread.stop(); });
    ASSERT_TRUE(waitFor([&] { return stop.waiting(); }, 10s));
    released = true;
    bool ended = waitFor([&] { return stop.returned() && start.returned(); }, 10s);
    if (!ended)
        thread.requestStop(); // lets the callers go
    ASSERT_TRUE(ended) << "the stop waits for the new thread";
    EXPECT_TRUE(started);
    EXPECT_FALSE(thread.exists());
    EXPECT_FALSE(thread.running());
    EXPECT_FALSE(thread.stopRequested());
}

// A body that destroys its own owner: nothing can wait for the thread then, which goes on alone and
// touches nothing of the object once the body has returned.
TEST(GuardedThread, DestroyedByItsOwnBodyItLetsTheThreadGo)
{
    std::atomic<bool> deleted{false};
    auto* thread = new GuardedThread;
    ASSERT_TRUE(thread->start("deletes-owner", [thread, &deleted] {
        delete thread;
        deleted = true;
    }));
    EXPECT_TRUE(waitFor([&] { return deleted && threadsNamed("deletes-owner") == 0; }, 10s));
}

// A body that destroys its owner while another thread's stop, join or start waits for the thread: the
// waiter returns once the body has ended (the start refused) and touches nothing of the freed object. The
// call either already waits for the thread, or comes while the destructor, on the thread, holds the lock:
// a body queued after the thread's own stop holds it there while the destructor drops it. A stop request
// made then waits for nothing, and touches nothing of the freed object either.
TEST(GuardedThread, DestroyedByItsOwnBodyWhileAnotherThreadWaitsForIt)
{
    struct Case
    {
        const char* how;
        bool stopsItself; // so that a start from elsewhere waits for the thread instead of being refused
        bool duringDestructor;
        std::function<bool(GuardedThread*)> call; // what the call returned, false for none
        bool waits = true;                        // for the body's end
    };
    auto stop = [](GuardedThread* t) { return t->stop(), false; };
    auto join = [](GuardedThread* t) { return t->join(), false; };
    auto start = [](GuardedThread* t) { return t->start("new", [] {}); };
    const Case cases[] = {
        {"stop", false, false, stop},
        {"join", false, false, join},
        {"start", true, false, start},
        {"stop during the destructor", true, true, stop},
        {"join during the destructor", true, true, join},
        {"start during the destructor", true, true, start},
        {"stop request during the destructor", true, true,
         [](GuardedThread* t) { return t->requestStop(), false; }, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.how);
        std::atomic<bool> ready{false}, go{false}, holding{false}, released{false}, returned{false},
            endedFirst{false}, done{false}, result{false};
        auto* thread = new GuardedThread;
        ASSERT_TRUE(thread->start("deletes-owner", [&, thread, c] {
            if (c.stopsItself)
                thread->stop();
            if (c.duringDestructor)
                thread->start("queued", [hold = std::make_shared<Hold>(released, &holding)] {});
            ready = true;
            if (!c.duringDestructor)
                waitFor([&] { return go.load(); }, 10s);
            delete thread;
            waitFor([&] { return returned.load(); }, 300ms);
            endedFirst = !returned;
            done = true;
        }));
        ASSERT_TRUE(waitFor([&] { return ready && (holding || !c.duringDestructor); }, 10s));
        auto waiter = std::make_unique<Caller>([&, thread, call = c.call] {
            result = call(thread);
            returned = true;
        });
        ASSERT_TRUE(waitFor([&] { return waiter->waiting() || returned; }, 10s));
        go = true;
        released = true;
        if (!waitFor([&] { return returned && done; }, 10s)) {
            (void)waiter.release(); // stuck on the freed object for good: joining it would hang the test
            FAIL() << "the waiter never returned";
        }
        EXPECT_TRUE(endedFirst || !c.waits) << "returned while the body still ran";
        EXPECT_FALSE(result) << "started a thread for an owner already gone";
        EXPECT_TRUE(waitFor([] { return threadsNamed("deletes-owner") == 0; }, 10s));
    }
}

// A join from another thread waits for a body that only a stop ends: a stop that comes meanwhile asks at
// once, and both return once the body has ended.
TEST(GuardedThread, AStopWhileAJoinWaitsEndsTheBodyForBoth)
{
    GuardedThread thread;
    ASSERT_TRUE(thread.start("joined", [&thread] { thread.nap(30'000); }));
    Caller join([&] { thread.join(); });
    ASSERT_TRUE(waitFor([&] { return join.waiting(); }, 10s));
    Caller stop([&] { thread.stop(); });
    bool ended = waitFor([&] { return join.returned() && stop.returned(); }, 10s);
    if (!ended)
        thread.requestStop(); // lets both go
    ASSERT_TRUE(ended) << "the stop waits for the join, the join for the body";
    EXPECT_FALSE(thread.exists());
    EXPECT_FALSE(thread.running());
    EXPECT_FALSE(thread.stopRequested());
}

// A body may start itself again after its own stop (a listener restarting its watcher), never against a
// stop asked from another thread: that request stands, the thread ends, and its owner's start is accepted.
TEST(GuardedThread, ABodyRestartsItselfOnlyAfterItsOwnStop)
{
    struct Case
    {
        const char* who;
        bool itself;    // the body stops itself first
        bool elsewhere; // then another thread asks it to stop
    };
    const Case cases[] = {
        {"itself", true, false},
        {"another thread", false, true},
        {"itself, then another thread", true, true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.who);
        std::atomic<bool> asked{false}, go{false}, restarted{false}, secondRan{false};
        GuardedThread thread; // after what its bodies use, so it goes first
        ASSERT_TRUE(thread.start("first", [&, self = c.itself] {
            if (self)
                thread.stop();
            asked = true;
            waitFor([&] { return go.load(); }, 10s);
            restarted = thread.start("second", [&] {
                secondRan = true;
                thread.nap(30'000);
            });
        }));
        ASSERT_TRUE(waitFor([&] { return asked.load(); }, 10s));
        if (c.elsewhere)
            thread.requestStop();
        go = true;
        ASSERT_TRUE(waitFor([&] { return secondRan || !thread.running(); }, 10s));
        bool follows = c.itself && !c.elsewhere;
        EXPECT_EQ(restarted.load(), follows);
        EXPECT_EQ(secondRan.load(), follows);
        EXPECT_EQ(thread.start("owner's", [&] { thread.nap(30'000); }), !follows)
            << "the owner's start after the thread was to end";
        thread.stop();
    }
}

} // namespace
