// IDevice: the interface of every mining device: identity texts, state, algorithm slots, sensors,
// hash rates, work and results, and the share history its statistics come from.
#pragma once

#include <atomic>
#include <cstdint>
#include <deque>
#include <memory>
#include <mutex>

#include "devices/sharesample.h"
#include "vlib/astring.h"

struct DeviceJob;
struct libusb_device;
struct libusb_device_handle;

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
    // Seconds since the last open while slot 0 holds an algorithm, else 0.
    virtual int uptime() const;
    virtual void updateStats() {}
    virtual void report() {}
    virtual void invalidate() = 0;
    virtual uint16_t versionWord() const { return 0; }

    virtual void poll() = 0;
    // The slot keeps its own reference to the job it works on.
    virtual void sendWork(int slot, std::shared_ptr<DeviceJob> job) = 0;
    virtual std::shared_ptr<DeviceJob> currentJob(int slot) = 0;
    virtual bool isBusy(int slot) = 0;
    virtual bool hasAlgo(int slot) const = 0;

    // Set when construction failed; errorText() says why.
    virtual bool hasError() const { return _errorFlag; }
    virtual AString errorText() const { return _errorText; }

    // Shares found, oldest first: appended by the miner core and aged by the statistics, each step
    // under _shareHistoryLock.
    std::mutex _shareHistoryLock;
    std::deque<ShareSample> shareHistory;

protected:
    // The fields that a reopen on the main thread writes while other threads read them; each
    // accessor takes _fieldsLock, a leaf lock held for nothing else.
    void setExtraText(const AString& text);
    uint32_t openTime() const;
    void setOpenTime(uint32_t seconds);

    AString _manufacturer = "Unknown";
    AString _product = "Unknown";
    AString _serial;
    AString _biosVersion;
    std::atomic<bool> _errorFlag{false}; // a reopen clears it while other threads may read it
    AString _errorText;
    mutable std::mutex _fieldsLock;

private:
    AString _extraText;
    uint32_t _openTime; // wall-clock seconds
};

// The wall clock in whole seconds, as device times are kept.
uint32_t deviceClockNow();
// The board needs an image for algo: it has no configured slot, or its slot 0 runs another algorithm
// or one the algorithm table does not know.
bool needsImage(const IDevice& board, const AString& algo);
// What the board's slot 0 runs, for a message: the algorithm's name, or "an unknown algorithm (id 0x7E)"
// for an id the algorithm table does not know.
AString slotAlgoText(const IDevice& board);
