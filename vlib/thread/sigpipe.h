// Keeping a vanished peer from ending the process with SIGPIPE, whatever the process's disposition.
#pragma once

#include <csignal>
#include <pthread.h>

// Blocks SIGPIPE on the calling thread: its writes to a closed socket then fail with EPIPE. The
// signal a write raises is directed at the writing thread, so this covers every library write on it.
inline void blockBrokenPipe()
{
    sigset_t set;
    sigemptyset(&set);
    sigaddset(&set, SIGPIPE);
    pthread_sigmask(SIG_BLOCK, &set, nullptr);
}
