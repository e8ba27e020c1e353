// Miner core tests: a pool double, stand-in services with a clock the test moves, and a fixture
// whose boards are virtual VT01 boards found by the device manager.
#pragma once

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <ctime>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "devices/devicemanager.h"
#include "devices/programmer.h"
#include "mining/miningmanager.h"
#include "pools/istratum.h"
#include "tests/devices/logtail.h"
#include "tests/devices/virtual/nonceengine.h"
#include "tests/devices/vt01fixture.h"

// The algorithm ids of the boards the tests give the miner: "sha256", and "sha3d", a board that
// reports each result while it runs.
inline constexpr uint8_t SHA256 = 7;
inline constexpr uint8_t SHA3D = 19;

// A pool connection as the miner core sees it: connected or not, a current job, the shares written.
class FakePool : public IStratum
{
public:
    struct Share
    {
        std::string jobId;
        uint32_t nonce;
        int shareId;
        std::string serial;
    };

    FakePool(const AString& algorithm, const AString& symbol)
        : IStratum(algorithm, symbol, "127.0.0.1", 3333, false)
    {
        difficulty_ = 0x1p-20;
    }

    std::atomic<bool> connected{true};
    std::atomic<uint64_t> connection{0}; // the session number

    uint64_t connectionNumber() const override { return connection; }

    void requestDisconnect() override {}
    bool hasValidJob() const override
    {
        auto job = currentJob();
        return connected && job && job->valid;
    }
    bool isConnected() const override { return connected; }
    void submit(DeviceJob* job) override
    {
        std::lock_guard<std::mutex> guard(_sharesLock);
        _shares.push_back({job->jobId, job->nonce, job->shareId, job->deviceSerial});
    }
    // Makes the job current and hands it to the core, as an authorised pool does.
    void deliver(IJobSink& core, const std::shared_ptr<StratumJob>& job)
    {
        makeCurrent(job);
        core.onNewJob(this, job);
    }
    // Makes the job current without handing it over (the core has not seen it yet).
    void makeCurrent(const std::shared_ptr<StratumJob>& job)
    {
        std::lock_guard<std::mutex> guard(fieldsMutex_);
        currentJob_ = job;
    }
    std::vector<Share> shares() const
    {
        std::lock_guard<std::mutex> guard(_sharesLock);
        return _shares;
    }

private:
    mutable std::mutex _sharesLock;
    std::vector<Share> _shares;
};

// The pool manager, programmer and clocks as the test sets them.
struct FakeServices : IMinerServices
{
    std::atomic<IStratum*> best{nullptr};
    std::atomic<IStratum*> fallback{nullptr};
    std::atomic<bool> switched{false};
    std::atomic<int64_t> now{1000}; // monotonic seconds
    std::mutex lock;
    std::vector<std::pair<std::string, std::string>> programmed; // serial, algorithm
    std::vector<std::string> programMode;                        // serials
    // Programming requests go to the real programmer; otherwise a recorded board stays pending.
    std::atomic<bool> realProgrammer{false};

    // The test's pools outlive the core: held without ownership.
    std::shared_ptr<IStratum> bestPool() override { return {std::shared_ptr<IStratum>(), best.load()}; }
    std::shared_ptr<IStratum> fallbackPool() override
    {
        return {std::shared_ptr<IStratum>(), fallback.load()};
    }
    bool takeSwitched() override { return switched.exchange(false); }
    void enqueueProgramming(const std::shared_ptr<VT01Device>& board, const AString& algorithm) override
    {
        {
            std::lock_guard<std::mutex> guard(lock);
            programmed.emplace_back(board->serial(), algorithm);
        }
        if (realProgrammer)
            Programmer::enqueue(board, algorithm.c_str(), true);
    }
    void withdrawProgramming(const std::shared_ptr<VT01Device>& board) override
    {
        if (realProgrammer)
            Programmer::withdraw(board.get());
    }
    bool programmingPending(const std::shared_ptr<VT01Device>& board) override
    {
        if (realProgrammer)
            return Programmer::isPending(board.get());
        std::lock_guard<std::mutex> guard(lock);
        return std::any_of(programmed.begin(), programmed.end(),
                           [&](const auto& p) { return p.first == board->serial(); });
    }
    void requestProgramMode(const std::shared_ptr<VT01Device>& board) override
    {
        std::lock_guard<std::mutex> guard(lock);
        programMode.emplace_back(board->serial());
    }
    int64_t monotonicSeconds() override { return now; }
    size_t programmedCount()
    {
        std::lock_guard<std::mutex> guard(lock);
        return programmed.size();
    }
};

class MinerFixture : public Vt01Fixture
{
protected:
    void SetUp() override;
    void TearDown() override;

    // A board for the algorithm id with a nonce engine that finds a result every 2^zeroBits hashes
    // (boards that check results on the host want 16; 0 keeps the work's own target); it arrives
    // through the device manager.
    std::shared_ptr<VirtualBoard> addBoard(uint8_t algoId, int zeroBits = 9);
    // Waits until the core knows n boards.
    void arrive(size_t n);
    // A valid pool job of the algorithm with an easy share target.
    static std::shared_ptr<StratumJob> job(const std::string& algorithm, const std::string& id);
    // Runs cycles until the condition holds (limit in ms); returns it.
    bool cycleUntil(const std::function<bool()>& done, int limitMs = 30000);
    void cycles(int n);
    // Log lines since the previous call, oldest first.
    std::vector<std::string> newLines() { return _log.newLines(); }
    static int count(const std::vector<std::string>& lines, const std::string& text)
    {
        return LogTail::count(lines, text);
    }
    std::shared_ptr<VT01Device> device(const VirtualBoard& b);
    // The hashing core behind a board made by addBoard.
    std::shared_ptr<NonceEngine> engine(const VirtualBoard& b);

    // One board of the algorithm, the best pool's job "j1" delivered, cycles run until the first share.
    struct Rig
    {
        std::shared_ptr<VirtualBoard> board;
        std::shared_ptr<VT01Device> device;
        std::unique_ptr<FakePool> pool;
    };
    Rig mineFirstShare(uint8_t algoId, const std::string& algorithm, const std::string& symbol);

    FakeServices* services = nullptr;
    std::unique_ptr<MininngManager> core;

private:
    LogTail _log;
    std::vector<std::pair<const VirtualBoard*, std::shared_ptr<NonceEngine>>> _engines;
    bool _usb = false;
};
