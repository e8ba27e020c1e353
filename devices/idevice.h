// IDevice: the interface of every mining device: identity texts, state, algorithm slots, sensors,
// hash rates, work and results, and the share history its statistics come from.
#pragma once

#include <atomic>
#include <cstdint>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>

#include "devices/boardsnapshot.h"
#include "devices/sharesample.h"
#include "devices/sharestats.h"
#include "vlib/astring.h"
#include "vlib/stopwatch.h"

struct DeviceJob;
struct libusb_device;
struct libusb_device_handle;

// Nanoseconds of a monotonic clock: a board measures how long its work runs and how long it has been
// open with it, so a step of the wall clock never stalls or revives a job nor bends an uptime. Tests give
// one they step by hand.
using MonotonicClock = std::function<int64_t()>;

class IDevice
{
public:
    IDevice();
    virtual ~IDevice() = default;
    IDevice(const IDevice&) = delete;
    IDevice& operator=(const IDevice&) = delete;

    virtual bool isValid() const { return false; }
    virtual bool isOpen() const { return false; }
    virtual bool notConfigured() const { return false; }
    virtual libusb_device_handle* handle() const { return nullptr; }
    virtual libusb_device* usbDevice() const { return nullptr; }
    virtual bool open() = 0;
    virtual void close() = 0;
    virtual void reset() = 0;
    virtual bool reopen() = 0;

    virtual const char* manufacturer() const { return _manufacturer.c_str(); }
    virtual const char* product() const { return _product.c_str(); }
    // The board's identity everywhere: lists, logs, API and command line; a USB board's is printable
    // (see USBDevice::readSerial).
    virtual const char* serial() const { return _serial.c_str(); }
    virtual const char* biosVersion() const { return _biosVersion.c_str(); }
    // Device family and bus; 255 = unspecified (a USB device answers 0 for both).
    virtual int deviceType() const { return 255; }
    virtual int busType() const { return 255; }
    // Reason of the last failed open, else empty (a copy: a reopen may replace it meanwhile).
    virtual AString extraString() const;

    virtual int algoCount() const { return 0; }
    // The algorithm name of a slot, or null.
    virtual const char* algoName(int slot) const;
    // The algorithm id a slot reads back, whether the algorithm table knows it or not; 0 for none.
    virtual int slotAlgoId(int) const { return 0; }
    virtual AString firmwareVersion() const { return ""; }
    // The slot running the named algorithm, or -1.
    virtual int algoIndex(const AString& name) const;
    virtual double temperature(int sensor) const;
    virtual double voltage(int rail) const;
    virtual double hashrate(int slot) const;
    virtual double nominalHashrate(int slot) const;
    // Seconds since the last open while slot 0 holds an algorithm, else 0; a clock behind the open
    // time restarts the count from it.
    virtual int uptime() const;
    // The board's state as the reports show it, read by any thread: here from the getters at once; a
    // board whose getters wait on its transfers gives what it last published (VT01Device).
    virtual BoardSnapshot snapshot() { return readSnapshot(*this); }
    virtual void updateStats() {}
    // Ages the share history and gives, at this moment of the clock, the shares sent per minute and
    // the rates the accepted shares prove over the time the board held work (updateShareStats). Any thread.
    ShareStats shareStats();
    // The share statistics, the milliseconds mined and the second since which the board holds work
    // (-1: none), all at one reading of the clock and one step of the time mined. Any thread.
    struct ShareReading
    {
        ShareStats stats;
        uint64_t minedMs = 0;
        int64_t miningSince = -1;
    };
    ShareReading shareReading();
    // Notes a share the board found and the miner sent; hashes: what its own target stands for. Any thread.
    void noteFound(uint64_t hashes);
    // Notes the pool's acceptance of a share of the board: its hashes count in the proven rates and in
    // acceptedHashes alike. Any thread.
    void noteAccepted(uint64_t hashes);
    // Notes the pool's refusal of a share of the board. Any thread.
    void noteRejected();
    // Notes whether the board holds work from a pool now: the miner core tells it every cycle, and a
    // close, reset or reprogramming ends it at once. The rates are over the time it held work. Any thread.
    void noteWork(bool holding);
    // Every millisecond it held work, up to now. Any thread.
    uint64_t minedMs();
    // The second of the clock since which it holds work without a break; -1 while it holds none. Any thread.
    int64_t miningSince();
    // The second of the clock now.
    int64_t clockNow() const { return _clock() / 1000000000; }
    virtual void report() {}
    virtual void invalidate() = 0;
    virtual uint16_t versionWord() const { return 0; }

