// VT01Device: a VT01 board: its configuration (info block, algorithm slots, firmware version,
// nominal rate), the work sent to it, the polling that takes its results, and its share statistics.
#pragma once

#include <array>
#include <atomic>
#include <cstdint>
#include <functional>
#include <mutex>
#include <vector>

#include "devices/sharestats.h"
#include "devices/usbdevice.h"
#include "devices/vt01block.h"
#include "vlib/stopwatch.h"

struct DeviceJob;

class VT01Device : public USBDevice
{
public:
    // Opens the board, checks its ids, reads the BIOS text and the configuration; a board without a
    // genuine info block stays not configured, a failed open or wrong ids set hasError().
    explicit VT01Device(libusb_device* device);
    ~VT01Device() override = default;

    // Forgets slots, jobs and rates, then closes the handle.
    void close() override;
    // Reboots the board (it leaves the bus and comes back) and forgets its state; the board stays
    // closed until the device manager opens it again, on its return or, when it never left the bus,
    // after reopenAfterReset.
    void reset() override;
    // What the device manager is to do with a board its own reset closed at or before that monotonic
    // time (ms): None when there is no such reset or the board is open again (which forgets the
    // reset), First for the first reopen, Again after a reopen that could not open it. Takes no state
    // lock: a pass over the boards never waits on a poll.
    enum class ResetReopen
    {
        None,
        First,
        Again
    };
    ResetReopen reopenAfterReset(int64_t ms);

    int algoCount() const override;
    const char* algoName(int slot) const override;
    int slotAlgoId(int slot) const override;
    AString firmwareVersion() const override;
    int algoIndex(const AString& name) const override;
    double temperature(int sensor) const override;
    double voltage(int rail) const override;
    double hashrate(int slot) const override;
    double nominalHashrate(int slot) const override;
    uint16_t versionWord() const override;
    bool notConfigured() const override;
    std::shared_ptr<DeviceJob> currentJob(int slot) override;
    // True while the slot's job runs on the board; a slot without a job, or one offered work while the
    // board rested, is idle, whatever the board still hashes, so that it is given work.
    bool isBusy(int slot) override;
    bool hasAlgo(int slot) const override;

    // Reads the info block and takes slots, version and nominal rate from it: 0, libusb's negative
    // code when the read fails, or -99 when the block (new or kept) is not genuine.
    int updateConfig() override;
    // Drops the info block, slots and jobs and marks the board not configured (it is about to be
    // reprogrammed): only a block read after that configures it again.
    void invalidate() override;
    // Sends the job's payload to a slot; the slot's previous job is marked replaced and leaves it.
    // The job takes the slot only when the board took the whole payload: after a failed send the
    // slot stays empty, so no result of the board's older work is taken for the job, and it is idle
    // (isBusy), so the next dispatch sends again. In the pause after an unanswered transfer the board
    // is not offered the work: the slot keeps its job and reads idle until work is sent. A null job or
    // an empty payload only makes the board forget the previous one.
    void sendWork(int slot, std::shared_ptr<DeviceJob> job) override;
    // Reads the status block and takes sensors, busy state and a new result of slot 0. In the pause
    // after an unanswered transfer the board is not asked, and the poll counts as a bad read.
    void poll() override;
    // What the board's thread last published, with the uptime read now: takes no state lock, so it
    // never waits on a transfer.
    BoardSnapshot snapshot() override;
    // What the board's thread last published, its uptime as of that moment (no clock read): for
    // readers that show no uptime. Takes no state lock.
    BoardSnapshot published();
    // Ages the share history and recomputes the work units and rates.
    void updateStats() override;
    // updateStats, then the one-line share report when "report_hashrate" is on.
    void report() override;

    // The statistics as the last updateStats left them.
    ShareStats stats() const { return _stats; }
    // The check words of the stored status block, "{:x}:{:x}/{:x}", read under the state lock.
    AString statusSignature();
    // Consecutive polls without a genuine status block.
    int statusErrors() const { return _statusErrors; }
    // How long a board whose transfer timed out is left unasked: the other boards on the same
    // event-loop thread wait out its time-out at most once in this pause.
    static constexpr int64_t NO_ANSWER_PAUSE_NS = 1000000000;
    // Request 0x00 with value 2; libusb's result.
    int sendRequest0();
    // The board's state lock held by a sequence of operations; what they changed is published once,
    // when the outermost hold ends, so a snapshot never shows the sequence half-way.
    class StateHold
    {
    public:
        explicit StateHold(VT01Device& board);
        ~StateHold();
        StateHold(const StateHold&) = delete;
        StateHold& operator=(const StateHold&) = delete;

