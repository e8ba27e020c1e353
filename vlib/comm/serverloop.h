// ServerLoop: runs a server thread's libevent loop until the server's running flag is cleared. A
// timer looks at the flag once a pass, so an idle server wakes that often and no more; wake() ends
// the loop at once from any thread, whatever the load.
#pragma once

#include <atomic>

struct event;
struct event_base;

// A new event base for a server thread, its timers on the precise monotonic clock: on the coarse
// one a 10 ms pass would often wake twice. Null on failure.
event_base* newServerBase();

class ServerLoop
{
public:
    ServerLoop(event_base* base, const std::atomic<bool>& running, int passMs);
    ~ServerLoop();
    ServerLoop(const ServerLoop&) = delete;
    ServerLoop& operator=(const ServerLoop&) = delete;

    // False when its events could not be made.
    bool ok() const { return pass_ && wake_; }
    // Serves on the calling thread until the running flag is cleared (seen within one pass) or wake().
    void run();
    // From any thread, while the object lives: ends run() after the callback it is in, or ends the
    // next run() before it serves anything.
    void wake();

private:
    static void onPass(int, short, void* loop);
    static void onWake(int, short, void* loop);

    event_base* base_;
    const std::atomic<bool>& running_;
    int passMs_;
    event* pass_;
    event* wake_;
};
