#include <curl/curl.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstring>
#include <fstream>
#include <thread>

#include "devices/firmware.h"
#include "devices/imagefile.h"
#include "devices/programmer.h"
#include "devices/vt01protocol.h"
#include "tests/devices/firmwarefolder.h"
#include "tests/devices/logtail.h"
#include "tests/devices/vt01fixture.h"
#include "tests/peers/makerservices.h"
#include "tests/support/logcapture.h"
#include "tests/support/proc.h"
#include "tests/support/scratchdir.h"
#include "utils/algotable.h"
#include "vlib/logging.h"
#include "vlib/stopwatch.h"

namespace {

using Board = std::shared_ptr<VirtualBoard>;
using Host = std::shared_ptr<TestVT01>;

constexpr char SHA256_IMAGE[] = "0710010200000001"; // sha256 v01.02
constexpr char TRIBUS_IMAGE[] = "0D10010300000001"; // tribus v01.03
constexpr char UTILITY_IMAGE[] = "7E10010200000001"; // an id the algorithm table has no name for
const uint8_t ALGO_SHA256 = uint8_t(algoId("sha256"));
const uint8_t ALGO_TRIBUS = uint8_t(algoId("tribus"));

// The requests of one number the board received, in order.
std::vector<HostRequest> requestsOf(const VirtualBoard& b, uint8_t request)
{
    std::vector<HostRequest> out;
    for (const HostRequest& r : b.log().requests)
        if (r.setup.request == request)
            out.push_back(r);
    return out;
}

std::string sha1Of(const std::vector<uint8_t>& bytes)
{
    return ByteArray::sha1(bytes.data(), int(bytes.size())).toHex();
}

// A board that holds its second image chunk until the test lets it go, so the test can act while
// the programmer is in the middle of the data.
class GatedBoard : public VirtualBoard
{
public:
    using VirtualBoard::VirtualBoard;

    PeerReply bulkOut(uint8_t endpoint, const uint8_t* data, size_t length) override
    {
        if (length > 0) {
            std::unique_lock lock(_gate);
            if (++_chunks == 2) {
                _held = true;
                _cv.notify_all();
                _cv.wait_for(lock, std::chrono::seconds(5), [&] { return _released; });
            }
        }
        return VirtualBoard::bulkOut(endpoint, data, length);
    }
    bool waitHeld()
    {
        std::unique_lock lock(_gate);
        return _cv.wait_for(lock, std::chrono::seconds(5), [&] { return _held; });
    }
    void release()
    {
        std::lock_guard lock(_gate);
        _released = true;
        _cv.notify_all();
    }

private:
    std::mutex _gate;
    std::condition_variable _cv;
    int _chunks = 0;
    bool _held = false, _released = false;
};

// A board that takes a while after the image-done request before it reports ready, as real boards
// do while the FPGA starts: here 100 ms, well inside the ready wait and longer than the host takes to
// read a batch of virtual boards twice.
class SlowStartBoard : public VirtualBoard
{
public:
    static constexpr int64_t START_NS = 100'000'000;

    explicit SlowStartBoard(BoardIdentity id) : VirtualBoard(std::move(id))
    {
        setImageLoader([this](BoardState& s, const std::vector<uint8_t>&) {
            s.algoIds = {ALGO_SHA256, 0, 0, 0};
            s.versionMajor = 1;
            s.versionMinor = 2;
            s.programState = 0; // starting
            _loadedAt = monotonicNs();
        });
    }
    PeerReply control(const SetupPacket& setup, uint8_t* data) override
    {
        int64_t loaded = _loadedAt;
        if (setup.request == REQ_PROGRAM_STATE && loaded != 0 && monotonicNs() - loaded >= START_NS) {
            _loadedAt = 0;
            update([](BoardState& s) { s.programState = VT01_STATE_READY; });
        }
        return VirtualBoard::control(setup, data);
    }

private:
    std::atomic<int64_t> _loadedAt{0};
};

} // namespace

class ProgrammerTest : public Vt01Fixture
{
protected:
    void TearDown() override
    {
        Programmer::stop();
        Programmer::setClock(nullptr);
        Vt01Fixture::TearDown();
    }

    // A board on its own port that loads any image as the given algorithm and version.
    Board board(std::string speed = "480", std::string bios = "0.0.4.14", uint8_t algo = ALGO_SHA256,
                uint8_t minor = 2)
    {
        static int next = 0;
        ++next;
        char serial[24];
        snprintf(serial, sizeof serial, "VT01P%07d", next);
        BoardIdentity id = boardWithSerial(serial);
        id.speed = speed;
        id.bios = bios;
        auto b = std::make_shared<VirtualBoard>(id);
        bus.plug(b, 1, {3, 1 + next % 7, 1 + next / 7 % 7});
        loads(*b, algo, minor);
        return b;
    }
    void loads(VirtualBoard& b, uint8_t algo, uint8_t minor, uint8_t state = VT01_STATE_READY)
    {
        b.setImageLoader([=](BoardState& s, const std::vector<uint8_t>&) {
            s.algoIds = {algo, 0, 0, 0};
            s.versionMajor = 1;
            s.versionMinor = minor;
            s.programState = state;
        });
    }
    Host host(const VirtualBoard& b)
    {
        Host h(open(b).release());
        EXPECT_TRUE(h && h->isOpen());
        return h;
    }
    // A batch of requests for the image id, in the given order.
    static std::shared_ptr<Programmer::Batch> batchOf(const std::vector<Host>& hosts, const std::string& name,
                                                      bool isAlgorithm = false)
    {
        auto batch = std::make_shared<Programmer::Batch>();
        for (const Host& h : hosts)
            batch->push_back({h, name, isAlgorithm});
        return batch;
    }
    // Writes the image and makes it ready in the cache.
    ByteArray image(const std::string& id, size_t size, uint32_t seed = 1)
    {
        ByteArray payload = testPayload(size, seed);
        folder.writeImage(id, payload);
        Firmware::scan();
        EXPECT_TRUE(Programmer::verifyImage((id + ".img").c_str()));
        return payload;
    }
    static bool programmed(const VirtualBoard& b, const ByteArray& payload)
    {
        auto images = b.log().images;
        return images.size() == 1 && sha1Of(images[0]) == sha1Of(payload);
    }

