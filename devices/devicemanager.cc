#include "devices/devicemanager.h"

#include <fmt/format.h>
#include <libusb-1.0/libusb.h>

#include <algorithm>
#include <exception>

#include "config/conf.h"
#include "config/logcategories.h"
#include "devices/devicesink.h"
#include "devices/vt01device.h"
#include "devices/vt01link.h"
#include "devices/vt01protocol.h"
#include "utils/appstate.h"
#include "utils/format.h"
#include "vlib/color.h"
#include "vlib/logging.h"
#include "vlib/stopwatch.h"

namespace {

// A queued libusb device whose reference is dropped when the handling ends, whatever happens.
struct DeviceRef
{
    libusb_device* device;
    ~DeviceRef()
    {
        if (device)
            libusb_unref_device(device);
    }
};

// Takes the front entry of a queue under its lock; null when empty.
libusb_device* takeFront(std::mutex& lock, std::deque<libusb_device*>& queue)
{
    std::lock_guard<std::mutex> guard(lock);
    if (queue.empty())
        return nullptr;
    libusb_device* device = queue.front();
    queue.pop_front();
    return device;
}

void dropAll(std::mutex& lock, std::deque<libusb_device*>& queue)
{
    while (libusb_device* device = takeFront(lock, queue))
        libusb_unref_device(device);
}

// Drops the entries of a list of kept arrivals that hold that device, or all of them for null, and
// releases their libusb references outside the lock.
template <typename Kept> void dropKept(std::mutex& lock, std::deque<Kept>& kept, libusb_device* device)
{
    std::vector<libusb_device*> dropped;
    {
        std::lock_guard<std::mutex> guard(lock);
        auto stays = std::stable_partition(kept.begin(), kept.end(),
                                           [&](const Kept& k) { return device && k.device != device; });
        for (auto it = stays; it != kept.end(); ++it)
            dropped.push_back(it->device);
        kept.erase(stays, kept.end());
    }
    for (libusb_device* d : dropped)
        libusb_unref_device(d);
}

// True when libusb still lists the device on its bus.
bool stillPresent(libusb_device* device)
{
    if (!device)
        return false;
    libusb_device** list = nullptr;
    ssize_t n = libusb_get_device_list(nullptr, &list);
    bool found = false;
    for (ssize_t i = 0; i < n && !found; ++i)
        found = list[i] == device;
    if (n >= 0)
        libusb_free_device_list(list, 1);
    return found;
}

// A board's serial refused because the maker never set it up: empty, or eight zeros first.
bool misconfiguredSerial(const AString& serial)
{
    return serial.empty() || serial.compare(0, 8, "00000000") == 0;
}

} // namespace

AString linkSpeedText(uint32_t mbits, const char* slowMark)
{
    if (mbits == 0)
        return "Unknown speed";
    AString text =
        mbits > 999 ? fmt::format("{}{}", mbits / 1000, "GBit/s") : fmt::format("{}{}", mbits, "MBit/s");
    if (mbits < 480)
        return colorYellow(text + " " + slowMark) + "\033[90m";
    return text;
}

void DeviceManager::initUSB()
{
    std::lock_guard<std::mutex> guard(_usbLock);
    if (_usbReady)
        return;
    int r = libusb_init(nullptr);
    if (r < 0) {
        logError("USB is not available ({}): the miner runs without boards", libusb_error_name(r));
        return;
    }
    _usbReady = true;
    if (Conf::instance()->getBool("loglibusb"))
        libusb_set_option(nullptr, LIBUSB_OPTION_LOG_LEVEL, 4);
    libusb_hotplug_callback_handle handle = 0;
    auto events =
        libusb_hotplug_event(LIBUSB_HOTPLUG_EVENT_DEVICE_ARRIVED | LIBUSB_HOTPLUG_EVENT_DEVICE_LEFT);
    r = libusb_hotplug_register_callback(
        nullptr, events, LIBUSB_HOTPLUG_ENUMERATE, VT01_VENDOR_ID, LIBUSB_HOTPLUG_MATCH_ANY,
        LIBUSB_HOTPLUG_MATCH_ANY,
        [](libusb_context* c, libusb_device* d, libusb_hotplug_event e, void* u) {
            return onHotplug(c, d, int(e), u);
        },
        nullptr, &handle);
    if (r != LIBUSB_SUCCESS) {
        logError("USB hot-plug is not available ({}): no board will be found", libusb_error_name(r));
        return;
    }
    _hotplugHandle = handle;
    _hotplugRegistered = true;
}

