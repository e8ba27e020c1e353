// The device manager against virtual boards on the mocked bus: arrivals at start and by hot-plug,
// refused serials, departures and returns, the connected line, the queries.
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <fstream>
#include <iterator>
#include <mutex>
#include <string>
#include <vector>

#include "devices/devicemanager.h"
#include "devices/devicesink.h"
#include "devices/programmer.h"
#include "devices/vt01device.h"
#include "tests/devices/logtail.h"
#include "tests/devices/usbfixture.h"
#include "tests/devices/vt01fixture.h"
#include "tests/support/proc.h"
#include "tests/support/scratchdir.h"
#include "utils/appstate.h"
#include "vlib/logging.h"

namespace {

// Records what the device manager hands over; refuses the next board when asked to, with something that
// is no standard exception, which a pass does not catch.
struct RecordingSink : IDeviceSink
{
    struct Refusal
    {
    };
    std::mutex lock;
    std::vector<std::shared_ptr<VT01Device>> boards;
    std::atomic<bool> refuseNext{false};

    void addDevice(const std::shared_ptr<VT01Device>& board) override
    {
        if (refuseNext.exchange(false))
            throw Refusal();
        std::lock_guard<std::mutex> guard(lock);
        boards.push_back(board);
    }
    size_t count()
    {
        std::lock_guard<std::mutex> guard(lock);
        return boards.size();
    }
};

BoardIdentity serialIdentity(const std::u16string& serial, const std::string& speed = "480")
{
    BoardIdentity id;
    id.serial = serial;
    id.speed = speed;
    return id;
}

class DeviceManagerTest : public Vt01Fixture
{
protected:
    void SetUp() override
    {
        configure("\"logdevice\":true");
        DeviceManager::setSink(&sink);
    }

    void TearDown() override
    {
        DeviceManager::setSink(nullptr);
        sink.boards.clear(); // the boards go before libusb does
        DeviceManager::clear();
        DeviceManager::exitUSB();
        Vt01Fixture::TearDown();
    }

    // Runs device-manager passes until the condition holds (5 s at most).
    bool passUntil(const std::function<bool()>& done)
    {
        return waitFor([&] {
            DeviceManager::loopOnce();
            return done();
        });
    }

    static bool has(const std::vector<std::string>& lines, const std::string& text)
    {
        return LogTail::count(lines, text) > 0;
    }

    std::vector<std::string> newLines() { return _log.newLines(); }
    void markLog() { _log.newLines(); }