    FirmwareFolder folder;
};

TEST(ProgrammerCache, VerifiesImagesFullyBeforeTheyAreUsed)
{
    FirmwareFolder folder;
    ByteArray payload = testPayload(5000, 11);
    folder.writeImage("0710010200000001", payload);
    // The same bytes under the upper-case name and under the lower-case one.
    folder.writeImage("0A0100030000A5F0", payload);
    folder.writeImage("0A0100030000A5F0", payload, "0a0100030000a5f0.img");
    ByteArray badDigest = makeImage("0710010200000002", payload);
    badDigest[20] ^= 1;
    folder.write("0710010200000002.img", badDigest);
    // A length prefix that announces nearly 100 MiB before a tiny stream.
    ByteArray hostile = makeImage("0710010200000003", ByteArray(10, 'x'));
    hostile[36] = 0x06, hostile[37] = 0x3F, hostile[38] = 0xFF, hostile[39] = 0xFF;
    folder.write("0710010200000003.img", hostile);
    folder.write("0710010200000004.img", makeImage("0710010200000004", payload).left(40));
    Firmware::scan();

    struct Case
    {
        const char* file;
        bool ok;
    } cases[] = {
        {"0710010200000001.img", true},  {"0A0100030000A5F0.img", true},
        {"0a0100030000a5f0.img", false}, // even while its bytes are cached under the right name
        {"0710010200000002.img", false}, {"0710010200000003.img", false},
        {"0710010200000004.img", false}, {"0710010200000005.img", false},
        {"../cache/x.img", false},       {"", false},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(Programmer::verifyImage(c.file), c.ok) << c.file;
        auto cached = Programmer::cached(c.file);
        EXPECT_EQ(cached != nullptr, c.ok) << c.file;
        if (cached) {
            EXPECT_EQ(*cached, payload);
        }
    }
    EXPECT_FALSE(Programmer::verifyImage(nullptr));

    // The store learns that a damaged image is not to be chosen; the same bytes under the two names
    // are refused only as the lower-case file.
    Firmware::scan();
    EXPECT_EQ(Firmware::record(sha1Text(badDigest))->status, FwStatus::Failed);
    auto twin = Firmware::record(sha1Text(makeImage("0A0100030000A5F0", payload)));
    ASSERT_TRUE(twin);
    EXPECT_EQ(twin->status == FwStatus::Verified, AString(twin->file) == "0A0100030000A5F0.img")
        << twin->file;

    // A failed entry answers at once while its file is unchanged, and is checked again once it changed.
    EXPECT_TRUE(Programmer::verifyImage("0710010200000002.img"));
    EXPECT_EQ(Programmer::cached("0710010200000002.img"), nullptr);
    folder.writeImage("0710010200000002", payload);
    EXPECT_TRUE(Programmer::verifyImage("0710010200000002.img"));
    EXPECT_NE(Programmer::cached("0710010200000002.img"), nullptr);

    // A payload still in use is shared by the next check instead of unpacked a second time.
    auto inUse = Programmer::cached("0710010200000001.img");
    EXPECT_EQ(Programmer::clearCache(), 3 * payload.size());
    EXPECT_EQ(Programmer::clearCache(), 0u);
    EXPECT_TRUE(Programmer::verifyImage("0710010200000001.img"));
    EXPECT_EQ(Programmer::cached("0710010200000001.img").get(), inUse.get());
}

TEST(ProgrammerCache, ImageNamesAreLoggedAsText)
{
    // A name the folder's owner chose reaches root's console through these lines: its control
    // characters are written out, never sent to the terminal.
    FirmwareFolder folder;
    const char* names[] = {"07\x1b[2J\x1b]0;x\a.img", "07\x1b[8mgone.img"};
    LogCapture capture;
    for (const char* name : names)
        EXPECT_FALSE(Programmer::verifyImage(name)) << name;
    const std::vector<std::string> lines = capture.texts();
    EXPECT_GE(lines.size(), 2u);
    for (const std::string& line : lines)
        EXPECT_EQ(line.find_first_of("\x1b\a"), std::string::npos) << line;
}

