// ApiSupervisor: keeps the HTTP API running as the configuration asks, restarting it when its port or
// bind address changes, and giving up after five failed automatic starts.
#pragma once

#include <optional>

#include "vlib/astring.h"

// What the supervisor drives; the program binds the HTTP API server, tests a fake.
class ApiControl
{
public:
    virtual ~ApiControl() = default;
    virtual bool isRunning() = 0;
    virtual int port() = 0;
    virtual AString bindAddress() = 0;
    virtual void stop() = 0;
    virtual void startFromConfig() = 0;
};

// The settings read at each pass: "api", "apiport", "apibind".
struct ApiSettings
{
    bool enabled = false;
    int port = 9123;
    AString bind = "0.0.0.0";
};

class ApiSupervisor
{
public:
    static constexpr int maxFailures = 5;

    // One main-loop tick: with the API off, stops a running server; with it on, checks every tenth tick.
    void tick(unsigned tickNumber, const ApiSettings& settings, ApiControl& api);
    int failures() const { return failureCount; }

private:
    void restart(ApiControl& api);

    int failureCount = 0;
    std::optional<int> reportedBadPort; // the invalid "apiport" already reported, if any
};
