// FakeDevice: a board of the application tests whose every reading the test sets.
#pragma once

#include <memory>

#include "devices/idevice.h"

// Every reading is a constant or comes from a public field the test sets, and all device actions
// succeed without doing anything.
class FakeDevice : public IDevice
{
public:
    // The product is always "VT01"; the serial and bios come from the caller.
    FakeDevice(const char* serial, const char* bios)
    {
        _serial = serial;
        _product = "VT01";
        _biosVersion = bios;
    }
    bool open() override { return true; }
    void close() override {}
    void reset() override {}
    bool reopen() override { return true; }
    void invalidate() override {}
    void poll() override {}
    void sendWork(int, std::shared_ptr<DeviceJob>) override {}
    std::shared_ptr<DeviceJob> currentJob(int) override { return nullptr; }
    bool isBusy(int) override { return busy; }
    bool hasAlgo(int) const override { return algo != nullptr; }
    int busType() const override { return bus; }
    const char* algoName(int) const override { return algo; }
    double hashrate(int) const override { return 1.5e6; }
    double nominalHashrate(int) const override { return 2e6; }
    double temperature(int) const override { return 45.25; }
    // Rail 0 reads 0.95 and every other rail reads 1.8.
    double voltage(int rail) const override { return rail == 0 ? 0.95 : 1.8; }
    // Setting algo to nullptr makes hasAlgo false and uptime 0 at once.
    int uptime() const override { return algo ? 120 : 0; }

    bool busy = true;
    const char* algo = "sha256";
    int bus = 0;
};
