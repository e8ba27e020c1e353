// ListenerGate: whether a libevent listener accepts: not while its server is at its connection cap,
// and not during the pause after a failed accept (out of descriptors), so that a server at the
// process's limit neither spins on its listening socket nor floods the log.
#pragma once

#include "vlib/astring.h"
#include "vlib/thread/acceptpause.h"

struct event;
struct event_base;
struct evconnlistener;

class ListenerGate
{
public:
    // Times its pauses on base; name prefixes the warning line. ok() tells whether it could.
    ListenerGate(event_base* base, const AString& name);
    ~ListenerGate();
    ListenerGate(const ListenerGate&) = delete;
    ListenerGate& operator=(const ListenerGate&) = delete;

    bool ok() const { return resume_ != nullptr; }
    // The listener to open and close; null once it is being freed, so that it is touched no more.
    void attach(evconnlistener* listener);
    // Whether the server holds as many connections as it may.
    void setFull(bool full);
    // An accept failed with the errno error: no accepts for a pause, one warning per run of failures.
    void acceptFailed(int error);
    // An accept succeeded: the next failure starts a new run.
    void accepted() { pause_.succeeded(); }

private:
    static void onResume(int, short, void* gate);
    void apply();

    AString name_;
    event* resume_ = nullptr;
    evconnlistener* listener_ = nullptr;
    AcceptPause pause_;
    bool full_ = false;
    bool pausing_ = false;
    bool accepting_ = true; // the listener's state as last set
};
