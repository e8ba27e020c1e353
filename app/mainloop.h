// MainLoop: the 20 ms loop of the main thread: periodic duties, the HTTP API supervision, the keys
// typed at the console and the periodic image re-scan, until a quit is requested.
#pragma once

#include <cstdint>

// What one pass drives; the program binds the managers, tests a fake with its own clock.
class MainLoopDuties
{
public:
    virtual ~MainLoopDuties() = default;
    // Every 100 ms: the device manager's pass, the event queue and what the console holds.
    virtual void devicesPass() = 0;
    virtual void checkConfigFile() = 0;           // every 200 ms: reload a changed configuration
    virtual void superviseApi(unsigned tick) = 0; // every tick
    virtual int readKey() = 0;                    // a pending key, 0 when none
    virtual void dumpDiagnostics() = 0;           // 'd'
    virtual void printProfitability() = 0;        // 'p'
    virtual void printDevices() = 0;              // 's'
    virtual void printResources() = 0;            // 'm'
    virtual void rescanImages() = 0;              // every minute
    virtual int64_t nowMs() = 0;                  // monotonic milliseconds
    virtual void pause() = 0;                     // the 20 ms between passes
};

class MainLoop
{
public:
    static constexpr unsigned lastTick = 20000;
    static constexpr int64_t rescanPeriodMs = 60000;

    explicit MainLoop(MainLoopDuties& duties);

    // Runs passes until App::quitRequested is set.
    void run();
    // One pass without the pause; false when a quit was requested before it.
    bool pass();
    unsigned tick() const { return tickNumber; }

private:
    void onKey(int key);

    MainLoopDuties& duties;
    unsigned tickNumber = 0;
    int64_t lastRescanMs;
};
