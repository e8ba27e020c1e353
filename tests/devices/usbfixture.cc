/*
 * Sets up and tears down each test's libusb context and the device references the tests look up on
 * the mocked bus. plug hangs a new board on the bus. find pumps libusb events until the board's
 * bus and address show in the device list, then keeps a reference that TearDown drops before the
 * context exits.
 */
#include "tests/devices/usbfixture.h"

#include <chrono>

void UsbFixture::TearDown()
{
    // A reboot still under way goes on writing the returning board's records; the test's own
    // folders and files must not go while it does.
    EXPECT_TRUE(bus.settle(5000)) << "a board's reboot was still under way at the test's end";
    // References go before libusb_exit, since the devices belong to that context.
    for (libusb_device* d : _refs)
        libusb_unref_device(d);
    _refs.clear();
    if (_ctx)
        libusb_exit(_ctx);
    // Cleared, so a second TearDown does nothing.
    _ctx = nullptr;
}

std::shared_ptr<VirtualBoard> UsbFixture::plug(BoardIdentity id, int busNumber, std::vector<int> ports)
{
    auto board = std::make_shared<VirtualBoard>(std::move(id));
    bus.plug(board, busNumber, std::move(ports));
    return board;
}

libusb_context* UsbFixture::context()
{
    if (!_ctx && libusb_init(&_ctx) != 0)
        ADD_FAILURE() << "libusb_init failed";
    return _ctx;
}

bool UsbFixture::pumpUntil(const std::function<bool()>& done, int timeoutMs)
{
    auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeoutMs);
    while (!done() && std::chrono::steady_clock::now() < deadline) {
        // Ten-millisecond slices, so done() is checked again about every 10 ms.
        timeval tv{0, 10000};
        libusb_handle_events_timeout_completed(context(), &tv, nullptr);
    }
    return done();
}

libusb_device* UsbFixture::find(const VirtualBoard& board)
{
    libusb_device* found = nullptr;
    pumpUntil([&] {
        // Address 0 means unplugged, so nothing matches until the board is on the bus.
        auto [busNumber, address] = bus.location(board);
        libusb_device** list;
        ssize_t n = libusb_get_device_list(context(), &list);
        for (ssize_t i = 0; i < n && !found; ++i)
            if (address && libusb_get_bus_number(list[i]) == busNumber &&
                libusb_get_device_address(list[i]) == address)
                found = libusb_ref_device(list[i]);
        libusb_free_device_list(list, 1);
        return found != nullptr;
    });
    if (found)
        _refs.push_back(found);
    return found;
}