TEST_F(ProgrammerTest, ABatchOfBoardsTakesTheExactImageAndReadsItBack)
{
    ByteArray payload = image(SHA256_IMAGE, 600000);
    std::vector<Board> boards{board(), board(), board()};
    std::vector<Host> hosts;
    for (auto& b : boards) {
        hosts.push_back(host(*b));
        Programmer::enqueue(hosts.back(), "sha256", true);
    }
    int64_t clock = 1000000;
    Programmer::setClock([&] { return clock; });

    Programmer::step();

    EXPECT_TRUE(Programmer::queued().empty());
    for (size_t i = 0; i < boards.size(); ++i) {
        EXPECT_TRUE(programmed(*boards[i], payload)) << i;
        EXPECT_EQ(boards[i]->log().bulkTransfers,
                  (std::vector<size_t>{0, 0x40000, 0x40000, 600000 - 0x80000}));
        EXPECT_FALSE(hosts[i]->notConfigured()) << i;
        EXPECT_STREQ(hosts[i]->algoName(0), "sha256");
        EXPECT_EQ(hosts[i]->versionWord(), 0x0102);
        EXPECT_EQ(requestsOf(*boards[i], REQ_PROGRAM_MODE).size(), 1u);
        EXPECT_EQ(requestsOf(*boards[i], REQ_IMAGE_DONE).size(), 1u);
        EXPECT_TRUE(requestsOf(*boards[i], REQ_SERVICE_RESET).empty());
        EXPECT_EQ(boards[i]->log().reboots, 0);
    }
    // The payload stays cached for 120 s after its last use.
    clock += 120;
    Programmer::step();
    EXPECT_NE(Programmer::cached(AString(SHA256_IMAGE) + ".img"), nullptr);
    clock += 1;
    Programmer::step();
    EXPECT_EQ(Programmer::cached(AString(SHA256_IMAGE) + ".img"), nullptr);
}

// The cache's clock stepped back a day after an image's last use: the image goes 120 s after the step,
// not a day later.
TEST_F(ProgrammerTest, ACachedImageAgesFromAClockSteppedBack)
{
    image(SHA256_IMAGE, 100000);
    auto b = board();
    Host h = host(*b);
    int64_t clock = 1000000;
    Programmer::setClock([&] { return clock; });
    ASSERT_TRUE(Programmer::configure(batchOf({h}, SHA256_IMAGE)));
    const AString file = AString(SHA256_IMAGE) + ".img";
    clock -= 86400;
    for (int64_t later : {0, 120}) {
        clock += later;
        Programmer::step();
        EXPECT_TRUE(Programmer::cached(file)) << "gone " << later << " s after the step";
    }
    clock += 1;
    Programmer::step();
    EXPECT_FALSE(Programmer::cached(file)) << "kept 121 s after the step";
}

// A board queued again while its batch was formed is in it twice: it still takes the image once.
TEST_F(ProgrammerTest, ABoardTwiceInABatchIsProgrammedOnce)
{
    ByteArray payload = image(SHA256_IMAGE, 100000);
    auto twice = board(), once = board();
    Host ht = host(*twice), ho = host(*once);
    ASSERT_TRUE(Programmer::configure(batchOf({ht, ho, ht}, SHA256_IMAGE)));
    for (const auto& b : {twice, once}) {
        EXPECT_EQ(requestsOf(*b, REQ_PROGRAM_MODE).size(), 1u);
        EXPECT_EQ(b->log().bulkTransfers, (std::vector<size_t>{0, 100000}));
        EXPECT_TRUE(programmed(*b, payload));
    }
    EXPECT_FALSE(ht->notConfigured());
}

// The two status waits read each board at most every 2 ms, not back to back, and the ready
// wait's logged time counts from the end of the data, the pause before the image-done request
// included (each board's limit counts from its own request).
TEST_F(ProgrammerTest, StatusWaitsPauseBetweenPassesAndTheReadyWaitCountsFromTheData)
{
    image(SHA256_IMAGE, 10000);
    auto neverProgramming = board(), neverReady = board(), good = board();
    Host hp = host(*neverProgramming), hr = host(*neverReady), hg = host(*good);
    neverProgramming->injectFault(REQ_PROGRAM_MODE, {FaultRule::Stall});
    loads(*neverReady, ALGO_SHA256, 2, 0);
    LogTail log;
    for (const Host& h : {hp, hr, hg})
        ASSERT_TRUE(Programmer::configure(batchOf({h}, SHA256_IMAGE)));
    // 500 ms of waiting at one pass every 2 ms at most, and the few reads outside the wait.
    for (const auto& b : {neverProgramming, neverReady}) {
        size_t reads = requestsOf(*b, REQ_PROGRAM_STATE).size();
        EXPECT_GT(reads, 10u);
        EXPECT_LE(reads, 256u);
    }
    EXPECT_EQ(neverReady->log().reboots, 1);
    std::vector<int> readyMs;
    for (const std::string& line : log.newLines()) {
        auto at = line.find("Device ready in ");
        if (at != std::string::npos)
            readyMs.push_back(std::atoi(line.c_str() + at + 16));
    }
    ASSERT_EQ(readyMs.size(), 3u);
    EXPECT_GE(readyMs[2], 10) << "the ready board's wait includes the 10 ms before the image-done request";
}

