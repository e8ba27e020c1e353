/*
 * Wraps one libusb device for a VT01 board. The object holds a libusb reference to the device from
 * construction to destruction. Its handle lives under _handleLock: open, close, reopen, reset and
 * interface claims take the lock exclusively, and transfers share it, so no transfer runs while
 * the handle changes. Opening records the bus, port path and link speed under _fieldsLock, and the
 * transfer time-out is derived from that speed. readSerial instead opens a short-lived handle of
 * its own and returns one of three error strings, which isSerialError recognizes.
 */
#include "devices/usbdevice.h"

#include <libusb-1.0/libusb.h>

#include <mutex>

#include "config/conf.h"
#include "config/logcategories.h"
#include "devices/vt01protocol.h"
#include "utils/format.h"
#include "vlib/logging.h"

namespace {

bool confFlag(FlagKey key)
{
    return Conf::instance()->getBool(key);
}

// The serial as it names the board everywhere (lists, logs, the API, the command line, the device
// manager's rules): the first 63 characters read, control characters written as "\xNN" so that no
// board can put a terminal sequence on a console through its name. Both reads of it go through here,
// so they agree on every board.
AString serialText(const AString& read)
{
    return printableText(read.left(63));
}

} // namespace

uint32_t USBDevice::linkSpeedOf(int speedCode)
{
    // Maps libusb speed codes to megabits per second; low speed's 1.5 rounds down to 1. Codes not
    // listed, including unknown speed, give 0, the same value openFailed stores.
    switch (speedCode) {
    case 1:
        return 1;
    case 2:
        return 12;
    case 3:
        return 480;
    case 4:
        return 5000;
    case 5:
        return 10000;
    case 6:
        return 20000;
    case 7:
        return 40000;
    default:
        return 0;
    }
}

USBDevice::USBDevice(libusb_device* device)
{
    // The reference is taken before opening so the device outlives a failed open until the
    // destructor drops it.
    setUsbDevice(device);
    std::unique_lock lock(_handleLock);
    if (!openLocked()) {
        _errorFlag = true;
        _errorText = "Failed to connect to device";
        closeLocked();
        return;
    }
    // Runs while the exclusive lock is still held, since string descriptors are read through
    // _handle.
    readIdentity();
    _notConfigured = false;
}

USBDevice::~USBDevice()
{
    // The handle is closed before the device reference is dropped, so libusb never holds an open
    // handle to an unreferenced device.
    close();
    setUsbDevice(nullptr);
}

void USBDevice::setUsbDevice(libusb_device* device)
{
    // Taking the new reference before dropping the old one keeps the count above zero when the
    // same device is passed again.
    if (device)
        libusb_ref_device(device);
    if (_libusbDevice)
        libusb_unref_device(_libusbDevice);
    _libusbDevice = device;
}

// Vendor, product and the three identity strings; a string that cannot be read keeps its default.
void USBDevice::readIdentity()
{
    // desc starts zeroed, so if the descriptor cannot be read all three indexes stay 0 and every
    // string is skipped.
    libusb_device_descriptor desc{};
    if (libusb_get_device_descriptor(_libusbDevice, &desc) == 0) {
        _vendorId = desc.idVendor;
        _productId = desc.idProduct;
    }
    struct Field
    {
        uint8_t index;
        AString& text;
        const char* name;
    } fields[] = {{desc.iManufacturer, _manufacturer, "iManufacturer"},
                  {desc.iProduct, _product, "iProduct"},
                  {desc.iSerialNumber, _serial, "iSerialNumber"}};
    for (Field& f : fields) {
        if (f.index == 0)
            continue;
        unsigned char buf[256] = {};
        int r = libusb_get_string_descriptor_ascii(_handle, f.index, buf, sizeof buf);
        if (r > 0)
            f.text.assign(reinterpret_cast<char*>(buf), size_t(r));
        else if (confFlag("deepdebug"))
            vlogUtils("error", "USBDevice::USBDevice error reading {}: {}", f.name, r);
    }
    // Only the serial is cut and escaped; manufacturer and product keep the bytes as read.
    _serial = serialText(_serial);
}

bool USBDevice::isOpen() const
{
    std::shared_lock lock(_handleLock);
    return _handle != nullptr;
}

