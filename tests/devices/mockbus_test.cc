#include <fcntl.h>
#include <linux/usbdevice_fs.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <mutex>
#include <string>
#include <thread>

#include "devices/usbdevice.h"
#include "devices/vt01link.h"
#include "tests/devices/usbfixture.h"
#include "tests/support/proc.h"
#include "tests/support/scratchdir.h"

namespace {

struct HotplugEvent
{
    libusb_hotplug_event event;
    libusb_device* device;
    int address;
};

int LIBUSB_CALL recordEvent(libusb_context*, libusb_device* device, libusb_hotplug_event event, void* events)
{
    static_cast<std::vector<HotplugEvent>*>(events)->push_back(
        {event, device, libusb_get_device_address(device)});
    return 0;
}

// A uevent listener's socket bound at path, its address left in to; -1 when the path does not fit
// or the bind fails.
int listenAt(const std::string& path, sockaddr_un& to)
{
    to = sockaddr_un{};
    to.sun_family = AF_UNIX;
    if (path.size() >= sizeof to.sun_path)
        return -1;
    std::strcpy(to.sun_path, path.c_str());
    int fd = socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    if (fd >= 0 && bind(fd, reinterpret_cast<const sockaddr*>(&to), sizeof to) != 0) {
        close(fd);
        return -1;
    }
    return fd;
}

// Fills the queue of a uevent listener bound at to; returns the datagrams queued.
int fillQueue(const sockaddr_un& to, const char* event, size_t length)
{
    int filler = socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    int queued = 0;
    if (connect(filler, reinterpret_cast<const sockaddr*>(&to), sizeof to) == 0)
        while (send(filler, event, length, MSG_DONTWAIT) > 0 && queued < 10000)
            ++queued;
    close(filler);
    return queued;
}

// Reads what the listener holds; returns the datagrams read.
int drain(int listener)
{
    int received = 0;
    char buf[2048];
    while (recv(listener, buf, sizeof buf, MSG_DONTWAIT) > 0)
        ++received;
    return received;
}

} // namespace

class MockBusTest : public UsbFixture
{
protected:
    void watch()
    {
        ASSERT_EQ(0, libusb_hotplug_register_callback(
                         context(), LIBUSB_HOTPLUG_EVENT_DEVICE_ARRIVED | LIBUSB_HOTPLUG_EVENT_DEVICE_LEFT, 0,
                         VT01_VENDOR_ID, LIBUSB_HOTPLUG_MATCH_ANY, LIBUSB_HOTPLUG_MATCH_ANY, recordEvent,
                         &events, nullptr));
    }
    bool waitEvents(size_t n)
    {
        return pumpUntil([&] { return events.size() >= n; });
    }
    std::vector<HotplugEvent> events;
};

TEST_F(MockBusTest, HotPlugArrivalDepartureAndReboot)
{
    watch();
    auto board = plug(boardWithSerial("VT01HOT00001"));
    ASSERT_TRUE(waitEvents(1));
    EXPECT_EQ(LIBUSB_HOTPLUG_EVENT_DEVICE_ARRIVED, events[0].event);
    libusb_device_descriptor desc;
    ASSERT_EQ(0, libusb_get_device_descriptor(events[0].device, &desc));
    EXPECT_EQ(VT01_PRODUCT_ID, desc.idProduct);
    EXPECT_EQ("VT01HOT00001", USBDevice::readSerial(events[0].device));

    bus.unplug(*board);
    ASSERT_TRUE(waitEvents(2));
    EXPECT_EQ(LIBUSB_HOTPLUG_EVENT_DEVICE_LEFT, events[1].event);
    EXPECT_EQ(events[0].device, events[1].device);

    // Plugged in again, then rebooted by the host: it leaves and returns under a new address.
    bus.plug(board, 1, {1, 4});
    ASSERT_TRUE(waitEvents(3));
    TestUsbDevice dev(events[2].device);
    ASSERT_FALSE(dev.hasError());
    EXPECT_EQ(0, vt01Command(dev, REQ_REBOOT, VT01_REBOOT_VALUE, VT01_REBOOT_INDEX));
    ASSERT_TRUE(bus.settle(3000));
    ASSERT_TRUE(waitEvents(5));
    EXPECT_EQ(LIBUSB_HOTPLUG_EVENT_DEVICE_LEFT, events[3].event);
    EXPECT_EQ(events[2].device, events[3].device);
    EXPECT_EQ(LIBUSB_HOTPLUG_EVENT_DEVICE_ARRIVED, events[4].event);
    EXPECT_NE(events[2].address, events[4].address);
    EXPECT_EQ("VT01HOT00001", USBDevice::readSerial(events[4].device));

    // The old handle belongs to the departed device; the object follows the board to its new device.
    uint8_t buf[160];
    EXPECT_EQ(LIBUSB_ERROR_NO_DEVICE, dev.controlRead(VT01_TYPE_IN, REQ_STATUS, 0, 0, buf, 160));
    dev.close();
    dev.setUsbDevice(events[4].device);
    EXPECT_TRUE(dev.open());
    EXPECT_EQ(160, dev.controlRead(VT01_TYPE_IN, REQ_STATUS, 0, 0, buf, 160));
}