TEST_F(ProgrammerTest, ChunkSizeFollowsTheSlowestLinkAndTheSlowSetting)
{
    ByteArray payload = image(SHA256_IMAGE, 100000);
    const std::vector<size_t> slow{0, 32768, 32768, 32768, 1696}, fast{0, 100000};
    struct Case
    {
        const char* conf;
        std::vector<std::string> speeds;
        std::vector<size_t> chunks;
    } cases[] = {
        {"", {"480", "480"}, fast},
        {"\"slowconfig\":true", {"480"}, slow},
        {"", {"480", "12"}, slow},
    };
    for (const Case& c : cases) {
        configure(c.conf);
        std::vector<Board> boards;
        std::vector<Host> hosts;
        for (const std::string& speed : c.speeds) {
            boards.push_back(board(speed));
            hosts.push_back(host(*boards.back()));
        }
        EXPECT_TRUE(Programmer::configure(batchOf(hosts, SHA256_IMAGE)));
        for (size_t i = 0; i < boards.size(); ++i) {
            EXPECT_EQ(boards[i]->log().bulkTransfers, c.chunks) << c.conf << " board " << i;
            EXPECT_TRUE(programmed(*boards[i], payload));
            EXPECT_FALSE(hosts[i]->notConfigured());
        }
    }
}

TEST_F(ProgrammerTest, BatchesFollowTheSmartConfigSettings)
{
    image(SHA256_IMAGE, 20000);
    std::vector<Board> boards{board(), board(), board()};
    std::vector<Host> hosts;
    for (auto& b : boards)
        hosts.push_back(host(*b));
    struct Case
    {
        const char* conf;
        size_t left; // requests still queued after one step
    } cases[] = {
        {"", 0},
        {"\"smartconfig_limit\":2", 1},
        {"\"smartconfig_limit\":1", 2},
        {"\"smartconfig_limit\":0", 0},
        {"\"smartconfig\":false", 2},
    };
    for (const Case& c : cases) {
        configure(c.conf);
        for (auto& h : hosts)
            Programmer::enqueue(h, "sha256", true);
        Programmer::step();
        auto left = Programmer::queued();
        EXPECT_EQ(left.size(), c.left) << c.conf;
        // The first request is programmed; the batch takes the requests behind it in order.
        if (!left.empty()) {
            EXPECT_EQ(left.back().device, hosts.back()) << c.conf;
        }
        Programmer::stop();
    }
    // The same board queued twice keeps one request, with the newer name.
    Programmer::enqueue(hosts[0], "sha256", true);
    Programmer::enqueue(hosts[1], "sha256", true);
    Programmer::enqueue(hosts[0], "tribus", true);
    auto queued = Programmer::queued();
    ASSERT_EQ(queued.size(), 2u);
    EXPECT_EQ(queued[0].name, "tribus");
    Programmer::stop();
}

TEST_F(ProgrammerTest, TheThreadProgramsQueuedBoardsAndStopsWhenAsked)
{
    ByteArray payload = image(SHA256_IMAGE, 50000);
    std::vector<Board> boards{board(), board()};
    std::vector<Host> hosts{host(*boards[0]), host(*boards[1])};
    ASSERT_TRUE(Programmer::start());
    EXPECT_FALSE(Programmer::start());
    EXPECT_TRUE(waitFor([] { return threadsNamed("programmer") == 1; }));
    for (auto& h : hosts)
        Programmer::enqueue(h, "sha256", true);
    EXPECT_TRUE(waitFor([&] { return programmed(*boards[0], payload) && programmed(*boards[1], payload); }));
    EXPECT_TRUE(waitFor([&] { return !hosts[0]->notConfigured() && !hosts[1]->notConfigured(); }));

    // A board whose algorithm has no image waits without touching the board, until one appears.
    auto third = board("480", "0.0.4.14", ALGO_TRIBUS, 3);
    Host h3 = host(*third);
    Programmer::enqueue(h3, "tribus", true);
    EXPECT_TRUE(requestsOf(*third, REQ_PROGRAM_MODE).empty());
    ByteArray tribus = testPayload(30000, 5);
    folder.writeImage(TRIBUS_IMAGE, tribus);
    Firmware::scan();
    EXPECT_TRUE(waitFor([&] { return programmed(*third, tribus) && !h3->notConfigured(); }));

    Programmer::stop();
    EXPECT_FALSE(Programmer::running());
    EXPECT_EQ(threadsNamed("programmer"), 0);
}