    RecordingSink sink;

private:
    LogTail _log;
};

TEST_F(DeviceManagerTest, BoardsPresentAtStartAndHotPluggedOnesArriveOnceEach)
{
    markLog();
    plug(serialIdentity(u"VT01P0000001"), 1, {1});
    plug(serialIdentity(u"0000000"), 1, {2}); // seven zeros: the eighth character differs
    plug(serialIdentity(u"000000001234"), 1, {3});
    plug(serialIdentity(u""), 1, {4});
    BoardIdentity foreign = serialIdentity(u"VT01F0000001");
    foreign.productId = 0x0E1F;
    plug(foreign, 1, {5});

    DeviceManager::initUSB();
    ASSERT_TRUE(DeviceManager::usbAvailable());
    ASSERT_TRUE(passUntil([&] { return DeviceManager::count() == 2; }));
    plug(serialIdentity(u"VT01P0000002"), 2, {1, 3});
    ASSERT_TRUE(passUntil([&] { return DeviceManager::count() == 3; }));
    for (int i = 0; i < 5; ++i)
        DeviceManager::loopOnce();

    EXPECT_EQ(3, DeviceManager::count());
    EXPECT_EQ(3, DeviceManager::countOnline());
    ASSERT_EQ(3u, sink.count());
    EXPECT_EQ(sink.boards[0], DeviceManager::deviceAt(0));
    for (const auto& b : sink.boards)
        EXPECT_EQ(1, std::count(sink.boards.begin(), sink.boards.end(), b));
    EXPECT_TRUE(DeviceManager::find("VT01P0000001"));
    EXPECT_TRUE(DeviceManager::find("0000000"));
    EXPECT_TRUE(DeviceManager::find("VT01P0000002"));
    EXPECT_FALSE(DeviceManager::find("VT01P000000"));

    auto lines = newLines();
    EXPECT_TRUE(has(lines, "VT01 USB [000000001234] - Device is misconfigured. Device disconnected."));
    EXPECT_TRUE(has(lines, "VT01 USB [000000001234] - Device disabled."));
    EXPECT_TRUE(has(lines, "VT01 USB [] - Device is misconfigured. Device disconnected."));
    EXPECT_TRUE(has(lines, "VT01 USB [] - Device disabled."));
    EXPECT_FALSE(has(lines, "VT01F0000001")) << "a foreign product is ignored without a word";
    EXPECT_TRUE(has(lines, "Device connected VT01-VT01P0000002 to USB:2-1.3 @ 480MBit/s"));
}

TEST_F(DeviceManagerTest, DepartingBoardIsClosedAndReopenedInPlaceWhenItReturns)
{
    auto board = plug(serialIdentity(u"VT01R0000001"), 1, {2});
    DeviceManager::initUSB();
    ASSERT_TRUE(passUntil([&] { return DeviceManager::count() == 1; }));
    auto object = DeviceManager::deviceAt(0);
    ASSERT_TRUE(object->isOpen());
    markLog();

    bus.unplug(*board);
    ASSERT_TRUE(passUntil([&] { return !object->isOpen(); }));
    EXPECT_TRUE(has(newLines(), "Device disconnected VT01R0000001"));
    EXPECT_EQ(1, DeviceManager::count());
    EXPECT_EQ(0, DeviceManager::countOnline());

    // Back on another port, under a new address: the same object, reopened.
    bus.plug(board, 1, {3});
    ASSERT_TRUE(passUntil([&] { return object->isOpen(); }));
    auto lines = newLines();
    EXPECT_TRUE(has(lines, "DeviceManager::updateUSB re-opening USB device 'VT01R0000001'"));
    EXPECT_TRUE(has(lines, "Device connected VT01-VT01R0000001 to USB:1-3 @ 480MBit/s"));
    EXPECT_EQ(1, DeviceManager::count());
    EXPECT_EQ(object, DeviceManager::deviceAt(0));
    EXPECT_EQ(1u, sink.count()) << "a returning board is not handed over again";

    // A reboot leaves and returns within moments: the board comes back in place as well.
    object->reset();
    ASSERT_TRUE(bus.settle(5000));
    ASSERT_TRUE(passUntil([&] { return object->isOpen(); }));
    EXPECT_EQ(1, DeviceManager::count());
    EXPECT_EQ(AString("1-3"), object->portPath());
}

// A board whose reboot request is lost (or ignored) never leaves the bus, so no arrival reopens it:
// the host opens it again once it is still there a few seconds after its reset.
TEST_F(DeviceManagerTest, ABoardThatMissesItsRebootRequestIsOpenedAgain)
{
    auto vb = board(7);
    DeviceManager::initUSB();
    ASSERT_TRUE(passUntil([&] { return DeviceManager::count() == 1; }));
    auto object = DeviceManager::deviceAt(0);
    ASSERT_EQ(1, object->algoCount());
    markLog();

    // 101 bad status reads reset the board; its reboot request is never answered.
    vb->update([](BoardState& s) { s.endMarker = 0; });
    vb->injectFault(REQ_REBOOT, {FaultRule::Timeout, 0, 1});
    for (int read = 0; read < 101; ++read)
        object->poll();
    ASSERT_FALSE(object->isOpen());
    ASSERT_EQ(0, vb->log().reboots);
    vb->update([](BoardState& s) { s.endMarker = VT01_END_MARKER; }); // it answers again
    // Early passes leave it alone: a board that does reboot leaves the bus within this time.
    for (int pass = 0; pass < 5; ++pass)
        DeviceManager::loopOnce();
    EXPECT_FALSE(object->isOpen());

    const auto wait = std::chrono::milliseconds(DeviceManager::REBOOT_WAIT_MS + 3000);
    EXPECT_TRUE(waitFor(
        [&] {
            DeviceManager::loopOnce();
            return object->isOpen();
        },
        wait))
        << "online " << DeviceManager::countOnline();
    EXPECT_EQ(1, object->algoCount());
    EXPECT_EQ(1, DeviceManager::countOnline());
    EXPECT_EQ(1, DeviceManager::count());
    EXPECT_EQ(object, DeviceManager::deviceAt(0));
    EXPECT_EQ(1u, sink.count()) << "the board is reopened in place, not handed over again";
    auto lines = newLines();
    const std::string serial = vb->serialText();
    EXPECT_EQ(1,
              LogTail::count(lines, "VT01 USB [" + serial + "] - the board did not reboot after its reset"));
    EXPECT_TRUE(has(lines, "Device connected VT01-" + serial));
}

// The boards the host resets are mostly ones whose switch into programming mode, or whose programming,
// failed: one that misses its reboot is then still in programming mode, where its info block names the
// image the switch erased. Reopened, it holds no image for the host (the miner core programs it and
// sends it no work), and neither does one whose programming state cannot be read.
TEST_F(DeviceManagerTest, ABoardLeftInProgrammingModeByALostRebootIsReopenedNotConfigured)
{
    DeviceManager::initUSB();
    for (bool stateAnswers : {true, false}) {
        SCOPED_TRACE(stateAnswers ? "the state reads programming mode" : "the state read goes unanswered");
        auto vb = board(7);
        ASSERT_TRUE(passUntil([&] { return DeviceManager::find(vb->serialText()) != nullptr; }));
        auto object = DeviceManager::find(vb->serialText());
        ASSERT_STREQ("sha256", object->algoName(0));

        // The switch times out (the board never says it got there, and the image-done requests sent
        // meanwhile go unanswered, so it stays there), and the reboot after it is lost.
        vb->injectFault(REQ_PROGRAM_STATE, {FaultRule::Timeout});
        vb->injectFault(REQ_IMAGE_DONE, {FaultRule::Stall});
        vb->injectFault(REQ_REBOOT, {FaultRule::Timeout, 0, 1});
        Programmer::switchToProgramMode(object);
        ASSERT_FALSE(object->isOpen());
        ASSERT_EQ(VT01_STATE_PROGRAMMING, vb->state().programState);
        ASSERT_EQ(0, vb->log().reboots);
        if (stateAnswers)
            vb->clearFaults();

        EXPECT_TRUE(waitFor(
            [&] {
                DeviceManager::loopOnce();
                return object->isOpen();
            },
            std::chrono::milliseconds(DeviceManager::REBOOT_WAIT_MS + 3000)));
        const char* held = object->algoName(0);
        EXPECT_TRUE(object->notConfigured()) << "held as " << (held ? held : "(none)");
        EXPECT_EQ(0, object->algoCount());
        EXPECT_FALSE(object->hasAlgo(0)) << "the miner core would send it work";
        EXPECT_TRUE(needsImage(*object, "sha256"));
        vb->clearFaults();
    }
}

// A board that missed its reboot and cannot be opened is no board connected: the host says so once
// and opens it at a later pass, once it can.
TEST_F(DeviceManagerTest, ABoardThatMissesItsRebootAndCannotBeOpenedIsTriedAgainUntilItOpens)
{
    auto vb = board(7);
    DeviceManager::initUSB();
    ASSERT_TRUE(passUntil([&] { return DeviceManager::count() == 1; }));
    auto object = DeviceManager::deviceAt(0);
    vb->injectFault(REQ_REBOOT, {FaultRule::Timeout, 0, 1});
    object->reset();
    ASSERT_FALSE(object->isOpen());
    bus.setOpenable(*vb, false);
    markLog();

    // Passes until the reboot wait is over and an open failed, then ten more: the board stays closed.
    ASSERT_TRUE(waitFor(
        [&] {
            DeviceManager::loopOnce();
            return !object->extraString().empty();
        },
        std::chrono::milliseconds(DeviceManager::REBOOT_WAIT_MS + 3000)));
    for (int more = 0; more < 10; ++more)
        DeviceManager::loopOnce();
    EXPECT_FALSE(object->isOpen());

    // Once it can be opened, the next pass opens it, with what it held.
    bus.setOpenable(*vb, true);
    DeviceManager::loopOnce();
    EXPECT_TRUE(object->isOpen());
    EXPECT_STREQ("sha256", object->algoName(0));
    EXPECT_EQ(1, DeviceManager::countOnline());
    // (Read once, at the end: the log marks a line by its text, so a repeated line would be read again.)
    const auto lines = newLines();
    const std::string serial = vb->serialText();
    const std::string failed = "VT01 USB [" + serial +
                               "] - the board could not be opened again (USBDevice::open() err: -1); "
                               "trying again at each pass";
    EXPECT_EQ(1, LogTail::count(lines, "the board did not reboot"));
    EXPECT_EQ(1, LogTail::count(lines, failed));
    EXPECT_EQ(1, LogTail::count(lines, "device_open error")) << "once per cause, not once per try";
    EXPECT_EQ(1, LogTail::count(lines, "Device connected"));
    auto at = [&](const std::string& text) {
        return std::find_if(lines.begin(), lines.end(),
                            [&](const std::string& l) { return l.find(text) != std::string::npos; });
    };
    EXPECT_LT(at(failed), at("Device connected VT01-" + serial)) << "connected only once it opened";
}

TEST_F(DeviceManagerTest, ConnectedLineNamesPortAndSpeed)
{
    struct Case
    {
        const char16_t* serial;
        const char* speed;
        const char* shown;
    } cases[] = {{u"VT01S0000480", "480", "@ 480MBit/s"},
                 {u"VT01S0005000", "5000", "@ 5GBit/s"},
                 {u"VT01S0000012", "12", "@ 12MBit/s !!Slow BUS!!"},
                 {u"VT01S0000000", "0", "@ Unknown speed"}};
    int port = 1;
    for (const Case& c : cases)
        plug(serialIdentity(c.serial, c.speed), 1, {port++});
    markLog();
    DeviceManager::initUSB();
    ASSERT_TRUE(passUntil([&] { return DeviceManager::count() == 4; }));
    auto lines = newLines();
    port = 1;
    for (const Case& c : cases) {
        std::string serial(c.serial, c.serial + std::char_traits<char16_t>::length(c.serial));
        EXPECT_TRUE(has(lines, "Device connected VT01-" + serial + " to USB:1-" + std::to_string(port++) +
                                   " " + c.shown))
            << c.speed;
    }
    // The console sees the slow mark in yellow, followed by the grey code.
    EXPECT_EQ("\033[33m12MBit/s !!Slow BUS!!\033[0m\033[90m", linkSpeedText(12, "!!Slow BUS!!"));
    EXPECT_EQ("5GBit/s", linkSpeedText(5000, "!!Slow BUS!!"));
    EXPECT_EQ("Unknown speed", linkSpeedText(0, "!!Slow BUS!!"));
}

TEST_F(DeviceManagerTest, SecondBoardWithAnOpenBoardsSerialIsRefused)
{
    plug(serialIdentity(u"VT01D0000001"), 1, {1});
    DeviceManager::initUSB();
    ASSERT_TRUE(passUntil([&] { return DeviceManager::count() == 1; }));
    auto first = DeviceManager::deviceAt(0);
    markLog();
    plug(serialIdentity(u"VT01D0000001"), 1, {2});
    ASSERT_TRUE(
        passUntil([&] { return has(newLines(), "a second board with the same serial was refused"); }));
    EXPECT_EQ(1, DeviceManager::count());
    EXPECT_TRUE(first->isOpen());
    EXPECT_EQ(AString("1-1"), first->portPath());
}

// A second board with an open board's serial (the same, or one that differs only past the 63 characters
// kept) is refused once, the line naming both ports, and kept in sight: the pass that sees the first
// leave takes it up in the same object. The first, back, waits in its turn; one that leaves while
// it waits is forgotten.
TEST_F(DeviceManagerTest, ARefusedTwinIsTakenUpOnceItsSerialIsFree)
{
    const std::u16string kept = u"VT01T" + std::u16string(58, u'0'); // 63 characters
    const struct
    {
        const char* what;
        std::u16string first, second;
        std::string serial;
    } cases[] = {
        {"same serial", u"VT01T0000001", u"VT01T0000001", "VT01T0000001"},
        {"differing past the 63rd character", kept + u"A", kept + u"B", "VT01T" + std::string(58, '0')},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        auto first = plug(serialIdentity(c.first), 1, {1});
        DeviceManager::initUSB();
        ASSERT_TRUE(passUntil([&] { return DeviceManager::countOnline() == 1; }));
        auto object = DeviceManager::deviceAt(0);
        markLog();
        auto second = plug(serialIdentity(c.second), 1, {2});
        const std::string refusal =
            "VT01 USB [" + c.serial +
            "] - a second board with the same serial was refused at USB:1-2 (the board at "
            "USB:1-1 holds it); it is taken up once that serial is free";
        ASSERT_TRUE(passUntil([&] { return has(newLines(), refusal); }));
        for (int pass = 0; pass < 5; ++pass)
            DeviceManager::loopOnce();
        EXPECT_FALSE(has(newLines(), "a second board")) << "one line per refusal, not per pass";
        const auto waiting = DeviceManager::refusedBoards();
        EXPECT_EQ(1u, waiting.size());
        for (const DeviceManager::RefusedBoard& twin : waiting) {
            EXPECT_EQ(c.serial, twin.serial);
            EXPECT_EQ(AString("1-2"), twin.port);
        }

        bus.unplug(*first);
        ASSERT_TRUE(passUntil([&] { return has(newLines(), "Device disconnected " + c.serial); }));
        EXPECT_TRUE(object->isOpen()) << "taken up in the pass that saw the first leave";
        EXPECT_EQ(AString("1-2"), object->portPath());
        EXPECT_TRUE(DeviceManager::refusedBoards().empty());
        EXPECT_EQ(1, DeviceManager::count());
        EXPECT_EQ(1u, sink.count()) << "the same object, not handed over again";

        bus.plug(first, 1, {1});
        ASSERT_TRUE(passUntil([&] { return DeviceManager::refusedBoards().size() == 1; }));
        EXPECT_EQ(AString("1-1"), DeviceManager::refusedBoards()[0].port);
        bus.unplug(*first);
        ASSERT_TRUE(passUntil([&] { return DeviceManager::refusedBoards().empty(); }));
        EXPECT_EQ(AString("1-2"), object->portPath());
        EXPECT_TRUE(object->isOpen());

        bus.unplug(*second);
        sink.boards.clear();
        object.reset();
        DeviceManager::clear();
        DeviceManager::exitUSB();
    }
}

// A board whose serial carries terminal sequences (a window title, a screen erase) is known by the
// printable form of it, from both reads: the lists, the lookups and every line that names the board
// show that form, so no line on the console, in the history or in a log file carries the sequences.
// The pool's job id in the board's work line is shown the same way.
TEST_F(DeviceManagerTest, ASerialWithTerminalSequencesNamesTheBoardPrintably)
{
    const std::u16string raw = u"VT01\x1b]0;owned\x07\x1b[2J";
    const std::string shown = "VT01\\x1b]0;owned\\x07\\x1b[2J";
    configure("\"logdevice\":true,\"logdebug_device_work\":true");
    ScratchDir dir;
    setLogFile(dir.path("error.log"), "error");
    setLogFile(dir.path("other.log"), "");
    auto vb = plug(serialIdentity(raw), 1, {1});
    vb->update([](BoardState& s) {
        s.algoIds = {7, 0, 0, 0};
        s.versionMajor = 1;
        s.versionMinor = 4;
    });
    LogTail log; // every line of the test, whatever the passes look at
    testing::internal::CaptureStdout();
    DeviceManager::initUSB();
    bool found = passUntil([&] { return DeviceManager::count() == 1; });
    plug(serialIdentity(raw), 1, {2}); // refused at level "error": same serial
    bool refused = passUntil([&] { return has(newLines(), "a second board with the same serial"); });
    auto board = DeviceManager::deviceAt(0);
    if (board) {
        auto job = poolJob("sha256", 1);
        job->jobId = "j\x1b[2J\xc2\x9b";
        board->sendWork(0, deviceJob(*job));
        board->report();
        board->reset();
    }
    const std::string console = testing::internal::GetCapturedStdout();
    removeLogFile("error");
    setLogFile("", "");
    ASSERT_TRUE(found && refused && board);

    EXPECT_EQ(shown, board->serial());
    EXPECT_TRUE(bus.settle(10000)) << "the board did not come back from its reset";
    EXPECT_EQ(shown, USBDevice::readSerial(find(*vb)));
    EXPECT_EQ(board, DeviceManager::find(shown));
    std::string history;
    for (const std::string& line : log.newLines())
        history += line + "\n";
    auto readText = [](const std::string& path) {
        std::ifstream in(path, std::ios::binary);
        return std::string(std::istreambuf_iterator<char>(in), {});
    };
    const std::string errors = readText(dir.path("error.log"));
    const std::string others = readText(dir.path("other.log"));
    for (const std::string& line : {"Device connected VT01-" + shown, "[" + shown + "] reset",
                                    shown + " new job j\\x1b[2J\\xc2\\x9b", shown + " Temp: "})
        EXPECT_NE(history.find(line), std::string::npos) << line;
    EXPECT_NE(errors.find("VT01 USB [" + shown + "] - a second board with the same serial"),
              std::string::npos);
    // A console that is no terminal drops ESC itself; the rest of a sequence (its BEL) would stay.
    auto sequenceBytes = [](const std::string& text) {
        return std::count(text.begin(), text.end(), '\x1b') + std::count(text.begin(), text.end(), '\x07');
    };
    EXPECT_EQ(0, sequenceBytes(history));
    EXPECT_EQ(0, sequenceBytes(errors));
    EXPECT_EQ(0, sequenceBytes(others));
    EXPECT_EQ(0, sequenceBytes(console));
    EXPECT_NE(console.find(shown + " Temp: "), std::string::npos) << console;
}

TEST_F(DeviceManagerTest, BoardThatLeavesBeforeItsArrivalIsHandledIsNeverOpened)
{
    DeviceManager::initUSB();
    markLog();
    auto board = plug(serialIdentity(u"VT01G0000001"), 1, {4});
    bus.unplug(*board);
    // Events come in order: once the next board is here, the first one's have been handled. When
    // libusb reported its arrival, the queued reference kept the device readable (the sanitizer
    // would see anything else) and the unreadable serial refused it.
    plug(serialIdentity(u"VT01G0000002"), 1, {5});
    ASSERT_TRUE(passUntil([&] { return DeviceManager::count() == 1; }));
    auto lines = newLines();
    EXPECT_TRUE(DeviceManager::find("VT01G0000002"));
    EXPECT_FALSE(has(lines, "Device connected VT01-VT01G0000001"));
    EXPECT_EQ(1u, sink.count());
}

// A serial read that times out (a busy host, a board still starting after a reboot) does not make
// the board one without a serial: it is read again a little later, until the board answers, leaves,
// or stays mute for the whole window.
TEST_F(DeviceManagerTest, ABoardWhoseSerialReadFailsIsReadAgainUntilItAnswersLeavesOrTheWindowEnds)
{
    auto late = plug(serialIdentity(u"VT01U0000001"), 1, {1});
    late->injectFault(FAULT_SERIAL, {FaultRule::Timeout, 0, 2});
    auto mute = plug(serialIdentity(u"VT01U0000002"), 1, {2});
    mute->injectFault(FAULT_SERIAL, {FaultRule::Timeout});
    auto leaves = plug(serialIdentity(u"VT01U0000003"), 1, {3});
    leaves->injectFault(FAULT_SERIAL, {FaultRule::Timeout});
    // Lines of equal text share one history id, so they are counted over the whole history.
    auto logged = [](const std::string& text) {
        LogHistory h = copyLogHistory(0);
        return std::count_if(h.entries.begin(), h.entries.end(),
                             [&](const LogEntry& e) { return e.text.find(text) != std::string::npos; });
    };
    DeviceManager::initUSB();
    ASSERT_TRUE(passUntil([&] { return DeviceManager::count() == 1; }));
    EXPECT_TRUE(DeviceManager::find("VT01U0000001"));
    EXPECT_EQ(3, logged("cannot read the serial of a board (error read); trying again"));
    EXPECT_EQ(0, logged("Device disabled"));

    // The board that leaves is forgotten with its departure; the mute one is given up once its
    // window is over, and the one that left never reaches that line.
    bus.unplug(*leaves);
    const std::string givenUp = "cannot read the serial of a board (error read); it is left alone";
    auto passUntilGivenUp = [&] {
        DeviceManager::loopOnce();
        return logged(givenUp) > 0;
    };
    ASSERT_TRUE(
        waitFor(passUntilGivenUp, std::chrono::milliseconds(DeviceManager::SERIAL_RETRY_WINDOW_MS + 10000)));
    // Passes for a while longer: a second such line must not come.
    waitFor(
        [] {
            DeviceManager::loopOnce();
            return false;
        },
        std::chrono::milliseconds(4 * DeviceManager::SERIAL_RETRY_PAUSE_MS));
    EXPECT_EQ(1, logged(givenUp));
    EXPECT_EQ(1, logged("it is left alone")) << "the board that left was tried again";
    EXPECT_EQ(1, DeviceManager::count());
    EXPECT_EQ(1u, sink.count());
}

TEST_F(DeviceManagerTest, QueriesAndTheLocalCommandsPass)
{
    EXPECT_EQ(nullptr, DeviceManager::deviceAt(-1));
    EXPECT_EQ(nullptr, DeviceManager::deviceAt(0));
    EXPECT_FALSE(DeviceManager::contains(nullptr));
    DeviceManager::updateUSB(true); // before any start: nothing queued, nothing happens

    plug(serialIdentity(u"VT01L0000001"), 1, {1});
    DeviceManager::initUSB();
    // The local commands' pass lists the board without handing it to the miner core.
    ASSERT_TRUE(waitFor([&] {
        DeviceManager::handleEvents();
        DeviceManager::updateUSB(false);
        return DeviceManager::count() == 1;
    }));
    EXPECT_EQ(0u, sink.count());
    auto b = DeviceManager::deviceAt(0);
    EXPECT_TRUE(DeviceManager::contains(b.get()));
    EXPECT_EQ(nullptr, DeviceManager::deviceAt(1));
    EXPECT_EQ(1, DeviceManager::count(0, 0)); // a USB board: type 0, bus 0
    EXPECT_EQ(0, DeviceManager::count(1, DeviceManager::ANY));
    EXPECT_EQ(1, DeviceManager::countOnline(DeviceManager::ANY, 0));
    EXPECT_TRUE(DeviceManager::isVendor(0x16D0));
    EXPECT_FALSE(DeviceManager::isVendor(0x16D1));
    DeviceManager::clear();
    EXPECT_EQ(0, DeviceManager::count());
    EXPECT_FALSE(DeviceManager::contains(b.get()));
}

TEST_F(DeviceManagerTest, OwnThreadFindsBoardsUntilStoppedOrAQuit)
{
    DeviceManager::initUSB();
    EXPECT_FALSE(DeviceManager::isRunning());
    DeviceManager::start();
    DeviceManager::start(); // already running: no second thread
    EXPECT_TRUE(DeviceManager::isRunning());
    EXPECT_TRUE(waitFor([] { return threadsNamed("device-mgr") == 1; }));
    plug(serialIdentity(u"VT01T0000001"), 1, {1});
    ASSERT_TRUE(waitFor([] { return DeviceManager::count() == 1; })) << "the thread makes the passes";
    std::shared_ptr<IDevice> board = DeviceManager::deviceAt(0);
    EXPECT_TRUE(DeviceManager::contains(board));
    EXPECT_FALSE(DeviceManager::contains(std::shared_ptr<IDevice>()));
    DeviceManager::stop();
    EXPECT_FALSE(DeviceManager::isRunning());
    EXPECT_EQ(0, threadsNamed("device-mgr"));
    EXPECT_EQ(1, DeviceManager::count());

    // A quit ends the thread's loop; shutdown then joins it and empties the list.
    DeviceManager::start();
    ASSERT_TRUE(DeviceManager::isRunning());
    AppState::quitRequested = true;
    EXPECT_TRUE(waitFor([] { return threadsNamed("device-mgr") == 0; }));
    AppState::quitRequested = false;
    DeviceManager::shutdown();
    EXPECT_FALSE(DeviceManager::isRunning());
    EXPECT_EQ(0, DeviceManager::count());
    EXPECT_FALSE(DeviceManager::contains(board));
}

// A failure that leaves the thread's pass ends the thread, logged, not the program; a start then makes a
// new thread that finds the next board.
TEST_F(DeviceManagerTest, OwnThreadEndedByAFailureStartsAgain)
{
    DeviceManager::initUSB();
    markLog();
    sink.refuseNext = true;
    DeviceManager::start();
    plug(serialIdentity(u"VT01T0000001"), 1, {1});
    ASSERT_TRUE(waitFor([] { return DeviceManager::count() == 1 && threadsNamed("device-mgr") == 0; }));
    EXPECT_TRUE(has(newLines(), "Thread device-mgr ended: unknown exception"));
    EXPECT_EQ(0u, sink.count());

    DeviceManager::start();
    EXPECT_TRUE(waitFor([] { return threadsNamed("device-mgr") == 1; }));
    plug(serialIdentity(u"VT01T0000002"), 1, {2});
    EXPECT_TRUE(waitFor([&] { return sink.count() == 1; })) << "no thread makes the passes";
    DeviceManager::stop();
    EXPECT_FALSE(DeviceManager::isRunning());
}

} // namespace
