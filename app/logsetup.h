// setupLogging: the log categories, the history and the firmware listener, set up once at start.
#pragma once

#include <memory>

#include "devices/firmware.h"

// The firmware listener of the logging set-up; it ignores every event.
class LogListener : public IFirmwareListener
{
public:
    void onFirmwareStatus(const AString& file, FwStatus status) override;
};

// The process-wide listener that setupLogging made and registered.
inline std::shared_ptr<LogListener> logListener;

// Registers the categories as level aliases ("ipc", the IPC channel's lines about its clients, takes
// the warning colour), keeps the last 60 lines in the history and registers a new LogListener with
// Firmware::addListener. Main thread, before other threads start.
void setupLogging();