// Batches that cannot proceed (a damaged image named by id, an algorithm without any image) go back to
// the queue and wait their turn instead of spinning; each is reported once, not at every pass, and
// each board stays queued once, untouched.
TEST_F(ProgrammerTest, BatchesWithoutAUsableImageWaitAndAreReportedOnce)
{
    configure("\"logdevice\":true");
    const std::string damagedId = "0710010200000077";
    ByteArray damaged = makeImage(damagedId, testPayload(5000, 13));
    damaged[30] ^= 0x40; // the payload digest no longer matches
    folder.write(damagedId + ".img", damaged);
    auto first = board();
    auto second = board("480", "0.0.4.14", uint8_t(algoId("blake2s")), 1);
    Host h1 = host(*first), h2 = host(*second);
    // The cache's clock is read once in each pass over the damaged image's batch.
    std::mutex passesMutex;
    std::vector<std::chrono::steady_clock::time_point> passes;
    Programmer::setClock([&] {
        std::lock_guard lock(passesMutex);
        passes.push_back(std::chrono::steady_clock::now());
        return int64_t(1'000'000);
    });
    const int historyLimit = logHistoryLimit;
    logHistoryLimit = 1000;
    static int runs = 0; // a marker text of its own in every run, so it never matches an older line
    logInfo("programmer test: passes without a usable image begin, run {}", ++runs);
    const AString markerId = copyLogHistory(1).entries.at(0).id;

    Programmer::enqueue(h1, damagedId.c_str(), false);
    Programmer::enqueue(h2, "blake2s", true);
    ASSERT_TRUE(Programmer::start());
    ASSERT_TRUE(waitFor([&] {
        std::lock_guard lock(passesMutex);
        return passes.size() >= 3;
    }));
    Programmer::stop();
    Programmer::setClock(nullptr);

    // Two batches take turns, each pass pausing: consecutive passes over one batch lie two pauses apart.
    EXPECT_GE(passes[2] - passes[0], 2 * 2 * std::chrono::milliseconds(150) - std::chrono::milliseconds(1));
    int damagedLines = 0, missingLines = 0;
    for (const LogEntry& e : logHistorySince(markerId).entries) {
        damagedLines += e.text.find("Cache miss for " + damagedId + ".img") != std::string::npos;
        missingLines += e.text.find("cant find firmware for blake2s") != std::string::npos;
    }
    logHistoryLimit = historyLimit;
    EXPECT_EQ(damagedLines, 1);
    EXPECT_EQ(missingLines, 1);
    EXPECT_EQ(Programmer::queued().size(), 0u); // stop drops the queue
    EXPECT_TRUE(requestsOf(*first, REQ_PROGRAM_MODE).empty());
    EXPECT_TRUE(requestsOf(*second, REQ_PROGRAM_MODE).empty());
}

TEST_F(ProgrammerTest, ADamagedImageTouchesNoBoard)
{
    ByteArray file = makeImage(SHA256_IMAGE, testPayload(20000, 3));
    file[30] ^= 0x40; // the payload digest no longer matches
    folder.write(AString(SHA256_IMAGE) + ".img", file);
    Firmware::scan();
    ASSERT_EQ(Firmware::getFirmware("sha256", 0), AString(SHA256_IMAGE) + ".img");
    auto b = board();
    Host h = host(*b);
    Programmer::enqueue(h, "sha256", true);

    Programmer::step();

    EXPECT_EQ(Firmware::record(sha1Text(file))->status, FwStatus::Failed);
    EXPECT_TRUE(requestsOf(*b, REQ_PROGRAM_MODE).empty());
    EXPECT_TRUE(b->log().bulkTransfers.empty());
    ASSERT_EQ(Programmer::queued().size(), 1u); // the request waits for a usable image
    EXPECT_EQ(Programmer::queued()[0].device, h);
}

TEST_F(ProgrammerTest, BoardsThatFailAreLeftOutOrRecovered)
{
    ByteArray payload = image(SHA256_IMAGE, 100000);
    auto good = board();
    auto neverProgramming = board();
    auto neverReady = board();
    auto shortWrite = board();
    std::vector<Host> hosts;
    for (auto& b : {good, neverProgramming, neverReady, shortWrite})
        hosts.push_back(host(*b));
    auto before = bus.location(*neverReady);
    neverProgramming->injectFault(REQ_PROGRAM_MODE, {FaultRule::Stall});
    loads(*neverReady, ALGO_SHA256, 2, 0);
    shortWrite->injectFault(FAULT_BULK, {FaultRule::Short, 1000, 1, 1}); // the first data chunk

    ASSERT_TRUE(Programmer::configure(batchOf(hosts, SHA256_IMAGE)));

    EXPECT_TRUE(programmed(*good, payload));
    EXPECT_FALSE(hosts[0]->notConfigured());
    // Never in programming mode: left out without a reboot.
    EXPECT_TRUE(neverProgramming->log().bulkTransfers.empty());
    EXPECT_TRUE(hosts[1]->notConfigured());
    EXPECT_EQ(neverProgramming->log().reboots, 0);
    // Not ready after the data, or a short write: rebooted, and sent nothing after the reboot.
    for (auto& b : {neverReady, shortWrite}) {
        EXPECT_EQ(b->log().reboots, 1);
        EXPECT_EQ(b->log().requests.back().setup.request, REQ_REBOOT);
    }
    EXPECT_TRUE(hosts[2]->notConfigured());
    EXPECT_TRUE(hosts[3]->notConfigured());
    EXPECT_FALSE(hosts[3]->isOpen());
    EXPECT_EQ(shortWrite->log().bulkTransfers, (std::vector<size_t>{0, 1000}));
    // A status that cannot be read in the ready wait gets the image-done request again: three
    // reads after the two of the program-mode wait come back short.
    auto slowToAnswer = board();
    Host slowHost = host(*slowToAnswer);
    slowToAnswer->injectFault(REQ_PROGRAM_STATE, {FaultRule::Short, 1, 3, 2});
    ASSERT_TRUE(Programmer::configure(batchOf({slowHost}, SHA256_IMAGE)));
    EXPECT_EQ(requestsOf(*slowToAnswer, REQ_IMAGE_DONE).size(), 4u);
    EXPECT_TRUE(programmed(*slowToAnswer, payload));
    EXPECT_FALSE(slowHost->notConfigured());

    // The rebooted board comes back under a new address and can be programmed again.
    ASSERT_TRUE(bus.settle(5000));
    EXPECT_NE(bus.location(*neverReady).second, before.second);
    loads(*neverReady, ALGO_SHA256, 2);
    hosts[2]->setUsbDevice(find(*neverReady));
    ASSERT_TRUE(hosts[2]->open());
    ASSERT_TRUE(Programmer::configure(batchOf({hosts[2]}, SHA256_IMAGE)));
    EXPECT_FALSE(hosts[2]->notConfigured());
}