void DeviceManager::deregisterHotplug()
{
    std::lock_guard<std::mutex> guard(_usbLock);
    if (!_hotplugRegistered)
        return;
    libusb_hotplug_deregister_callback(nullptr, _hotplugHandle);
    _hotplugRegistered = false;
    _hotplugHandle = 0;
}

void DeviceManager::exitUSB()
{
    deregisterHotplug();
    dropAll(_arrivedLock, _arrived);
    dropAll(_leftLock, _left);
    dropUnread(nullptr);
    dropRefused(nullptr);
    {
        std::lock_guard<std::mutex> guard(_unreadLock);
        _unreadable.clear();
    }
    std::lock_guard<std::mutex> guard(_usbLock);
    if (!_usbReady)
        return;
    libusb_exit(nullptr);
    _usbReady = false;
}

bool DeviceManager::usbAvailable()
{
    std::lock_guard<std::mutex> guard(_usbLock);
    return _usbReady;
}

int DeviceManager::onHotplug(libusb_context*, libusb_device* device, int event, void*)
{
    // The reference keeps the device readable until its event is handled, even when libusb has
    // already seen it leave (a rebooting board leaves and returns within one pass).
    if (event == LIBUSB_HOTPLUG_EVENT_DEVICE_ARRIVED) {
        std::lock_guard<std::mutex> guard(_arrivedLock);
        _arrived.push_back(libusb_ref_device(device));
    } else if (event == LIBUSB_HOTPLUG_EVENT_DEVICE_LEFT) {
        std::lock_guard<std::mutex> guard(_leftLock);
        _left.push_back(libusb_ref_device(device));
    }
    return 0;
}

void DeviceManager::handleEvents()
{
    if (!usbAvailable())
        return;
    timeval tv{0, 100};
    libusb_handle_events_timeout_completed(nullptr, &tv, nullptr);
}

void DeviceManager::loopOnce()
{
    try {
        handleEvents();
        updateUSB(true);
    } catch (const std::exception& e) {
        logDebug("Exception: {}", e.what());
    }
}

void DeviceManager::updateUSB(bool notify)
{
    while (libusb_device* device = takeFront(_leftLock, _left)) {
        DeviceRef ref{device};
        handleDeparture(device);
    }
    retryUnread(notify);
    while (libusb_device* device = takeFront(_arrivedLock, _arrived)) {
        DeviceRef ref{device};
        AString error = handleArrival(device, notify);
        if (!error.empty() && keepUnread(device, error, monotonicMs())) {
            ref.device = nullptr;
            logWarning("DeviceManager::updateUSB cannot read the serial of a board ({}); trying again",
                       error);
        }
    }
    // After the arrivals: a board that rebooted within the pass is back in its place first.
    retryRefused(notify);
    reopenUnrebooted();
}

void DeviceManager::reopenUnrebooted()
{
    using Step = VT01Device::ResetReopen;
    const int64_t due = monotonicMs() - REBOOT_WAIT_MS;
    for (const auto& board : devices()) {
        // A board that rebooted has left (its departure closed it, which forgets the reset) and comes
        // back as an arrival.
        const Step step = board->reopenAfterReset(due);
        if (step == Step::None || !stillPresent(board->usbDevice()))
            continue;
        const AString shown = printableText(board->serial());
        if (step == Step::First)
            logWarning("VT01 USB [{}] - the board did not reboot after its reset; opening it again", shown);
        if (reopenInPlace(board))
            logConnected(*board);
        else if (step == Step::First)
            logWarning("VT01 USB [{}] - the board could not be opened again ({}); trying again at each pass",
                       shown, printableText(board->extraString()));
    }
}