    private:
        std::unique_lock<std::recursive_mutex> _lock;
        VT01Device& _board;
    };
    // Holds the board's state lock, so a sequence of transfers made from outside (the programmer)
    // never meets a poll, new work, a close or a reboot half-way.
    StateHold lockState() { return StateHold(*this); }

protected:
    VT01Block _statusBlock;
    int32_t _algoCount = 0;
    uint8_t _versionMajor = 0;
    uint8_t _versionMinor = 0;
    uint16_t _versionWord = 0;
    std::array<uint8_t, VT01_MAX_SLOTS> _algoIds{};
    std::array<bool, VT01_MAX_SLOTS> _busy{};
    std::array<double, VT01_MAX_SLOTS> _hashrate{};
    std::array<double, VT01_MAX_SLOTS> _nominalHashrate{};
    std::array<std::shared_ptr<DeviceJob>, VT01_MAX_SLOTS> _jobs{}; // shared with the miner core
    std::array<bool, VT01_MAX_SLOTS> _workDue{};                    // offered work while the board rested
    std::array<int64_t, VT01_MAX_SLOTS> _sentAt{};                  // monotonic clock, nanoseconds
    double _temperature = 0;
    double _vccInt = 0;
    double _vccAux = 0;
    int32_t _statusErrors = 0;
    std::vector<uint32_t> _seenNonces;  // results already taken for slot 0's job, under _stateLock
    bool _workRefused = false;          // the last work send failed (warned once), under _stateLock
    std::atomic<int64_t> _resetAtMs{0}; // monotonic ms of the reset that closed the board; 0: none
    std::atomic<bool> _reopenTried{false}; // the board was reopened after that reset, and is closed
    // Monotonic ns before which a board that left a transfer unanswered is not asked; under _stateLock.
    int64_t _askAgainAt = 0;
    ShareStats _stats;

    // Publishes the board's state for snapshot unless a StateHold's sequence is under way (its end
    // publishes); called under the state lock at the end of each operation that changes the state, so
    // the copies follow the changes in order.
    void publish();

private:
    bool slotInRange(int slot) const { return slot >= 0 && slot < _algoCount && !_notConfigured; }
    void clearSlots();
    // Forgets the info block and the slots it gave.
    void forgetConfig();
    void countBadRead();
    // True in the pause after a transfer the board left unanswered.
    bool resting() const { return _askAgainAt != 0 && _clock() < _askAgainAt; }
    // Starts the pause when a transfer's libusb result says the board did not answer; the result.
    int noteAnswer(int result);
    // Sends work bytes with REQ_WORK unless the board rests; libusb's result (a time-out when resting).
    int sendWorkBytes(const uint8_t* data, uint16_t length);
    void pollLocked();
    void sendWorkLocked(int slot, std::shared_ptr<DeviceJob> job);
    int updateConfigLocked();
    // Ends work the board has held past its time-out; a result the same read brought is taken first.
    void restartJob(DeviceJob* job, int64_t elapsedMs);
    // Takes a new result the last read brought for the job; true when there was one (passed or not).
    bool takeResult(DeviceJob* job, int64_t elapsedMs);
    void takeOlderResult(DeviceJob* job, uint32_t prevProgress, int64_t elapsedMs);
    // Stores the result in the job's terms and checks it in software where the algorithm needs it;
    // false when the poll ends there (no rate clamp, no nonce line).
    bool checkResult(DeviceJob* job, uint32_t nonce, float seconds);
    bool checkK12(DeviceJob* job, uint32_t nonce);
    void logNonce(const DeviceJob* job);

    // Serialises the operations that change the board's state (poll, work, configuration, close,
    // reset) between the threads that share a board, and the getters that read that state; held
    // across transfers, so the reports read the published snapshot instead. Recursive because a poll
    // may reset.
    mutable std::recursive_mutex _stateLock;
    int _holds = 0; // StateHolds under way, under _stateLock
    // A leaf lock, held only to copy _published in or out.
    mutable std::mutex _publishedLock;
    BoardSnapshot _published;
};
