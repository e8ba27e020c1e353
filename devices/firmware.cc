#include "devices/firmware.h"

void Firmware::addListener(const std::shared_ptr<IFirmwareListener>& listener)
{
    std::lock_guard lock(listenersMutex);
    listeners.push_back(listener);
}
