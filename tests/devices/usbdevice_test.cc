/*
 * Tests USBDevice against virtual VT01 boards on a mocked bus. Each test plugs boards through
 * UsbFixture, finds their libusb device and builds a TestUsbDevice on it. It then drives control,
 * bulk, interface and reset calls and checks both the device's answers and what the board logged.
 * Faults injected on a board (stall, timeout, short take) drive the failure paths. Unplugging a
 * board before or after opening covers disconnection.
 */
#include <chrono>
#include <cstring>
#include <numeric>

#include "devices/usbdevice.h"
#include "devices/vt01link.h"
#include "tests/devices/usbfixture.h"
#include "vlib/logging.h"

namespace {

// A default identity that differs only in its sysfs speed text and interface count, so a test can
// vary link speed and interfaces alone.
BoardIdentity speedIdentity(std::string speed, uint8_t interfaces = 1)
{
    BoardIdentity id;
    id.speed = std::move(speed);
    id.interfaces = interfaces;
    return id;
}

// Whole milliseconds on the monotonic clock, truncated; the timeout test bounds its waits with
// them.
long long msSince(std::chrono::steady_clock::time_point start)
{
    return std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - start)
        .count();
}

} // namespace

class USBDeviceTest : public UsbFixture
{
};

TEST_F(USBDeviceTest, OpenGivesPortPathLinkSpeedAndIdentity)
{
    // Each case puts one board behind a port chain of a bus with a speed text; path is the
    // expected portPath and mbits the expected linkSpeed.
    struct Case
    {
        int bus;
        std::vector<int> ports;
        const char* speed;
        const char* path;
        uint32_t mbits;
    } cases[] = {
        {1, {1, 4}, "480", "1-1.4", 480},
        {1, {2}, "12", "1-2", 12},
        {1, {1, 2, 3}, "1.5", "1-1.2.3", 1},
        {2, {3}, "5000", "2-3", 5000},
        {2, {4}, "10000", "2-4", 10000},
        {3, {}, "480", "3-", 480},
        {2, {5}, "42", "2-5", 0}, // a speed libusb does not know
    };
    // All boards are plugged before any is looked up, so boards[i] belongs to cases[i].
    std::vector<std::shared_ptr<VirtualBoard>> boards;
    for (auto& c : cases)
        boards.push_back(plug(speedIdentity(c.speed), c.bus, c.ports));
    for (size_t i = 0; i < boards.size(); ++i) {
        SCOPED_TRACE(cases[i].path);
        TestUsbDevice dev(find(*boards[i]));
        ASSERT_FALSE(dev.hasError());
        EXPECT_TRUE(dev.isOpen());
        // The path joins the bus and the port chain, e.g. bus 1 with ports {1, 4} gives "1-1.4"; a
        // board with no ports gives "3-".
        EXPECT_EQ(cases[i].path, dev.portPath());
        // A speed text of "1.5" comes back as 1 Mbit/s, and one libusb does not know ("42") as 0.
        EXPECT_EQ(cases[i].mbits, dev.linkSpeed());
        EXPECT_EQ("", dev.extraString());
        EXPECT_STREQ("Veltra", dev.manufacturer());
        EXPECT_STREQ("VT01", dev.product());
        EXPECT_STREQ("VT01A0000001", dev.serial());
        // The ids the default identity's descriptor carries.
        EXPECT_EQ(0x16D0, dev._vendorId);
        EXPECT_EQ(0x0E1E, dev._productId);
        EXPECT_EQ(1, dev._interfaceCount);
        EXPECT_EQ(0, dev.deviceType());
        EXPECT_EQ(0, dev.busType());
    }

    // Codes libusb 1.0.26 cannot report through sysfs.
    const std::pair<int, uint32_t> codes[] = {{0, 0},     {1, 1},     {2, 12},    {3, 480}, {4, 5000},
                                              {5, 10000}, {6, 20000}, {7, 40000}, {8, 0}};
    // linkSpeedOf maps libusb speed codes by table: 0 and 8 give 0, and codes 1 to 7 give 1, 12,
    // 480, 5000, 10000, 20000 and 40000.
    for (auto [code, mbits] : codes)
        EXPECT_EQ(mbits, USBDevice::linkSpeedOf(code)) << code;
}

TEST_F(USBDeviceTest, OpenOnOpenDeviceOnlyRefreshesOpenTime)
{
    auto board = plug();
    TestUsbDevice dev(find(*board));
    board->clearLog();
    // The clock gives nanoseconds: 5000 * 10^9 ns reads back as an openTime of 5000.
    dev.setClock([] { return int64_t(5000) * 1000000000; });
    // A stale time, so that a refresh shows.
    dev.setOpenTime(1000);
    EXPECT_TRUE(dev.open());
    EXPECT_EQ(dev.openTime(), 5000);
    // A second open sends no request and claims no interface.
    EXPECT_TRUE(board->log().requests.empty());
    EXPECT_EQ((std::vector<std::string>{}), bus.interfaceEvents(*board));
}