// A read-back counts only a whole block read after the image: a board that reports ready and answers
// the read short or empty holds nothing the host knows of, whatever it ran before.
TEST_F(ProgrammerTest, AShortReadBackLeavesTheBoardNotConfigured)
{
    image(SHA256_IMAGE, 10000);
    for (size_t length : {size_t(0), size_t(64), size_t(127)}) {
        SCOPED_TRACE(length);
        auto b = board();
        b->update([](BoardState& s) { s.algoIds = {ALGO_SHA256, 0, 0, 0}; });
        Host h = host(*b);
        ASSERT_STREQ(h->algoName(0), "sha256");
        b->setImageLoader([](BoardState& s, const std::vector<uint8_t>&) {
            s.algoIds = {};
            s.programState = VT01_STATE_READY;
        });
        b->injectFault(REQ_STATUS, {FaultRule::Short, length});

        ASSERT_TRUE(Programmer::configure(batchOf({h}, SHA256_IMAGE)));

        EXPECT_EQ(b->log().images.size(), 1u);
        EXPECT_TRUE(h->notConfigured());
        EXPECT_EQ(h->algoCount(), 0);
        EXPECT_EQ(h->algoName(0), nullptr);
        EXPECT_TRUE(needsImage(*h, "sha256")); // the miner core programs it again
    }
}

// A board counts as configured when it reads back the image's own algorithm id, also one the
// algorithm table has no name for (a utility image programmed by its id); an image named sha256 that
// loads another id configures nothing. The miner core still has a board of an unknown id programmed.
TEST_F(ProgrammerTest, ABoardCountsAsConfiguredWhenItReadsBackTheImagesOwnId)
{
    struct Case
    {
        const char* image;
        uint8_t loads; // the algorithm id the boards read back after the image
        const char* line;
        bool held;
    } cases[] = {
        {UTILITY_IMAGE, 0x7E, "2x configured to Utility v01.02 in", true},
        {SHA256_IMAGE, 0x7E, "0x configured to sha256 v01.02 in", false},
        {SHA256_IMAGE, ALGO_SHA256, "2x configured to sha256 v01.02 in", true},
    };
    LogTail log;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.line);
        image(c.image, 10000);
        std::vector<Host> hosts{host(*board("480", "0.0.4.14", c.loads)),
                                host(*board("480", "0.0.4.14", c.loads))};
        log.newLines();

        ASSERT_TRUE(Programmer::configure(batchOf(hosts, c.image)));

        std::string counted;
        for (const std::string& line : log.newLines())
            if (line.find("configured to") != std::string::npos)
                counted += line + "\n";
        EXPECT_EQ(LogTail::count({counted}, c.line), 1) << counted;
        for (const Host& h : hosts) {
            EXPECT_FALSE(h->notConfigured());
            EXPECT_EQ(h->slotAlgoId(0), c.loads);
            EXPECT_EQ(Firmware::isHeldBy(*h, c.image), c.held);
            EXPECT_EQ(needsImage(*h, "sha256"), c.loads != ALGO_SHA256);
        }
    }
}

// Each board's ready wait is its own: an image-done request that a board on a 12 Mbit/s link leaves
// unanswered (1 s) takes no time from the boards behind it, which start a moment after theirs.
TEST_F(ProgrammerTest, ADroppedImageDoneRequestCostsNoOtherBoardItsReadyWait)
{
    ByteArray payload = image(SHA256_IMAGE, 10000);
    std::vector<std::shared_ptr<SlowStartBoard>> boards;
    std::vector<Host> hosts;
    for (int i = 0; i < 4; ++i) {
        BoardIdentity id = boardWithSerial("VT01S000000" + std::to_string(i + 1));
        id.speed = "12";
        boards.push_back(std::make_shared<SlowStartBoard>(id));
        bus.plug(boards.back(), 1, {6, i + 1});
        hosts.push_back(host(*boards.back()));
    }
    boards[0]->injectFault(REQ_IMAGE_DONE, {FaultRule::Timeout, 0, 1});

    ASSERT_TRUE(Programmer::configure(batchOf(hosts, SHA256_IMAGE)));

    EXPECT_EQ(boards[0]->log().reboots, 1); // it never had the request: not ready after its own wait
    for (size_t i = 1; i < boards.size(); ++i) {
        EXPECT_EQ(boards[i]->log().reboots, 0) << i;
        EXPECT_TRUE(programmed(*boards[i], payload)) << i;
        EXPECT_FALSE(hosts[i]->notConfigured()) << i;
        EXPECT_STREQ(hosts[i]->algoName(0), "sha256");
    }
}