bool DeviceManager::reopenInPlace(const std::shared_ptr<VT01Device>& board)
{
    // One step for the threads that read the board: none sees it configured before its state is read.
    auto state = board->lockState();
    reopen(board, board->usbDevice());
    if (!board->isOpen())
        return false;
    // Mostly the board's switch into programming mode, or its programming, had failed: still in
    // programming mode, its info block names the image the switch erased. Only a board that says it
    // left programming mode keeps what the block says; the others need an image.
    const uint8_t mode = vt01ProgramState(*board);
    if (mode == VT01_STATE_PROGRAMMING || mode == VT01_STATE_FAILED)
        board->invalidate();
    return true;
}

void DeviceManager::retryUnread(bool notify)
{
    int64_t now = monotonicMs();
    std::vector<UnreadArrival> due;
    {
        std::lock_guard<std::mutex> guard(_unreadLock);
        auto later = std::stable_partition(_unread.begin(), _unread.end(),
                                           [&](const UnreadArrival& u) { return u.nextMs <= now; });
        due.assign(_unread.begin(), later);
        _unread.erase(_unread.begin(), later);
    }
    for (const UnreadArrival& u : due) {
        DeviceRef ref{u.device};
        AString error = handleArrival(u.device, notify);
        if (!error.empty() && keepUnread(u.device, error, u.firstMs))
            ref.device = nullptr;
    }
}

bool DeviceManager::keepUnread(libusb_device* device, const AString& error, int64_t firstMs)
{
    int64_t now = monotonicMs();
    const bool present = stillPresent(device);
    // A board that has left gets its departure, not another try.
    if (now - firstMs >= SERIAL_RETRY_WINDOW_MS || !present) {
        giveUpUnread(device, error, present);
        return false;
    }
    std::lock_guard<std::mutex> guard(_unreadLock);
    _unread.push_back({device, firstMs, now + SERIAL_RETRY_PAUSE_MS});
    return true;
}

void DeviceManager::giveUpUnread(libusb_device* device, const AString& error, bool present)
{
    logError("DeviceManager::updateUSB cannot read the serial of a board ({}); it is left alone", error);
    if (!present)
        return;
    std::lock_guard<std::mutex> guard(_unreadLock);
    _unreadable.push_back(USBDevice::portPathOf(device));
}

void DeviceManager::updateUntilSerialsRead()
{
    auto pending = [] {
        std::lock_guard<std::mutex> guard(_unreadLock);
        return !_unread.empty();
    };
    // Each kept arrival ends with its window, counted from its first failed read; the deadline leaves
    // room for the time-outs of that first pass and guards against a board that keeps arriving anew.
    const int64_t deadline = monotonicMs() + 2 * SERIAL_RETRY_WINDOW_MS;
    updateUSB(false);
    while (pending() && !AppState::quitRequested && monotonicMs() < deadline) {
        msleep(int(SERIAL_RETRY_PAUSE_MS / 5));
        handleEvents();
        updateUSB(false);
    }
    // What still waits when the passes end is given up here, so the command can name it.
    std::deque<UnreadArrival> left;
    {
        std::lock_guard<std::mutex> guard(_unreadLock);
        left.swap(_unread);
    }
    for (const UnreadArrival& u : left) {
        giveUpUnread(u.device, "no serial within the passes", stillPresent(u.device));
        libusb_unref_device(u.device);
    }
}

std::vector<AString> DeviceManager::unreadableBoards()
{
    std::lock_guard<std::mutex> guard(_unreadLock);
    return _unreadable;
}

void DeviceManager::dropUnread(libusb_device* device)
{
    dropKept(_unreadLock, _unread, device);
}

