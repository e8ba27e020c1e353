/*
 * Keeps a libevent listener enabled only while its server is below the connection cap and not
 * pausing after a failed accept. Each entry point sets one flag and calls apply, which touches the
 * listener only when that verdict changes.
 */
#include "vlib/comm/listenergate.h"

#include <event2/event.h>
#include <event2/listener.h>

namespace {

timeval asTimeval(std::chrono::milliseconds pause)
{
    // Splits milliseconds into seconds and microseconds: 1500 ms gives {1, 500000}.
    return timeval{static_cast<time_t>(pause.count() / 1000), static_cast<suseconds_t>(pause.count() % 1000 * 1000)};
}

} // namespace

ListenerGate::ListenerGate(event_base* base, const AString& name)
    : name_(name), resume_(evtimer_new(base, onResume, this))
{
}

ListenerGate::~ListenerGate()
{
    if (resume_)
        event_free(resume_);
}

void ListenerGate::attach(evconnlistener* listener)
{
    listener_ = listener;
    accepting_ = true; // a new listener accepts
    apply();
}

void ListenerGate::setFull(bool full)
{
    full_ = full;
    apply();
}

void ListenerGate::acceptFailed(int error)
{
    timeval delay = asTimeval(pause_.failed(name_, error));
    pausing_ = true;
    apply();
    // When this one-shot timer fires, onResume clears the pause.
    event_add(resume_, &delay);
}

void ListenerGate::onResume(int, short, void* gate)
{
    auto* self = static_cast<ListenerGate*>(gate);
    self->pausing_ = false;
    self->apply();
}

void ListenerGate::apply()
{
    bool accept = !full_ && !pausing_;
    // Without a listener there is nothing to switch; an unchanged verdict skips repeated enable or
    // disable calls.
    if (!listener_ || accept == accepting_)
        return;
    accepting_ = accept;
    if (accept)
        evconnlistener_enable(listener_);
    else
        evconnlistener_disable(listener_);
}