TEST_F(USBDeviceTest, ReadSerialTakesStringThreeAsAscii)
{
    std::u16string accented = u"VT01-caf\u00e9-01";
    // One hundred characters come back cut to 63.
    std::u16string longSerial(100, u'7');
    struct Case
    {
        std::u16string serial;
        uint8_t declaredIndex;
        AString expected;
    } cases[] = {
        {u"VT01A0000001", 3, "VT01A0000001"},
        {accented, 3, "VT01-caf?-01"},
        {longSerial, 3, AString(63, '7')},
        {u"VT01B0000002", 0, "VT01B0000002"}, // read by index, whatever the descriptor says
        {u"", 3, ""},                         // no string 3: the board stalls
    };
    std::vector<std::shared_ptr<VirtualBoard>> boards;
    int port = 1;
    for (auto& c : cases) {
        BoardIdentity id;
        id.serial = c.serial;
        id.serialIndex = c.declaredIndex;
        // Each board takes its own port (1 to 5) on bus 1, so the five can be plugged at once.
        boards.push_back(plug(id, 1, {port++}));
    }
    for (size_t i = 0; i < boards.size(); ++i)
        EXPECT_EQ(cases[i].expected, USBDevice::readSerial(find(*boards[i]))) << i;

    // Failures come back as text rather than codes: empty for a null device, "error open" when the
    // device cannot be opened.
    EXPECT_EQ("", USBDevice::readSerial(nullptr));
    // The fixture holds a reference on the device, so the pointer stays usable after the unplug.
    libusb_device* gone = find(*boards[0]);
    bus.unplug(*boards[0]);
    EXPECT_EQ("error open", USBDevice::readSerial(gone));
    // A read that times out says nothing of the serial; a stall (the empty case above) says "none".
    boards[1]->injectFault(FAULT_SERIAL, {FaultRule::Timeout, 0, 1});
    EXPECT_EQ("error read", USBDevice::readSerial(find(*boards[1])));
}

TEST_F(USBDeviceTest, ControlTransfersBothWaysWithTheBoardsTypeBytes)
{
    auto board = plug();
    // A known nonce, so the status block has set contents to compare with.
    board->update([](BoardState& s) { s.nonce = 0x12345678; });
    TestUsbDevice dev(find(*board));
    // Only the three requests below are counted.
    board->clearLog();

    std::vector<uint8_t> payload(180);
    // Bytes 1 to 180, so any lost or reordered byte changes the log.
    std::iota(payload.begin(), payload.end(), uint8_t(1));
    // The work helper and controlRead return the byte count moved; vt01Command returns 0.
    EXPECT_EQ(180, vt01SendWork(dev, payload.data(), uint16_t(payload.size())));
    uint8_t status[160];
    EXPECT_EQ(160, dev.controlRead(VT01_TYPE_IN, REQ_STATUS, 0, 0, status, sizeof status));
    EXPECT_EQ(0, std::memcmp(status, board->block().data(), 160));
    EXPECT_EQ(0, vt01Command(dev, REQ_SERVICE_RESET, VT01_SERVICE_RESET_TRIBUS));

    BoardLog log = board->log();
    ASSERT_EQ(3u, log.requests.size());
    // The out and in requests carry the board's own type bytes, not libusb's standard vendor ones.
    EXPECT_EQ(0x77, log.requests[0].setup.requestType);
    EXPECT_EQ(REQ_WORK, log.requests[0].setup.request);
    EXPECT_EQ(payload, log.requests[0].data);
    EXPECT_EQ(0xB2, log.requests[1].setup.requestType);
    EXPECT_EQ(160, log.requests[1].setup.length);
    EXPECT_EQ(180, log.requests[2].setup.value);
    EXPECT_EQ(std::vector<std::vector<uint8_t>>{payload}, log.work);
}

