// AcceptPause: how long a listener waits after accept failed, so that a process out of descriptors
// neither spins on its listening socket nor floods the log.
#pragma once

#include "vlib/astring.h"

#include <chrono>

class AcceptPause
{
public:
    // Records a failed accept of the listener named who (error is the errno); logs one warning per
    // run of failures and gives the pause before the next try: 50 ms, doubling up to 1 s.
    std::chrono::milliseconds failed(const AString& who, int error);
    // An accept succeeded: the next failure starts a new run from the shortest pause.
    void succeeded() { failures_ = 0; }

private:
    int failures_ = 0;
};