TEST_F(ProgrammerTest, OutdatedBiosGetsTheServiceRequest)
{
    struct Case
    {
        const char* bios;
        const char* image;
        uint8_t algo;
        std::vector<uint16_t> values; // of the service requests, in order
    } cases[] = {
        {"0.0.4.14", SHA256_IMAGE, ALGO_SHA256, {}},
        {"0.0.4.13", SHA256_IMAGE, ALGO_SHA256, {128}},
        // A board running "tribus" also gets the request from its configuration read.
        {"0.0.4.14", TRIBUS_IMAGE, ALGO_TRIBUS, {180}},
        {"0.0.4.13", TRIBUS_IMAGE, ALGO_TRIBUS, {180, 180}},
    };
    for (const Case& c : cases) {
        image(c.image, 10000);
        auto b = board("480", c.bios, c.algo, 3);
        Host h = host(*b);
        ASSERT_TRUE(Programmer::configure(batchOf({h}, c.image)));
        std::vector<uint16_t> values;
        for (const HostRequest& r : requestsOf(*b, REQ_SERVICE_RESET))
            values.push_back(r.setup.value);
        EXPECT_EQ(values, c.values) << c.bios << " " << c.image;
        EXPECT_FALSE(h->notConfigured());
    }
}

TEST_F(ProgrammerTest, AConfigurationReadThatTimesOutResetsThePortEachPass)
{
    image(SHA256_IMAGE, 10000);
    auto b = board();
    Host h = host(*b);
    b->injectFault(REQ_STATUS, {FaultRule::Timeout});
    ASSERT_TRUE(Programmer::configure(batchOf({h}, SHA256_IMAGE)));
    EXPECT_EQ(b->log().busResets, 22);
    EXPECT_TRUE(h->notConfigured());
}

TEST_F(ProgrammerTest, SwitchToProgramModeRebootsABoardThatNeverGetsThere)
{
    auto good = board();
    Host g = host(*good);
    Programmer::switchToProgramMode(g);
    Programmer::switchToProgramMode(nullptr);
    EXPECT_EQ(Programmer::readStatus(g), VT01_STATE_PROGRAMMING);
    EXPECT_FALSE(Programmer::notInProgramMode(g));
    EXPECT_EQ(good->log().reboots, 0);
    EXPECT_EQ(Programmer::readStatus(nullptr), 0);

    // The wait lasts its 500 ms however long each unanswered read takes (100 ms at 480 Mbit/s);
    // every failed read after the first gets the image-done request.
    for (FaultRule::Kind fault : {FaultRule::Stall, FaultRule::Timeout}) {
        auto silent = board();
        Host s = host(*silent);
        silent->injectFault(REQ_PROGRAM_STATE, {fault});
        auto begun = std::chrono::steady_clock::now();
        Programmer::switchToProgramMode(s);
        auto took = std::chrono::steady_clock::now() - begun;
        EXPECT_GE(took, std::chrono::milliseconds(500)) << fault;
        EXPECT_LT(took, std::chrono::milliseconds(1500)) << fault;
        size_t reads = requestsOf(*silent, REQ_PROGRAM_STATE).size();
        EXPECT_GT(reads, 1u) << fault;
        EXPECT_EQ(requestsOf(*silent, REQ_IMAGE_DONE).size(), reads - 1) << fault;
        EXPECT_EQ(silent->log().reboots, 1) << fault;
    }
}

// A switch into programming mode asked for while the board's batch is under way (the cycle asks for it
// when a newer image of the board's algorithm appears) comes after the batch configured the board. It
// erases the board, so the host no longer holds it configured: the miner core has it programmed again.
TEST_F(ProgrammerTest, ASwitchOvertakenByTheBoardsBatchLeavesItNotConfigured)
{
    configure("\"slowconfig\":true");
    image(SHA256_IMAGE, 3 * 0x8000);
    auto b = std::make_shared<GatedBoard>(boardWithSerial("VT01G0000002"));
    bus.plug(b, 1, {5, 2});
    loads(*b, ALGO_SHA256, 2);
    Host h = host(*b);
    ASSERT_TRUE(Programmer::start());
    Programmer::enqueue(h, "sha256", true);
    ASSERT_TRUE(b->waitHeld());
    Programmer::requestProgramMode(h);
    b->release();
    ASSERT_TRUE(waitFor([&] {
        return requestsOf(*b, REQ_PROGRAM_MODE).size() == 2 &&
               b->state().programState == VT01_STATE_PROGRAMMING;
    }));
    Programmer::stop();
    EXPECT_EQ(b->log().images.size(), 1u);
    const char* held = h->algoName(0);
    EXPECT_TRUE(h->notConfigured()) << "the host holds the erased board as " << (held ? held : "(none)");
    EXPECT_EQ(h->algoCount(), 0);
}