TEST_F(USBDeviceTest, FailuresComeBackAsLibusbCodes)
{
    auto board = plug();
    TestUsbDevice dev(find(*board));
    uint8_t buf[160];

    // A stall comes back as LIBUSB_ERROR_PIPE.
    board->injectFault(REQ_STATUS, {FaultRule::Stall, 0, 1});
    EXPECT_EQ(LIBUSB_ERROR_PIPE, dev.controlTransfer(VT01_TYPE_IN, REQ_STATUS, 0, 0, buf, 160));
    EXPECT_EQ(160, dev.controlTransfer(VT01_TYPE_IN, REQ_STATUS, 0, 0, buf, 160)); // the fault was for once
    // The board answers only its own type bytes.
    EXPECT_EQ(LIBUSB_ERROR_PIPE, dev.controlTransfer(0xC0, REQ_STATUS, 0, 0, buf, 160));

    bus.unplug(*board);
    // Once the board has left, the raw transfer reports NO_DEVICE.
    EXPECT_EQ(LIBUSB_ERROR_NO_DEVICE, dev.controlTransfer(VT01_TYPE_IN, REQ_STATUS, 0, 0, buf, 160));
    dev.close();
    EXPECT_EQ(LIBUSB_ERROR_NO_DEVICE, dev.controlTransfer(VT01_TYPE_OUT, REQ_IMAGE_DONE, 0, 0, nullptr, 0));
    // controlRead and sendData on a closed device return 0 rather than a libusb code.
    EXPECT_EQ(0, dev.controlRead(VT01_TYPE_IN, REQ_STATUS, 0, 0, buf, 160));
    EXPECT_EQ(0, dev.sendData(VT01_IMAGE_ENDPOINT, buf, 16));
    // Earlier tests of this process may have filled the history: only lines after this point count.
    logHistoryLimit = 10;
    static int runs = 0; // a marker text of its own in every run, so it never matches an older line
    logInfo("usb test: claiming on a closed device, run {}", ++runs);
    // The id of the marker line; every entry logged after it comes after this id.
    const AString marker = copyLogHistory(1).entries.at(0).id;
    EXPECT_EQ(LIBUSB_ERROR_NO_DEVICE, dev.claimInterface());
    EXPECT_TRUE(logHistorySince(marker).entries.empty()) << "a closed device claims nothing and says nothing";
    // Reopening a board that left fails and leaves the disconnect text and a link speed of 0.
    EXPECT_FALSE(dev.reopen());
    EXPECT_EQ("Device disconnected during open", dev.extraString());
    EXPECT_EQ(0u, dev.linkSpeed());
}

TEST_F(USBDeviceTest, ControlReadWithoutBufferOrLengthSendsNothing)
{
    auto board = plug();
    TestUsbDevice dev(find(*board));
    board->clearLog();
    uint8_t buf[4];
    // A null buffer or a zero length returns 0 without any request reaching the board.
    EXPECT_EQ(0, dev.controlRead(VT01_TYPE_IN, REQ_STATUS, 0, 0, nullptr, 160));
    EXPECT_EQ(0, dev.controlRead(VT01_TYPE_IN, REQ_STATUS, 0, 0, buf, 0));
    EXPECT_TRUE(board->log().requests.empty());
}

TEST_F(USBDeviceTest, TimeOutFollowsLinkSpeed)
{
    auto fast = plug(speedIdentity("480"), 1, {1});
    auto slow = plug(speedIdentity("12"), 1, {2});
    TestUsbDevice fastDev(find(*fast)), slowDev(find(*slow));
    // No count is given, so every status read times out until clearFaults.
    fast->injectFault(REQ_STATUS, {FaultRule::Timeout});
    slow->injectFault(REQ_STATUS, {FaultRule::Timeout});
    uint8_t buf[160];

    auto start = std::chrono::steady_clock::now();
    EXPECT_EQ(LIBUSB_ERROR_TIMEOUT, fastDev.controlRead(VT01_TYPE_IN, REQ_STATUS, 0, 0, buf, 160));
    long long fastMs = msSince(start);
    start = std::chrono::steady_clock::now();
    EXPECT_EQ(LIBUSB_ERROR_TIMEOUT, slowDev.controlRead(VT01_TYPE_IN, REQ_STATUS, 0, 0, buf, 160));
    long long slowMs = msSince(start);
    // A high-speed board gives up between 100 ms and 1 s; a full-speed one waits at least 1 s.
    EXPECT_GE(fastMs, 100);
    EXPECT_LT(fastMs, 1000);
    EXPECT_GE(slowMs, 1000);

    // The board is still usable after a lost request.
    fast->clearFaults();
    EXPECT_EQ(160, fastDev.controlRead(VT01_TYPE_IN, REQ_STATUS, 0, 0, buf, 160));
}

