/*
 * Builds a server thread's event base and drives its loop. run repeats event_base_loop while the
 * shared flag holds. A persistent pass timer breaks the loop once the flag is cleared, and wake
 * activates a one-shot event whose callback breaks it at once.
 */
#include "vlib/comm/serverloop.h"

#include <event2/event.h>
#include <event2/thread.h>

event_base* newServerBase()
{
    // Servers' threads share libevent's bufferevents and hand replies across: its locking, once,
    // before the first base.
    static const int threadsReady = evthread_use_pthreads();
    (void)threadsReady;
    event_config* config = event_config_new();
    if (!config)
        return nullptr;
    event_config_set_flag(config, EVENT_BASE_FLAG_PRECISE_TIMER);
    event_base* base = event_base_new_with_config(config);
    event_config_free(config);
    return base;
}

ServerLoop::ServerLoop(event_base* base, const std::atomic<bool>& running, int passMs)
    : base_(base), running_(running), passMs_(passMs), pass_(event_new(base, -1, EV_PERSIST, onPass, this)),
      wake_(event_new(base, -1, 0, onWake, this))
{
}

ServerLoop::~ServerLoop()
{
    if (pass_)
        event_free(pass_);
    if (wake_)
        event_free(wake_);
}

void ServerLoop::run()
{
    // For passMs 10 this gives {0, 10000}.
    timeval pass{passMs_ / 1000, (passMs_ % 1000) * 1000};
    event_add(pass_, &pass);
    // A loopbreak only returns from event_base_loop, so the flag decides whether to loop again;
    // the flag keeps an event-less base looping.
    while (running_)
        event_base_loop(base_, EVLOOP_NO_EXIT_ON_EMPTY);
    event_del(pass_);
}

void ServerLoop::wake()
{
    // Activation needs no event_add, so a wake before run still breaks its first loop.
    event_active(wake_, EV_TIMEOUT, 0);
}

void ServerLoop::onPass(int, short, void* loop)
{
    auto* self = static_cast<ServerLoop*>(loop);
    if (!self->running_)
        event_base_loopbreak(self->base_);
}

void ServerLoop::onWake(int, short, void* loop)
{
    event_base_loopbreak(static_cast<ServerLoop*>(loop)->base_);
}
