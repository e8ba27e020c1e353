/*
 * Counts accept failures, warning only on the first. The pause returned starts at 50 ms and
 * doubles per failure up to 800 ms, then stays at 1000 ms.
 */
#include "vlib/thread/acceptpause.h"

#include "vlib/logging.h"

#include <algorithm>
#include <cstring>

std::chrono::milliseconds AcceptPause::failed(const AString& who, int error)
{
    if (failures_++ == 0)
        logWarning("{}Cannot accept connections ({}); pausing new connections", who, std::strerror(error));
    int doublings = std::min(failures_ - 1, 5);
    return std::min(std::chrono::milliseconds(50 << doublings), std::chrono::milliseconds(1000));
}
