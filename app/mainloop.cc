/*
 * Runs MainLoop's passes on a tick counter: the device pass every 5th tick, the configuration
 * check every 10th, and API supervision and key reading every tick. The image re-scan is timed by
 * elapsed milliseconds instead.
 */
#include "app/mainloop.h"

#include "app/app.h"
#include "vlib/stopwatch.h"

// The first re-scan comes a full period after construction.
MainLoop::MainLoop(MainLoopDuties& loopDuties) : duties(loopDuties), lastRescanMs(loopDuties.nowMs()) {}

void MainLoop::run()
{
    while (pass())
        duties.pause();
}

bool MainLoop::pass()
{
    if (App::quitRequested)
        return false;
    if (tickNumber % 5 == 0)
        duties.devicesPass();
    if (tickNumber % 10 == 0)
        duties.checkConfigFile();
    duties.superviseApi(tickNumber);
    onKey(duties.readKey());
    const int64_t now = duties.nowMs();
    if (elapsedSince(lastRescanMs, now) > rescanPeriodMs) {
        duties.rescanImages();
        lastRescanMs = now;
    }
    // The counter wraps from lastTick back to 0.
    tickNumber = tickNumber < lastTick ? tickNumber + 1 : 0;
    return true;
}

void MainLoop::onKey(int key)
{
    switch (key) {
    case 'd':
        duties.dumpDiagnostics();
        break;
    case 'p':
        duties.printProfitability();
        break;
    case 's':
        duties.printDevices();
        break;
    case 'q':
        App::quitRequested = true;
        break;
    case 'm':
        duties.printResources();
        break;
    default:
        break;
    }
}