// A board asked to reboot in a test's last step is back before the test's fixtures come down: the
// bus writes its records while the fixtures delete their folders, and reused descriptors then mix.
TEST_F(MockBusTest, TheTestsEndWaitsForARebootUnderWay)
{
    auto board = plug(boardWithSerial("VT01HOT00002"));
    {
        TestUsbDevice dev(find(*board));
        ASSERT_FALSE(dev.hasError());
        ASSERT_EQ(0, vt01Command(dev, REQ_REBOOT, VT01_REBOOT_VALUE, VT01_REBOOT_INDEX));
    }
    TearDown();
    EXPECT_TRUE(bus.settle(0));
}

TEST_F(MockBusTest, TransfersFromSeveralThreads)
{
    auto a = plug(boardWithSerial("VT01A"), 1, {1});
    auto b = plug(boardWithSerial("VT01B"), 1, {2});
    TestUsbDevice devA(find(*a)), devB(find(*b));
    std::atomic<int> failures{0};
    std::vector<std::thread> threads;
    for (int t = 0; t < 4; ++t)
        threads.emplace_back([&, t] {
            TestUsbDevice& dev = t % 2 ? devA : devB;
            uint8_t buf[160];
            for (int i = 0; i < 100; ++i)
                if (dev.controlRead(VT01_TYPE_IN, REQ_STATUS, 0, 0, buf, 160) != 160)
                    ++failures;
        });
    for (auto& t : threads)
        t.join();
    EXPECT_EQ(0, failures.load());
    EXPECT_EQ(200u, a->log().requests.size());
}

// A client that goes with requests outstanding (a program killed mid-transfer) leaves none of them to
// the device's next client, as the kernel drops a closed descriptor's requests: the next one is given
// none of the old one's completed requests, however its connection was numbered.
TEST_F(MockBusTest, AClientThatWentLeavesNoneOfItsRequestsToTheNext)
{
    auto board = plug(boardWithSerial("VT01GONE0001"));
    FaultRule unanswered;
    unanswered.kind = FaultRule::Timeout;
    unanswered.times = 1;
    unanswered.after = 1;
    auto [busNumber, address] = bus.location(*board);
    char node[32];
    std::snprintf(node, sizeof node, "/dev/bus/usb/%03d/%03d", busNumber, address);
    // A status read on a client's descriptor; the caller's urb and buffer stay while it may be reaped.
    auto submit = [](int fd, usbdevfs_urb& urb, uint8_t(&buffer)[8 + 160]) {
        urb = {};
        urb.type = USBDEVFS_URB_TYPE_CONTROL;
        urb.buffer = buffer;
        urb.buffer_length = sizeof buffer;
        const uint8_t setup[8] = {VT01_TYPE_IN, REQ_STATUS, 0, 0, 0, 0, 160, 0};
        std::memcpy(buffer, setup, sizeof setup);
        return ioctl(fd, USBDEVFS_SUBMITURB, &urb);
    };
    for (int round = 0; round < 10; ++round) {
        SCOPED_TRACE(round);
        board->injectFault(REQ_STATUS, unanswered);
        // An answered status read, then one never answered, still in flight.
        usbdevfs_urb answered, inflight;
        uint8_t answeredBytes[8 + 160], inflightBytes[8 + 160];
        int gone = open(node, O_RDWR | O_CLOEXEC);
        ASSERT_GE(gone, 0) << node;
        ASSERT_EQ(0, submit(gone, answered, answeredBytes));
        ASSERT_EQ(0, submit(gone, inflight, inflightBytes));
        close(gone);
        // The bus learns of the end a moment later; meanwhile and after, the next client is given nothing.
        int next = open(node, O_RDWR | O_CLOEXEC);
        ASSERT_GE(next, 0);
        int given = 0;
        ASSERT_TRUE(waitFor([&] {
            void* reaped = nullptr;
            given += ioctl(next, USBDEVFS_REAPURBNDELAY, &reaped) == 0;
            return bus.requestsHeld(*board) == 0;
        })) << "the old client's requests are kept";
        EXPECT_EQ(0, given);
        close(next);
    }
}

// A board that holds its status reads until the test lets them go, or for a second at most.
class HoldingBoard : public VirtualBoard
{
public:
    struct Gate
    {
        std::mutex lock;
        std::condition_variable changed;
        bool entered = false;
        bool released = false;
        bool left = false;
    };
    HoldingBoard(const BoardIdentity& id, std::shared_ptr<Gate> gate) : VirtualBoard(id), _gate(std::move(gate)) {}
    PeerReply control(const SetupPacket& setup, uint8_t* data) override
    {
        if (setup.requestType != VT01_TYPE_IN || setup.request != REQ_STATUS)
            return VirtualBoard::control(setup, data);
        std::shared_ptr<Gate> gate = _gate; // the wait may outlive the board
        {
            std::unique_lock<std::mutex> g(gate->lock);
            gate->entered = true;
            gate->changed.notify_all();
            gate->changed.wait_for(g, std::chrono::seconds(1), [&] { return gate->released; });
        }
        PeerReply reply = VirtualBoard::control(setup, data);
        std::lock_guard<std::mutex> g(gate->lock);
        gate->left = true;
        gate->changed.notify_all();
        return reply;
    }

private:
    std::shared_ptr<Gate> _gate;
};