    virtual void poll() = 0;
    // The slot keeps its own reference to the job it works on.
    virtual void sendWork(int slot, std::shared_ptr<DeviceJob> job) = 0;
    virtual std::shared_ptr<DeviceJob> currentJob(int slot) = 0;
    virtual bool isBusy(int slot) = 0;
    virtual bool hasAlgo(int slot) const = 0;

    // Replaces the monotonic clock (monotonicNs by default); set it before work is sent. The open time
    // comes from it from the next open on.
    void setClock(MonotonicClock clock) { _clock = std::move(clock); }

    // Set when construction failed; errorText() says why.
    virtual bool hasError() const { return _errorFlag; }
    virtual AString errorText() const { return _errorText; }

    // The shares sent and accepted, oldest first: appended by noteFound and noteAccepted and aged by
    // the statistics, each step under _shareHistoryLock.
    std::mutex _shareHistoryLock;
    std::deque<ShareSample> shareHistory;
    // This board's shares by how they ended (the pool's verdict, or dropped unsent), counted by the
    // miner core, and the resets it was given; all only grow while the object lives.
    std::atomic<uint64_t> sharesAccepted{0};
    std::atomic<uint64_t> sharesRejected{0};
    std::atomic<uint64_t> sharesDropped{0};
    std::atomic<uint64_t> resets{0};
    // The hashes the accepted shares stand for, counted by noteAccepted beside the history's entry.
    std::atomic<uint64_t> acceptedHashes{0};
    // The second of the clock of its newest share found (noteFound), accepted and rejected; -1: none yet.
    std::atomic<int64_t> lastFound{-1};
    std::atomic<int64_t> lastAccepted{-1};
    std::atomic<int64_t> lastRejected{-1};

protected:
    // The fields that a reopen on the main thread writes while other threads read them; each
    // accessor takes _fieldsLock, a leaf lock held for nothing else.
    void setExtraText(const AString& text);
    // The clock's second of the last open.
    int64_t openTime() const;
    void setOpenTime(int64_t seconds);
    // Records the clock's current second as the time of the last open.
    void markOpened();
    // Seconds since the last open when slot 0 holds an algorithm (holdsAlgo), else 0: the uptime.
    int uptimeOf(bool holdsAlgo) const;

    AString _manufacturer = "Unknown";
    AString _product = "Unknown";
    AString _serial;
    AString _biosVersion;
    std::atomic<bool> _errorFlag{false}; // a reopen clears it while other threads may read it
    AString _errorText;
    mutable std::mutex _fieldsLock;
    MonotonicClock _clock = monotonicNs;

private:
    // Seconds of the clock.
    uint32_t clockSeconds() const;

    std::mutex _minedLock; // a leaf lock, over _mined alone
    MinedTime _mined;
    AString _extraText;
    mutable int64_t _openTime; // seconds of _clock; an uptime read behind it moves it back
};

// The board needs an image for algo: it has no configured slot, or its slot 0 runs another algorithm
// or one the algorithm table does not know.
bool needsImage(const IDevice& board, const AString& algo);
// The algorithm the board mines for a pool of poolAlgorithm: the pool's when slot 0 runs its algorithm
// id ("keccak" and "keccakc" share one id and one image), else slot 0's name; empty when it has none.
AString miningAlgorithm(const IDevice& board, const AString& poolAlgorithm);
AString miningAlgorithm(const BoardSnapshot& board, const AString& poolAlgorithm);
// What the board's slot 0 runs, for a message: the algorithm's name, or "an unknown algorithm (id 0x7E)"
// for an id the algorithm table does not know.
AString slotAlgoText(const IDevice& board);
