// IDeviceSink: the one call by which the device manager hands a newly found board to the miner core,
// so the device layer never needs the miner core's headers.
#pragma once

#include <memory>

class VT01Device;

class IDeviceSink
{
public:
    virtual ~IDeviceSink() = default;
    // A board object made for a serial seen for the first time (it may carry an open error).
    virtual void addDevice(const std::shared_ptr<VT01Device>& board) = 0;
};