TEST_F(USBDeviceTest, BulkOutArrivesWholeAtTheBoard)
{
    auto board = plug();
    TestUsbDevice dev(find(*board));
    std::vector<uint8_t> image(1 << 20);
    // The i >> 12 term shifts the pattern every 4 KiB, so halves sent to the wrong offset would
    // not match.
    for (size_t i = 0; i < image.size(); ++i)
        image[i] = uint8_t(i * 7 + (i >> 12));

    EXPECT_EQ(0, vt01Command(dev, REQ_PROGRAM_MODE));
    EXPECT_EQ(VT01_STATE_PROGRAMMING, vt01ProgramState(dev));
    // A zero-length send returns 0 and still reaches the board as a 0-byte transfer.
    EXPECT_EQ(0, dev.sendData(VT01_IMAGE_ENDPOINT, image.data(), 0));
    // Each 512 KiB send arrives as one transfer, since the mocked bus reports no packet size
    // limit.
    EXPECT_EQ(0x80000, dev.sendData(VT01_IMAGE_ENDPOINT, image.data(), 0x80000));
    EXPECT_EQ(0x80000, dev.sendData(VT01_IMAGE_ENDPOINT, image.data() + 0x80000, 0x80000));
    EXPECT_EQ(0, vt01Command(dev, REQ_IMAGE_DONE));
    EXPECT_EQ(VT01_STATE_READY, vt01ProgramState(dev));

    BoardLog log = board->log();
    EXPECT_EQ((std::vector<size_t>{0, 0x80000, 0x80000}), log.bulkTransfers);
    ASSERT_EQ(1u, log.images.size());
    EXPECT_TRUE(log.images[0] == image);

    // Outside programming mode the board refuses image data; a short take is reported as such.
    EXPECT_EQ(0, dev.sendData(VT01_IMAGE_ENDPOINT, image.data(), 64));
    vt01Command(dev, REQ_PROGRAM_MODE);
    // The board takes only 1000 of the 4096 bytes, once; sendData reports the 1000.
    board->injectFault(FAULT_BULK, {FaultRule::Short, 1000, 1});
    EXPECT_EQ(1000, dev.sendData(VT01_IMAGE_ENDPOINT, image.data(), 4096));
}

TEST_F(USBDeviceTest, ClaimsTheLastInterfaceAndReleasesInterfaceZeroOnClose)
{
    auto three = plug(speedIdentity("480", 3), 1, {1});
    auto one = plug(speedIdentity("480", 1), 1, {2});
    TestUsbDevice devThree(find(*three)), devOne(find(*one));
    EXPECT_EQ(3, devThree._interfaceCount);
    // With three interfaces the last one, 2, is claimed.
    EXPECT_EQ(0, devThree.claimInterface());
    devThree.releaseInterface();
    // Close tries to release interface 0, which never reaches the bus.
    devThree.close();
    // Interface 0 was never claimed: libusb refuses the release without asking the kernel.
    EXPECT_EQ((std::vector<std::string>{"claim 2", "release 2"}), bus.interfaceEvents(*three));

    // With a single interface the last one is 0, so claim and close both touch 0.
    EXPECT_EQ(0, devOne.claimInterface());
    devOne.close();
    devOne.close(); // a second close touches nothing
    EXPECT_FALSE(devOne.isOpen());
    EXPECT_EQ((std::vector<std::string>{"claim 0", "release 0"}), bus.interfaceEvents(*one));
    // A closed device can be opened again.
    EXPECT_TRUE(devOne.open());
    EXPECT_TRUE(devOne.isOpen());
}

TEST_F(USBDeviceTest, ResetReachesTheBoardAndKeepsTheHandle)
{
    auto board = plug();
    TestUsbDevice dev(find(*board));
    ASSERT_EQ(0, dev.claimInterface());
    // The reset reaches the board once, and the handle stays open for the read that follows.
    dev.reset();
    EXPECT_EQ(1, board->log().busResets);
    uint8_t buf[160];
    EXPECT_EQ(160, dev.controlRead(VT01_TYPE_IN, REQ_STATUS, 0, 0, buf, 160));
    dev.close();
    dev.reset(); // closed: only a device log line
    EXPECT_EQ(1, board->log().busResets);
}

TEST_F(USBDeviceTest, FailedConstructionLeavesAnErrorAndNoHandle)
{
    auto board = plug();
    libusb_device* device = find(*board);
    // The board leaves before construction, so the open inside the constructor fails.
    bus.unplug(*board);
    TestUsbDevice dev(device);
    EXPECT_TRUE(dev.hasError());
    EXPECT_EQ("Failed to connect to device", dev.errorText());
    EXPECT_EQ("Device disconnected during open", dev.extraString());
    EXPECT_FALSE(dev.isOpen());
    // Valid only means a libusb device was given; a null one makes it invalid.
    EXPECT_TRUE(dev.isValid());
    // Without an open, the strings keep their defaults: "Unknown" and empty.
    EXPECT_STREQ("Unknown", dev.manufacturer());
    EXPECT_STREQ("", dev.serial());
    EXPECT_EQ(0u, dev.linkSpeed());

    // No bus device at all (libusb never came up): an object that fails, never one that crashes.
    TestUsbDevice none(nullptr);
    EXPECT_TRUE(none.hasError());
    EXPECT_FALSE(none.isValid());
    EXPECT_EQ("", USBDevice::readSerial(nullptr));
    uint8_t buf[8];
    EXPECT_EQ(LIBUSB_ERROR_NO_DEVICE, none.controlTransfer(VT01_TYPE_IN, REQ_STATUS, 0, 0, buf, 8));
    // Reset on a device with no handle must simply return.
    none.reset();
}
