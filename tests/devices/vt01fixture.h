// Vt01Fixture: VT01Device tests on virtual boards: boards set up for an algorithm, pool work built
// the way the miner core builds it, configuration switches, and polling until something happened.
#pragma once

#include <atomic>
#include <functional>
#include <memory>
#include <string>

#include "devices/vt01device.h"
#include "devices/devicejob.h"
#include "pools/stratumjob.h"
#include "tests/devices/usbfixture.h"
#include "tests/devices/virtual/nonceengine.h"

// A VT01Device whose state the tests may look at.
class TestVT01 : public VT01Device
{
public:
    using VT01Device::_algoIds;
    using VT01Device::_busy;
    using VT01Device::_hashrate;
    using VT01Device::_nominalHashrate;
    using VT01Device::_sentAt;
    using VT01Device::_versionMajor;
    using VT01Device::_versionMinor;
    using VT01Device::_versionWord;
    using VT01Device::VT01Device;
};

class Vt01Fixture : public UsbFixture
{
protected:
    void TearDown() override;

    // A board loaded with the algorithm's image (slot 0), version 1.4, the given nominal rate (the
    // default lets a job run 214 s before it counts as stalled).
    std::shared_ptr<VirtualBoard> board(uint8_t algoId, uint32_t nominalRate = 10000000);
    // A host object for a plugged board.
    std::unique_ptr<TestVT01> open(const VirtualBoard& b);
    // Writes the configuration file and loads it (JSON members, e.g. "\"logdevice\":true").
    void configure(const std::string& members);
    // Steps the test clock past the board's fresh-work grace (6 ms after sending).
    void waitPastFreshWork();
    // Polls, stepping the test clock by 1 ms before each poll, until done() holds or limitMs of real
    // time passed; returns done().
    bool pollUntil(VT01Device& dev, const std::function<bool()>& done, int limitMs = 5000);

    // The monotonic clock of the boards opened here and of the engines made here: it moves only when
    // a test steps it, so no outcome depends on the speed of the machine.
    MonotonicClock clock();
    void stepClock(int64_t ns) { _clockNs += ns; }
    // A hashing core on the test clock.
    std::shared_ptr<NonceEngine> makeEngine(EngineSettings settings = {});

private:
    std::atomic<int64_t> _clockNs{int64_t(1000) * 1000000000}; // far from 0, like a running machine
};

// A pool job of the algorithm with easy work; "k12" gets a 76-byte blob and a 16-zero-bit target.
std::unique_ptr<StratumJob> poolJob(const std::string& algo, double difficulty);
// One unit of board work from the job, as the miner core copies it out of the work builder.
std::shared_ptr<DeviceJob> deviceJob(StratumJob& job, ByteArray* target = nullptr);
