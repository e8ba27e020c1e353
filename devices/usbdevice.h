// USBDevice: the USB side of a board on libusb-1.0: open and close, port path and link speed,
// interface claim and release, control and bulk transfers with speed-dependent time-outs, and the
// serial read made before a board object exists.
#pragma once

#include <shared_mutex>

#include "devices/idevice.h"

class USBDevice : public IDevice
{
public:
    // Opens the device and reads its identity; a failed open leaves hasError() set and no handle.
    explicit USBDevice(libusb_device* device);
    ~USBDevice() override;

    bool isValid() const override { return _libusbDevice != nullptr; }
    bool isOpen() const override;
    bool notConfigured() const override { return _notConfigured; }
    libusb_device_handle* handle() const override;
    libusb_device* usbDevice() const override { return _libusbDevice; }
    // Opens the handle and reads port path, link speed and interface count; false (with the reason
    // in extraString()) when libusb refuses, with an error line unless the last open failed alike.
    // True at once when already open.
    bool open() override;
    // Releases interface 0 and closes the handle; nothing when closed.
    void close() override;
    // A USB port reset of the open device.
    void reset() override;
    bool reopen() override;
    int deviceType() const override { return 0; }
    int busType() const override { return 0; }
    bool isBusy(int) override { return false; }
    bool hasAlgo(int) const override { return false; }

    // Claims the last interface; libusb's result, -4 without a handle.
    virtual int claimInterface();
    // Releases the last interface.
    virtual void releaseInterface();
    // Reads the board's configuration; 0 or a negative code (the board protocol layer implements it).
    virtual int updateConfig() = 0;

    // The same board came back as a new bus device; takes a reference on it.
    void setUsbDevice(libusb_device* device);

    // A control transfer; bytes transferred or libusb's negative code, -4 without a handle.
    int controlTransfer(uint8_t requestType, uint8_t request, uint16_t value, uint16_t index, uint8_t* data,
                        uint16_t length);
    // As controlTransfer, but 0 without any transfer when there is no handle, buffer or length.
    int controlRead(uint8_t requestType, uint8_t request, uint16_t value, uint16_t index, uint8_t* data,
                    uint16_t length);
    // A bulk OUT transfer; the number of bytes transferred (0 without a handle).
    int sendData(uint8_t endpoint, const uint8_t* data, int length);

    // The board's serial (string 3, UTF-16LE reduced to ASCII, its first 63 characters, control
    // characters written as "\xNN", as serial() gives it) read on a short-lived handle; "" without a
    // device or when the board stalls the read, "error open", "error descr" or "error read" when
    // opening, the device descriptor or the read itself fails.
    static AString readSerial(libusb_device* device);
    // True for the texts readSerial gives when it could not read the board at all.
    static bool isSerialError(const AString& serial);
    // Mbit/s of a libusb speed code; 0 for an unknown one.
    static uint32_t linkSpeedOf(int speedCode);
    // The bus number and the port chain of a bus device ("3-1.4").
    static AString portPathOf(libusb_device* device);

    // "n/a" until opened, then the bus number and the port chain ("3-1.4"); a copy.
    AString portPath() const;
    // Mbit/s; 0 while closed or unknown.
    uint32_t linkSpeed() const;

protected:
    libusb_device* _libusbDevice = nullptr; // referenced while held
    libusb_device_handle* _handle = nullptr;
    bool _notConfigured = false;
    bool _interfaceClaimed = false;
    uint8_t _interfaceCount = 0;
    uint16_t _vendorId = 0;
    uint16_t _productId = 0;
    uint8_t _busNumber = 0;

private:
    bool openLocked();
    // Records a failed open: its reason, and no link speed.
    bool openFailed(const AString& reason);
    void closeLocked();
    void readIdentity();
    unsigned timeoutMs() const;

    // Transfers share it; open, close, reset, claim and release take it alone, so no thread frees
    // the handle under another one's transfer.
    mutable std::shared_mutex _handleLock;
    // Under _fieldsLock: written by open, read by the other threads.
    AString _portPath = "n/a";
    uint32_t _linkSpeed = 0;
};