libusb_device_handle* USBDevice::handle() const
{
    std::shared_lock lock(_handleLock);
    return _handle;
}

bool USBDevice::open()
{
    std::unique_lock lock(_handleLock);
    return openLocked();
}

bool USBDevice::openLocked()
{
    // Flags reset on every attempt, so an earlier failure's error flag does not survive a
    // successful reopen.
    _interfaceClaimed = _errorFlag = _notConfigured = false;
    if (_handle) {
        if (confFlag("deepdebug") && confFlag("logdevice"))
            logWarning("USBDevice::open called on seemingly open device");
        markOpened();
        return true;
    }
    if (!_libusbDevice)
        return openFailed("Device disconnected during open");
    _busNumber = libusb_get_bus_number(_libusbDevice);
    const AString path = portPathOf(_libusbDevice);
    {
        std::lock_guard<std::mutex> guard(_fieldsLock);
        _portPath = path;
        _linkSpeed = linkSpeedOf(libusb_get_device_speed(_libusbDevice));
    }
    // The previous failure text is saved before being cleared, so a retry that fails the same way
    // is not logged again.
    const AString lastFailure = extraString();
    setExtraText("");

    int r = libusb_open(_libusbDevice, &_handle);
    if (r != 0) {
        _handle = nullptr;
        AString reason = r == LIBUSB_ERROR_ACCESS      ? AString("Access denied")
                         : r == LIBUSB_ERROR_NO_DEVICE ? AString("Device disconnected during open")
                                                       : fmt::format("USBDevice::open() err: {}", r);
        // An open tried again that fails as the last one did says nothing new.
        if (reason != lastFailure)
            vlogUtils("error", "device_open error: {} {}\n", r, reason);
        return openFailed(reason);
    }
    libusb_config_descriptor* config = nullptr;
    r = libusb_get_config_descriptor(_libusbDevice, 0, &config);
    if (r != 0) {
        vlogUtils("error", "libusb_get_config_descriptor {}", r);
    } else {
        // A configuration reporting zero interfaces counts as one, so claimInterface's count − 1
        // is never −1. When the descriptor read fails, the previous count is kept.
        _interfaceCount = config->bNumInterfaces ? config->bNumInterfaces : 1;
        libusb_free_config_descriptor(config);
    }
    markOpened();
    return true;
}

bool USBDevice::openFailed(const AString& reason)
{
    setExtraText(reason);
    std::lock_guard<std::mutex> guard(_fieldsLock);
    _linkSpeed = 0;
    return false;
}

AString USBDevice::portPathOf(libusb_device* device)
{
    uint8_t ports[7];
    // Seven is the deepest hub chain USB allows. If libusb reports an error (a negative count),
    // the loop adds nothing and the path is just "bus-".
    int count = libusb_get_port_numbers(device, ports, sizeof ports);
    AString path = std::to_string(libusb_get_bus_number(device)) + "-";
    for (int i = 0; i < count; ++i) {
        if (i)
            path += '.';
        // Example: bus 1, ports 2 then 4 give "1-2.4".
        path += std::to_string(ports[i]);
    }
    return path;
}

AString USBDevice::portPath() const
{
    std::lock_guard<std::mutex> guard(_fieldsLock);
    return _portPath;
}

uint32_t USBDevice::linkSpeed() const
{
    std::lock_guard<std::mutex> guard(_fieldsLock);
    return _linkSpeed;
}

void USBDevice::close()
{
    std::unique_lock lock(_handleLock);
    closeLocked();
}

void USBDevice::closeLocked()
{
    if (!_handle)
        return;
    libusb_release_interface(_handle, 0);
    libusb_close(_handle);
    _handle = nullptr;
}

bool USBDevice::reopen()
{
    std::unique_lock lock(_handleLock);
    // Close and open happen under one exclusive hold, so no transfer sees the handle between them.
    closeLocked();
    return openLocked();
}

void USBDevice::reset()
{
    std::unique_lock lock(_handleLock);
    // The exclusive lock keeps transfers out while libusb resets the board.
    if (_handle)
        libusb_reset_device(_handle);
    else
        logDevice("USBDevice::reset() call on closed device");
}

