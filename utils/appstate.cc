/*
 * Holds process-wide application state in function-local statics behind one shared mutex: the
 * application name and a Current record with the status text, the uptime clock and the start
 * readings. Every public accessor takes the lock before it reads or writes, so API threads can
 * read status while start-up changes it.
 */
#include "utils/appstate.h"

#include <ctime>

#include "vlib/stopwatch.h"

std::mutex& AppState::lock()
{
    static std::mutex m;
    return m;
}

AString& AppState::name()
{
    static AString n;
    return n;
}

AppState::Current& AppState::current()
{
    // Initialised on first use, which start-up makes before any thread exists.
    static Current s = [] {
        const int64_t monotonic = monotonicSec();
        // A single monotonic reading serves as both the uptime start and monotonicStart, so the
        // two agree until setClock replaces the clock.
        return Current{AString(), monotonicSec, monotonic, int64_t(std::time(nullptr)), monotonic};
    }();
    return s;
}

AString AppState::appName()
{
    std::lock_guard<std::mutex> guard(lock());
    return name();
}

void AppState::setAppName(const AString& n)
{
    std::lock_guard<std::mutex> guard(lock());
    name() = n;
}

AppStatus AppState::status()
{
    std::lock_guard<std::mutex> guard(lock());
    Current& c = current();
    // The uptime is computed at each call from the stored start and a fresh clock reading.
    return AppStatus{c.text, elapsedSince(c.start, c.clock())};
}

int64_t AppState::startTime()
{
    std::lock_guard<std::mutex> guard(lock());
    return current().wallStart;
}

int64_t AppState::startMonotonic()
{
    std::lock_guard<std::mutex> guard(lock());
    return current().monotonicStart;
}

void AppState::setStatus(const AString& text)
{
    std::lock_guard<std::mutex> guard(lock());
    current().text = text;
}

void AppState::setClock(std::function<int64_t()> clock)
{
    std::lock_guard<std::mutex> guard(lock());
    Current& c = current();
    // An empty function falls back to the monotonic clock, and start is reset to the new clock's
    // reading so uptime counts from zero.
    c.clock = clock ? std::move(clock) : monotonicSec;
    c.start = c.clock();
}