// The bus goes while umockdev's thread is inside a board's request (a harness whose program ended
// mid-transfer): it waits for that request, the board goes after it, never under it, and the host
// reads its answer before umockdev's loop ends.
TEST(MockBusEnd, ABoardGoesWithTheBusOnlyAfterTheRequestItIsAnswering)
{
    auto bus = std::make_unique<MockBus>();
    auto gate = std::make_shared<HoldingBoard::Gate>();
    auto board = std::make_shared<HoldingBoard>(boardWithSerial("VT01END00001"), gate);
    bus->plug(board, 1, {1});
    auto [busNumber, address] = bus->location(*board);
    char node[32];
    std::snprintf(node, sizeof node, "/dev/bus/usb/%03d/%03d", busNumber, address);
    int fd = open(node, O_RDWR | O_CLOEXEC);
    ASSERT_GE(fd, 0) << node;
    std::thread host([fd] {
        uint8_t buffer[8 + 160] = {VT01_TYPE_IN, REQ_STATUS, 0, 0, 0, 0, 160, 0};
        usbdevfs_urb urb{};
        urb.type = USBDEVFS_URB_TYPE_CONTROL;
        urb.buffer = buffer;
        urb.buffer_length = sizeof buffer;
        ioctl(fd, USBDEVFS_SUBMITURB, &urb); // answered, or failed as the bus goes
        close(fd);
    });
    bool entered;
    {
        std::unique_lock<std::mutex> g(gate->lock);
        entered = gate->changed.wait_for(g, std::chrono::seconds(10), [&] { return gate->entered; });
    }
    board.reset(); // the bus holds the last reference
    bus.reset();   // a bus that does not wait frees the board under the request
    bool left;
    {
        std::unique_lock<std::mutex> g(gate->lock);
        gate->released = true;
        gate->changed.notify_all();
        left = gate->changed.wait_for(g, std::chrono::seconds(10), [&] { return gate->left; });
    }
    host.join();
    EXPECT_TRUE(entered);
    EXPECT_TRUE(left);
}

// umockdev sends each uevent to every listener in two steps: it connects, then sends with the
// address named but no length given. A listener that closes in between (a program ending while its
// board reboots) costs the sender nothing, never the process.
TEST(MockBusEvents, AListenerThatLeftBetweenTheConnectAndTheSendNeverEndsTheSender)
{
    ScratchDir dir;
    sockaddr_un to;
    int listener = listenAt(dir.path("event7"), to);
    ASSERT_GE(listener, 0);
    char event[] = "ACTION=add";
    iovec iov{event, sizeof event};
    msghdr msg{};
    msg.msg_name = &to;
    msg.msg_iov = &iov;
    msg.msg_iovlen = 1;

    int sender = socket(AF_UNIX, SOCK_RAW | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
    ASSERT_EQ(0, connect(sender, reinterpret_cast<sockaddr*>(&to), sizeof to));
    close(listener);
    EXPECT_EQ(ssize_t(sizeof event), sendmsg(sender, &msg, 0));
    close(sender);
}

// A listener whose queue stays full (a program whose hot-plug thread fell behind or stopped) holds
// the bus's own sender once for a bounded time, not once per event, and misses the events sent
// meanwhile; the events it had queued stay, and once it reads again it hears the bus again.
TEST_F(MockBusTest, AListenerThatKeepsItsQueueFullHoldsTheBusOnceWithinItsBound)
{
    const char* root = std::getenv("UMOCKDEV_DIR");
    ASSERT_NE(nullptr, root);
    std::string path = std::string(root) + "/event97";
    sockaddr_un to;
    int listener = listenAt(path, to);
    ASSERT_GE(listener, 0);
    char event[] = "ACTION=add";
    int queued = fillQueue(to, event, sizeof event);
    ASSERT_GT(queued, 0);

    // A board behind its hubs is several uevents; the bus waits 3 s for room once. The bound here
    // only leaves room for a loaded machine: a wait per event takes 18 s.
    auto start = std::chrono::steady_clock::now();
    auto board = plug(boardWithSerial("VT01FULL0001"), 1, {1, 4});
    EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(10));
    EXPECT_EQ(queued, drain(listener));
    EXPECT_NE(nullptr, find(*board));

    auto second = plug(boardWithSerial("VT01FULL0002"), 1, {1, 5});
    EXPECT_GT(drain(listener), 0);
    close(listener);
    unlink(path.c_str());
}