int USBDevice::claimInterface()
{
    std::unique_lock lock(_handleLock);
    if (!_handle)
        return LIBUSB_ERROR_NO_DEVICE;
    // Claims the last interface: with two interfaces, number 1.
    int number = int(_interfaceCount) - 1;
    int r = libusb_claim_interface(_handle, number);
    if (r != 0)
        logWarning("Failed to claim interface {} of the USB device. Is it used by another app?", number);
    else
        _interfaceClaimed = true;
    return r;
}

void USBDevice::releaseInterface()
{
    std::unique_lock lock(_handleLock);
    if (_handle && libusb_release_interface(_handle, int(_interfaceCount) - 1) == 0)
        _interfaceClaimed = false;
}

unsigned USBDevice::timeoutMs() const
{
    return vt01TransferTimeoutMs(linkSpeed());
}

int USBDevice::controlTransfer(uint8_t requestType, uint8_t request, uint16_t value, uint16_t index,
                               uint8_t* data, uint16_t length)
{
    std::shared_lock lock(_handleLock);
    if (!_handle)
        return LIBUSB_ERROR_NO_DEVICE;
    // Returns bytes transferred or a negative libusb error. The time-out follows the link speed
    // recorded at open.
    return libusb_control_transfer(_handle, requestType, request, value, index, data, length, timeoutMs());
}

int USBDevice::controlRead(uint8_t requestType, uint8_t request, uint16_t value, uint16_t index,
                           uint8_t* data, uint16_t length)
{
    // A missing buffer, zero length or closed handle returns 0 without a transfer. If the board
    // closes between this check and the transfer, the result is LIBUSB_ERROR_NO_DEVICE instead.
    if (!data || length == 0 || !isOpen())
        return 0;
    return controlTransfer(requestType, request, value, index, data, length);
}

int USBDevice::sendData(uint8_t endpoint, const uint8_t* data, int length)
{
    std::shared_lock lock(_handleLock);
    if (!_handle)
        return 0;
    int transferred = 0;
    // libusb takes a non-const buffer for both directions; an OUT transfer only reads it.
    int r = libusb_bulk_transfer(_handle, endpoint, const_cast<uint8_t*>(data), length, &transferred,
                                 timeoutMs());
    if (r != 0 && confFlag("deepdebug") && confFlag("logdevice"))
        logDebug("USBDevice::sendData error: {}", r);
    // Returns the byte count rather than the error code; libusb also fills transferred on a
    // time-out, so a partial send reports its bytes.
    return transferred;
}

static const char SERIAL_OPEN_ERROR[] = "error open";
static const char SERIAL_DESCRIPTOR_ERROR[] = "error descr";
static const char SERIAL_READ_ERROR[] = "error read";

bool USBDevice::isSerialError(const AString& serial)
{
    return serial == SERIAL_OPEN_ERROR || serial == SERIAL_DESCRIPTOR_ERROR || serial == SERIAL_READ_ERROR;
}

AString USBDevice::readSerial(libusb_device* device)
{
    if (!device)
        return "";
    libusb_device_handle* h = nullptr;
    if (libusb_open(device, &h) != 0)
        return SERIAL_OPEN_ERROR;
    AString serial;
    libusb_device_descriptor desc{};
    if (libusb_get_device_descriptor(device, &desc) != 0) {
        libusb_close(h);
        return SERIAL_DESCRIPTOR_ERROR;
    }
    uint8_t buf[256];
    int r = libusb_control_transfer(h, LIBUSB_ENDPOINT_IN, LIBUSB_REQUEST_GET_DESCRIPTOR,
                                    (LIBUSB_DT_STRING << 8) | VT01_SERIAL_INDEX, VT01_LANGID, buf, sizeof buf,
                                    VT01_SERIAL_TIMEOUT_MS);
    // A stall is the board's answer that it has no serial; a time-out or a lost transfer says
    // nothing about the serial, so it must not read as an empty one.
    if (r < 0 && r != LIBUSB_ERROR_PIPE) {
        libusb_close(h);
        return SERIAL_READ_ERROR;
    }
    // UTF-16LE code units after the two-byte header, one character each; non-ASCII becomes "?".
    for (int i = 2; i + 1 < r; i += 2) {
        unsigned unit = buf[i] | buf[i + 1] << 8;
        serial += unit < 128 ? char(unit) : '?';
    }
    libusb_close(h);
    return serialText(serial);
}