std::vector<DeviceManager::RefusedBoard> DeviceManager::refusedBoards()
{
    std::lock_guard<std::mutex> guard(_refusedLock);
    std::vector<RefusedBoard> boards;
    for (const RefusedArrival& r : _refused)
        boards.push_back(r.board);
    return boards;
}

void DeviceManager::keepRefused(libusb_device* device, const AString& serial)
{
    std::lock_guard<std::mutex> guard(_refusedLock);
    if (std::any_of(_refused.begin(), _refused.end(),
                    [&](const RefusedArrival& r) { return r.device == device; }))
        return;
    _refused.push_back({libusb_ref_device(device), {serial, USBDevice::portPathOf(device)}});
}

void DeviceManager::retryRefused(bool notify)
{
    std::deque<RefusedArrival> waiting;
    {
        std::lock_guard<std::mutex> guard(_refusedLock);
        waiting.swap(_refused);
    }
    for (const RefusedArrival& r : waiting) {
        DeviceRef ref{r.device};
        if (!stillPresent(r.device))
            continue;
        // A holder closed but still on the bus (its reset, a failed open) keeps its place.
        const std::shared_ptr<VT01Device> holder = find(r.board.serial);
        if (!holder || !stillPresent(holder->usbDevice())) {
            const AString error = handleArrival(r.device, notify);
            if (!error.empty() && keepUnread(r.device, error, monotonicMs()))
                ref.device = nullptr;
            continue;
        }
        std::lock_guard<std::mutex> guard(_refusedLock);
        _refused.push_back(r);
        ref.device = nullptr;
    }
}

void DeviceManager::dropRefused(libusb_device* device)
{
    dropKept(_refusedLock, _refused, device);
}

void DeviceManager::handleDeparture(libusb_device* device)
{
    dropUnread(device);
    dropRefused(device);
    for (const auto& board : devices()) {
        if (board->usbDevice() == device)
            closeDeparted(*board);
    }
}

void DeviceManager::closeDeparted(VT01Device& board)
{
    logInfo("Device disconnected {}", printableText(board.serial()));
    board.close();
}

AString DeviceManager::handleArrival(libusb_device* device, bool notify)
{
    libusb_device_descriptor desc{};
    int r = libusb_get_device_descriptor(device, &desc);
    if (r != 0) {
        logError("DeviceManager::updateUSB failed to read device descriptor {}", r);
        return "";
    }
    if (desc.idVendor != VT01_VENDOR_ID || desc.idProduct != VT01_PRODUCT_ID)
        return "";
    AString serial = USBDevice::readSerial(device);
    AString shown = printableText(serial);
    if (USBDevice::isSerialError(serial))
        return serial;
    if (misconfiguredSerial(serial)) {
        logDevice(fmt::format("VT01 USB [{}] - Device is misconfigured. Device disconnected.", shown));
        logWarning("VT01 USB [{}] - Device disabled.", shown);
        return "";
    }
    std::shared_ptr<VT01Device> board = find(serial);
    if (board) {
        logDevice(fmt::format("DeviceManager::updateUSB re-opening USB device '{}'", shown));
        if (!reopen(board, device))
            return "";
    } else {
        board = std::make_shared<VT01Device>(device);
        add(board, notify);
    }
    logConnected(*board);
    return "";
}

void DeviceManager::logConnected(const VT01Device& board)
{
    AString path = board.portPath();
    AString port = path.empty() ? AString() : AString("to USB:") + path;
    logInfo("Device connected {}-{} {} @ {}", printableText(board.product()), printableText(board.serial()),
            port, linkSpeedText(board.linkSpeed(), "!!Slow BUS!!"));
}

