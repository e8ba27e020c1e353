#include "devices/idevice.h"

#include <ctime>

uint32_t deviceClockNow()
{
    return uint32_t(std::time(nullptr));
}

IDevice::IDevice() : _openTime(deviceClockNow()) {}

const char* IDevice::algoName(int) const
{
    return nullptr;
}

int IDevice::algoIndex(const AString&) const
{
    return -1;
}

double IDevice::temperature(int) const
{
    return 0.0;
}

double IDevice::voltage(int) const
{
    return 0.0;
}

double IDevice::hashrate(int) const
{
    return 0.0;
}

double IDevice::nominalHashrate(int) const
{
    return 0.0;
}

int IDevice::uptime() const
{
    return hasAlgo(0) ? int(deviceClockNow() - _openTime) : 0;
}
