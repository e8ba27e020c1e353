/*
 * Sets the log level aliases, the history limit and a firmware listener that does nothing, once at
 * start.
 */
#include "app/logsetup.h"

#include "vlib/logging.h"

void LogListener::onFirmwareStatus(const AString&, FwStatus) {}

void setupLogging()
{
    static const struct
    {
        const char* name;
        int level;
    } aliases[] = {{"proto", 0}, {"stratum", 0}, {"device", 0}, {"www", 0}, {"mm", 0},
                   {"dog", 9},   {"profit", 3},  {"perf", 3},   {"ipc", 1}};
    for (const auto& alias : aliases)
        setLogLevelAlias(alias.name, alias.level);
    logHistoryLimit = 60;
    // Held in logListener, so it lives on after this call.
    logListener = std::make_shared<LogListener>();
    Firmware::addListener(logListener);
}