// A known serial arrived again: normally the board came back after leaving (or rebooting). While its
// object is still open on a device that is still on the bus, the newcomer is a second board with
// the same serial and is refused, kept in sight until the serial is free; an open object on a device
// that is gone is closed first.
bool DeviceManager::reopen(const std::shared_ptr<VT01Device>& board, libusb_device* device)
{
    if (board->isOpen() && board->usbDevice() != device) {
        if (stillPresent(board->usbDevice())) {
            logError("VT01 USB [{}] - a second board with the same serial was refused at USB:{} (the board "
                     "at USB:{} holds it); it is taken up once that serial is free",
                     printableText(board->serial()), USBDevice::portPathOf(device), board->portPath());
            keepRefused(device, board->serial());
            return false;
        }
        // The departure's event may come after this pass; it then finds no board of its device.
        closeDeparted(*board);
    }
    // One step for the threads that read the board: none sees it half reopened.
    auto state = board->lockState();
    board->setUsbDevice(device);
    board->open();
    board->updateConfig();
    board->poll();
    return true;
}

void DeviceManager::setSink(IDeviceSink* sink)
{
    std::lock_guard<std::mutex> guard(_usbLock);
    _sink = sink;
}

void DeviceManager::add(const std::shared_ptr<VT01Device>& board, bool notify)
{
    {
        std::lock_guard<std::mutex> guard(_devicesLock);
        _devices.push_back(board);
    }
    IDeviceSink* sink;
    {
        std::lock_guard<std::mutex> guard(_usbLock);
        sink = _sink;
    }
    if (notify && sink)
        sink->addDevice(board);
}

std::vector<std::shared_ptr<VT01Device>> DeviceManager::devices()
{
    std::lock_guard<std::mutex> guard(_devicesLock);
    return {_devices.begin(), _devices.end()};
}

int DeviceManager::count(int type, int bus)
{
    if (type == ANY && bus == ANY) {
        std::lock_guard<std::mutex> guard(_devicesLock);
        return int(_devices.size());
    }
    auto list = devices();
    return int(std::count_if(list.begin(), list.end(), [&](const auto& d) {
        return (type == ANY || d->deviceType() == type) && (bus == ANY || d->busType() == bus);
    }));
}

int DeviceManager::countOnline(int type, int bus)
{
    auto list = devices();
    return int(std::count_if(list.begin(), list.end(), [&](const auto& d) {
        return (type == ANY || d->deviceType() == type) && (bus == ANY || d->busType() == bus) &&
               d->snapshot().open;
    }));
}

std::shared_ptr<VT01Device> DeviceManager::deviceAt(int index)
{
    std::lock_guard<std::mutex> guard(_devicesLock);
    if (index < 0 || size_t(index) >= _devices.size())
        return nullptr;
    return _devices[size_t(index)];
}

std::shared_ptr<VT01Device> DeviceManager::find(const AString& serial)
{
    for (const auto& board : devices())
        if (serial == board->serial())
            return board;
    return nullptr;
}

bool DeviceManager::contains(const IDevice* device)
{
    if (!device)
        return false;
    std::lock_guard<std::mutex> guard(_devicesLock);
    return std::any_of(_devices.begin(), _devices.end(), [&](const auto& d) { return d.get() == device; });
}

bool DeviceManager::contains(const std::shared_ptr<IDevice>& device)
{
    return contains(device.get());
}

void DeviceManager::start()
{
    _thread.start("device-mgr", run);
}

void DeviceManager::run()
{
    while (!_thread.stopRequested() && !AppState::quitRequested) {
        loopOnce();
        _thread.nap(50);
    }
}

void DeviceManager::stop()
{
    _thread.stop();
}

void DeviceManager::shutdown()
{
    stop();
    clear();
}

bool DeviceManager::isRunning()
{
    return _thread.exists();
}

void DeviceManager::clear()
{
    std::deque<std::shared_ptr<VT01Device>> gone;
    {
        std::lock_guard<std::mutex> guard(_devicesLock);
        gone.swap(_devices);
    }
    // The objects that go close their boards here, outside the lock.
}

bool DeviceManager::isVendor(uint16_t vendorId)
{
    return vendorId == VT01_VENDOR_ID;
}
