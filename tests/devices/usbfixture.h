// UsbFixture: a test with its own mocked USB bus and libusb context, and helpers to reach a
// virtual board's libusb device and to pump libusb's events until something happened.
#pragma once

#include <gtest/gtest.h>
#include <libusb-1.0/libusb.h>

#include <functional>
#include <memory>

#include "devices/usbdevice.h"
#include "tests/devices/virtual/mockbus.h"
#include "tests/devices/virtual/vt01board.h"

// The USB layer alone, with the board protocol operations left empty and the fields tests read.
class TestUsbDevice : public USBDevice
{
public:
    using USBDevice::_interfaceCount;
    using USBDevice::_productId;
    using USBDevice::_vendorId;
    using USBDevice::openTime;
    using USBDevice::setOpenTime;
    using USBDevice::USBDevice;
    int updateConfig() override { return 0; }
    void invalidate() override {}
    void poll() override {}
    void sendWork(int, std::shared_ptr<DeviceJob>) override {}
    std::shared_ptr<DeviceJob> currentJob(int) override { return nullptr; }
};

class UsbFixture : public ::testing::Test
{
protected:
    // Lets every reboot under way finish, then drops the fixture's devices and context; may run twice.
    void TearDown() override;

    // A board with that identity plugged in behind the port chain of a bus.
    std::shared_ptr<VirtualBoard> plug(BoardIdentity id = {}, int busNumber = 1,
                                       std::vector<int> ports = {1, 4});
    // The libusb context, made on first use (after the boards present at start are plugged in).
    libusb_context* context();
    // The board's current libusb device (a reference the fixture drops at the end), waiting up to
    // 3 s for libusb to see it; null when it never shows up.
    libusb_device* find(const VirtualBoard& board);
    // Handles libusb events until done() holds or timeoutMs passed; returns done().
    bool pumpUntil(const std::function<bool()>& done, int timeoutMs = 3000);

    MockBus bus;

private:
    libusb_context* _ctx = nullptr;
    std::vector<libusb_device*> _refs;
};