// A board that does not answer holds the thread's stop for no longer than one transfer: every wait
// of the programmer is bounded by time and gives up between two transfers once a stop is asked.
TEST_F(ProgrammerTest, StopEndsTheWaitsOnABoardThatDoesNotAnswer)
{
    image(SHA256_IMAGE, 10000);
    struct Case
    {
        const char* what;
        uint8_t request; // the request that is never answered
        bool programmed; // queued for an image, or only for the switch into programming mode
        size_t reached;  // requests of that number seen when the stop is asked, over all boards
        int boards;      // one batch
        const char* speed;
        const char* bios;
    } cases[] = {
        {"switch into programming mode", REQ_PROGRAM_STATE, false, 3, 1, "480", "0.0.4.14"},
        {"configuration read-back", REQ_STATUS, true, 3, 1, "480", "0.0.4.14"},
        // A batch of slow boards, none of which answers: the stop waits for the one transfer under
        // way, not for one transfer a board.
        {"program-mode requests of a batch", REQ_PROGRAM_MODE, true, 1, 4, "12", "0.0.4.14"},
        {"image-done requests of a batch", REQ_IMAGE_DONE, true, 1, 4, "12", "0.0.4.14"},
        {"service requests of a batch", REQ_SERVICE_RESET, true, 1, 4, "12", "0.0.4.13"},
    };
    for (const Case& c : cases) {
        std::vector<Board> boards;
        for (int i = 0; i < c.boards; ++i) {
            boards.push_back(board(c.speed, c.bios));
            boards.back()->injectFault(c.request, {FaultRule::Timeout});
        }
        // Queued before the thread starts, so all of them form one batch.
        std::vector<Host> hosts;
        for (const Board& b : boards) {
            hosts.push_back(host(*b));
            if (c.programmed)
                Programmer::enqueue(hosts.back(), "sha256", true);
            else
                Programmer::requestProgramMode(hosts.back());
        }
        auto reached = [&] {
            size_t n = 0;
            for (const Board& b : boards)
                n += requestsOf(*b, c.request).size();
            return n;
        };
        ASSERT_TRUE(Programmer::start());
        ASSERT_TRUE(waitFor([&] { return reached() >= c.reached; })) << c.what;

        auto asked = std::chrono::steady_clock::now();
        Programmer::stop();
        auto took = std::chrono::steady_clock::now() - asked;

        const auto transfer = std::chrono::milliseconds(vt01TransferTimeoutMs(uint32_t(std::stoi(c.speed))));
        EXPECT_LT(took, std::chrono::seconds(1) + transfer) << c.what;
        EXPECT_FALSE(Programmer::running()) << c.what;
        EXPECT_EQ(threadsNamed("programmer"), 0) << c.what;
        for (const Board& b : boards)
            EXPECT_EQ(b->log().reboots, 0) << c.what << ": a stop is no failure of the board";
    }
}

TEST_F(ProgrammerTest, ABoardLeavingInTheMiddleOfTheDataLeavesTheBatch)
{
    configure("\"slowconfig\":true");
    ByteArray payload = image(SHA256_IMAGE, 2 << 20);
    auto stays = board();
    auto leaves = std::make_shared<GatedBoard>(boardWithSerial("VT01G0000001"));
    bus.plug(leaves, 1, {5, 1});
    loads(*leaves, ALGO_SHA256, 2);
    Host hs = host(*stays), hl = host(*leaves);

    std::thread programmer([&] { Programmer::configure(batchOf({hs, hl}, SHA256_IMAGE)); });
    ASSERT_TRUE(leaves->waitHeld());
    // The device list closes the board on its departure while a transfer to it is under way.
    std::thread departure([&] { hl->close(); });
    leaves->release();
    bus.unplug(*leaves);
    departure.join();
    programmer.join();

    EXPECT_TRUE(programmed(*stays, payload));
    EXPECT_FALSE(hs->notConfigured());
    EXPECT_FALSE(hl->isOpen());
    EXPECT_TRUE(hl->notConfigured());
    EXPECT_TRUE(leaves->log().images.empty());
    EXPECT_LT(leaves->log().bulkTransfers.size(), size_t(2 << 20) / 0x8000);
}

TEST_F(ProgrammerTest, OnlySmallerImagesGetTheImageDoneRequestBeforeTheReadyWait)
{
    struct Case
    {
        const char* id;
        size_t size;
        size_t doneRequests;
        int reboots; // the board model loads an image only on that request
    } cases[] = {
        {"0710010200000001", 9730651, 1, 0},
        {"0710010200000002", 9730652, 0, 1},
    };
    for (const Case& c : cases) {
        image(c.id, c.size, 9);
        auto b = board();
        Host h = host(*b);
        ASSERT_TRUE(Programmer::configure(batchOf({h}, c.id)));
        EXPECT_EQ(requestsOf(*b, REQ_IMAGE_DONE).size(), c.doneRequests) << c.size;
        EXPECT_EQ(b->log().reboots, c.reboots) << c.size;
        Programmer::clearCache();
    }
}

TEST_F(ProgrammerTest, ABoardWaitingForItsImageIsProgrammedOnceADownloadVerifiedIt)
{
    curl_global_init(CURL_GLOBAL_DEFAULT);
    ScratchDir served;
    ByteArray payload = testPayload(150000, 12);
    ByteArray file = makeImage("0110010400000001", payload);
    std::ofstream(served.path("0110010400000001.img"), std::ios::binary)
        .write(reinterpret_cast<const char*>(file.data()), std::streamsize(file.size()));
    MakerServices maker(served.dir());
    ASSERT_NE(maker.port(), 0);
    Firmware::catalogueUrl = maker.url("firmware/cfw3");
    Firmware::setDownloadBase(maker.url("software/dev"));
    auto b = board("480", "0.0.4.14", uint8_t(algoId("keccak")), 4);
    Host h = host(*b);

    ASSERT_TRUE(Programmer::start());
    Programmer::enqueue(h, "keccak", true);
    Firmware::downloadUpdates(true);

    EXPECT_TRUE(
        waitFor([&] { return programmed(*b, payload) && !h->notConfigured(); }, std::chrono::seconds(20)));
    EXPECT_STREQ(h->algoName(0), "keccak");
    Firmware::shutdown();
}
