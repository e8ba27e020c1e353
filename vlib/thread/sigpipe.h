// The calling thread's signal mask: SIGPIPE blocked for good, so a vanished peer never ends the process,
// and signals held back for a while.
#pragma once

#include <pthread.h>

#include <csignal>
#include <initializer_list>

// Blocks SIGPIPE on the calling thread: its writes to a closed socket then fail with EPIPE. The
// signal a write raises is directed at the writing thread, so this covers every library write on it.
inline void blockBrokenPipe()
{
    sigset_t set;
    sigemptyset(&set);
    sigaddset(&set, SIGPIPE);
    pthread_sigmask(SIG_BLOCK, &set, nullptr);
}

// Holds the given signals back on the calling thread while it lives, then puts the thread's mask back:
// signal-mask calls only, so a signal handler may use it too.
class SignalsHeld
{
public:
    SignalsHeld(std::initializer_list<int> numbers)
    {
        sigset_t held;
        sigemptyset(&held);
        for (int number : numbers)
            sigaddset(&held, number);
        pthread_sigmask(SIG_BLOCK, &held, &before);
    }
    ~SignalsHeld() { pthread_sigmask(SIG_SETMASK, &before, nullptr); }
    SignalsHeld(const SignalsHeld&) = delete;
    SignalsHeld& operator=(const SignalsHeld&) = delete;

private:
    sigset_t before;
};
