#include "api/apisupervisor.h"

#include "vlib/logging.h"

void ApiSupervisor::tick(unsigned tickNumber, const ApiSettings& settings, ApiControl& api)
{
    if (!settings.enabled) {
        if (api.isRunning())
            api.stop();
        failureCount = 0;
        reportedBadPort.reset();
        return;
    }
    if (tickNumber % 10 != 0)
        return;
    // A port no socket can have would never match the server's and restart it on every pass: it is
    // reported once and counts as one failed start until the setting changes.
    if (settings.port < 1 || settings.port > 65535) {
        if (reportedBadPort != settings.port) {
            reportedBadPort = settings.port;
            if (api.isRunning())
                api.stop();
            logError("[API] *** NOTE *** \"apiport\" {} is not a port (1-65535). Please fix conf",
                     settings.port);
            ++failureCount;
        }
        return;
    }
    reportedBadPort.reset();
    const bool wasRunning = api.isRunning();
    const bool outOfDate = settings.port != api.port() || settings.bind != api.bindAddress();
    if (outOfDate)
        failureCount = 0;
    else if (failureCount >= maxFailures || wasRunning)
        return;
    restart(api);
}

void ApiSupervisor::restart(ApiControl& api)
{
    api.stop();
    api.startFromConfig();
    if (api.isRunning()) {
        failureCount = 0;
        return;
    }
    if (++failureCount == maxFailures)
        logError(
            "[API] *** NOTE *** Failed to start API server automatically. Please fix conf and re-enable it");
}
