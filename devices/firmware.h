// Firmware: the store of FPGA configuration images and the listeners told when an image changes state.
#pragma once

#include <cstdint>
#include <memory>
#include <mutex>
#include <vector>

#include "vlib/astring.h"

// The state of an image as listeners are told it.
enum class FwStatus : int32_t
{
    Verified = 1, // present, header matches its name
    Failed = 2,   // present, failed that check
    Download = 3, // to be downloaded
};

// Listener for image events, called on the thread that settles an image's state.
class IFirmwareListener
{
public:
    virtual ~IFirmwareListener() {}
    virtual void onFirmwareStatus(const AString& file, FwStatus status) = 0;
};

class Firmware
{
public:
    // Appends the listener under the listener lock; it stays until the store shuts down.
    // Throws std::system_error when the lock cannot be taken.
    static void addListener(const std::shared_ptr<IFirmwareListener>& listener);

private:
    static inline std::mutex listenersMutex;
    static inline std::vector<std::shared_ptr<IFirmwareListener>> listeners;
};
