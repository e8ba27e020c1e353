#include "utils/appstate.h"

#include <ctime>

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

AppStatus& AppState::current()
{
    // Initialised on first use, which start-up makes before any thread exists.
    static AppStatus s{AString(), int64_t(std::time(nullptr))};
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
    return current();
}

void AppState::setStatus(const AString& text)
{
    std::lock_guard<std::mutex> guard(lock());
    current().text = text;
}
