// The software update checker against the maker-services double: its messages, its schedule and the
// bounds of its requests.
#include <gtest/gtest.h>

#include <cctype>
#include <chrono>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

#include "maker/updatemanager.h"
#include "devices/firmware.h"
#include "devices/imagefile.h"
#include "tests/devices/firmwarefolder.h"
#include "tests/peers/makerservices.h"
#include "tests/support/logcapture.h"
#include "tests/support/proc.h"
#include "version.h"
#include "vlib/json/vtjs.h"
#include "vlib/logging.h"

namespace {

class UpdateChecker : public ::testing::Test
{
protected:
    void SetUp() override
    {
        ASSERT_GT(services.port(), 0);
        logTimestamps = false;
        UpdateManager::softwareUrl = services.url("software/dev");
    }
    void TearDown() override { UpdateManager::firmware = {}; }

    MakerServices services;
};

TEST_F(UpdateChecker, MessagesFollowWhatTheTextsSay)
{
    const std::string ownRevision = UpdateManager::revision();
    const std::string newRevision(40, 'a');
    struct Case
    {
        const char* what;
        std::string cli, commit;
        std::vector<std::string> expected;
    } cases[] = {
        {"both differ: the version message first",
         "1.0.4\r\n",
         newRevision + "\n",
         {"version|New software update `1.0.4` available",
          "|New minor software update `1.0.3RC11-" + newRevision + "` available"}},
        {"own version with line ends and own revision: nothing", "1.0.3RC11\r\n", ownRevision + "\r\n", {}},
        {"blanks anywhere are removed before comparing", "1.0.3 RC11", " " + ownRevision, {}},
        {"bytes that would drive the terminal are shown escaped",
         "\x1b[2J9.9",
         ownRevision,
         {"warning|[UPD] The published software version `\\x1b[2J9.9` is no version: no update is "
          "announced"}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        ASSERT_TRUE(services.serve("software/dev/cli.txt", c.cli));
        ASSERT_TRUE(services.serve("software/dev/commit.txt", c.commit));
        LogCapture capture;
        UpdateManager::checkSoftwareUpdate();
        EXPECT_EQ(capture.leveled(), c.expected);
    }
}

// Only a text with the shape of the program's own version (or revision) is announced. Anything else that
// answers 200 (a proxy's block page, an empty file, garbage) is warned about once, not at every check, until
// a text of that shape is read again. Each case starts after a check that read the program's own texts.
TEST_F(UpdateChecker, OnlyAVersionIsAnnouncedAndAnythingElseWarnedAboutOnce)
{
    const std::string page = "<html><body>Blocked</body></html>";
    const std::string newRevision(40, 'b');
    auto no = [](const std::string& what, const std::string& shown) {
        return "warning|[UPD] The published software " + what + " `" + shown + "` is no " + what +
               ": no update is announced";
    };
    auto noVersion = [&](const std::string& shown) { return no("version", shown); };
    auto noRevision = [&](const std::string& shown) { return no("revision", shown); };
    auto announced = [](const std::string& version) {
        return "version|New software update `" + version + "` available";
    };
    struct Case
    {
        const char* what;
        const char* file;               // the text served anew, the other staying this build's own
        std::vector<std::string> texts; // served to one check each
        std::vector<std::string> expected;
    } cases[] = {
        {"a proxy's block page", "cli.txt", {page + "\r\n", page}, {noVersion(page)}},
        {"an empty file", "cli.txt", {"\r\n", "\n"}, {noVersion("")}},
        {"a file of 0 bytes", "cli.txt", {"", ""}, {noVersion("")}},
        {"garbage", "cli.txt", {"1.0", "v1.0.4", "1.0.4.5", "1.0.4-beta"}, {noVersion("1.0")}},
        {"a newer version, at every check",
         "cli.txt",
         {"1.0.4\n", "1.0.4"},
         {announced("1.0.4"), announced("1.0.4")}},
        {"a newer release candidate", "cli.txt", {"1.0.3RC12"}, {announced("1.0.3RC12")}},
        {"the same version", "cli.txt", {"1.0.3RC11\r\n", VELTRA_VERSION_TEXT}, {}},
        {"a version between two block pages",
         "cli.txt",
         {page, "1.0.4", page},
         {noVersion(page), announced("1.0.4"), noVersion(page)}},
        {"a block page as the revision", "commit.txt", {page, page + "\n"}, {noRevision(page)}},
        {"a short or non-hex revision", "commit.txt", {"abc123", std::string(40, 'g')}, {noRevision("abc123")}},
        {"a revision file of 0 bytes", "commit.txt", {"", ""}, {noRevision("")}},
        {"a newer revision",
         "commit.txt",
         {newRevision + "\n"},
         {"|New minor software update `1.0.3RC11-" + newRevision + "` available"}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        ASSERT_TRUE(services.serve("software/dev/cli.txt", VELTRA_VERSION_TEXT));
        ASSERT_TRUE(services.serve("software/dev/commit.txt", UpdateManager::revision()));
        UpdateManager::checkSoftwareUpdate();
        LogCapture capture;
        for (const std::string& text : c.texts) {
            ASSERT_TRUE(services.serve(std::string("software/dev/") + c.file, text));
            UpdateManager::checkSoftwareUpdate();
        }
        EXPECT_EQ(capture.leveled(), c.expected);
    }
}

TEST_F(UpdateChecker, BrokenAnswersGiveNoMessageAndNeverHoldTheThread)
{
    for (const char* fault : {"500", "huge"}) {
        SCOPED_TRACE(fault);
        ASSERT_TRUE(services.fault("software/dev/cli.txt", fault));
        ASSERT_TRUE(services.fault("software/dev/commit.txt", fault));
        LogCapture capture;
        const auto start = std::chrono::steady_clock::now();
        UpdateManager::checkSoftwareUpdate();
        EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(20));
        for (const std::string& line : capture.texts())
            EXPECT_EQ(line.find("software update"), std::string::npos) << line;
    }
}

TEST_F(UpdateChecker, CheckRunsAtOnceThenEvery900SecondsAndStartsAPendingDownloadOnlyWhenIdle)
{
    ASSERT_TRUE(services.serve("software/dev/cli.txt", VELTRA_VERSION_TEXT));
    int tagChecks = 0, downloads = 0, state = 1;
    bool pending = true;
    UpdateManager::firmware.checkUpdates = [&](const web::Stop&) { ++tagChecks; };
    UpdateManager::firmware.updatePending = [&] { return pending; };
    UpdateManager::firmware.downloadState = [&] { return state; };
    UpdateManager::firmware.downloadUpdates = [&] { ++downloads; };

    LogCapture capture;
    UpdateManager::Schedule last;
    ASSERT_TRUE(UpdateManager::cycle(last, 5000));
    EXPECT_EQ(tagChecks, 1);
    EXPECT_EQ(downloads, 0) << "a catalogue pass is running";
    const std::vector<std::string> first = capture.leveled();
    ASSERT_GE(first.size(), 2u);
    EXPECT_EQ(first[0], "|[UPD] Checking for firmware updates...");
    EXPECT_EQ(first[1], "|[UPD] Checking for software updates...");

    state = 0;
    UpdateManager::cycle(last, 5900);
    EXPECT_EQ(tagChecks, 1);
    EXPECT_EQ(downloads, 1);
    pending = false;
    UpdateManager::cycle(last, 5901);
    EXPECT_EQ(tagChecks, 2);
    EXPECT_EQ(downloads, 1);
}

// A catalogue pass that leaves the update pending (its server fails) is retried after 10 s, then after
// twice the pause each time up to 10 minutes; once nothing is pending, a new update starts at once.
TEST_F(UpdateChecker, AFailingCatalogueIsRetriedAfterAGrowingPause)
{
    ASSERT_TRUE(services.serve("software/dev/cli.txt", VELTRA_VERSION_TEXT));
    bool pending = true;
    std::vector<int64_t> passes;
    int64_t now = 0;
    UpdateManager::firmware.updatePending = [&] { return pending; };
    UpdateManager::firmware.downloadState = [] { return 0; };
    UpdateManager::firmware.downloadUpdates = [&] { passes.push_back(now); };
    UpdateManager::Schedule schedule;
    for (; now < 3600; ++now) // an hour, one cycle a second
        UpdateManager::cycle(schedule, now);
    EXPECT_EQ(passes, (std::vector<int64_t>{0, 10, 30, 70, 150, 310, 630, 1230, 1830, 2430, 3030}));

    pending = false;
    UpdateManager::cycle(schedule, now++);
    pending = true;
    passes.clear();
    UpdateManager::cycle(schedule, now);
    EXPECT_EQ(passes, std::vector<int64_t>{now});
}

// A pass that stalls for 30 s (an image server holding the download) and leaves the update pending: the
// next pass starts 10 s after its end, the one after that 20 s after its own end. A clock stepped back a day
// starts the pause over from the new time.
TEST_F(UpdateChecker, ThePauseAfterAFailedPassCountsFromItsEnd)
{
    ASSERT_TRUE(services.serve("software/dev/cli.txt", VELTRA_VERSION_TEXT));
    std::vector<int64_t> passes;
    int64_t now = 0, started = -1000;
    UpdateManager::firmware.updatePending = [] { return true; };
    UpdateManager::firmware.downloadState = [&] { return now >= started && now < started + 30 ? 2 : 0; };
    UpdateManager::firmware.downloadUpdates = [&] { passes.push_back(started = now); };
    UpdateManager::Schedule schedule;
    for (; now < 200; ++now)
        UpdateManager::cycle(schedule, now);
    EXPECT_EQ(passes, (std::vector<int64_t>{0, 40, 90, 160}));

    // The last pass ended at 190 and the pause is 80 s.
    passes.clear();
    const int64_t back = now - 86400;
    for (now = back; now <= back + 100; ++now)
        UpdateManager::cycle(schedule, now);
    EXPECT_EQ(passes, std::vector<int64_t>{back + 80});
}

// An image whose download failed once (a server error in the start-up pass) is downloaded again by the
// next cycle, not left until the catalogue changes; after that the cycles ask for the tag alone.
TEST_F(UpdateChecker, AnImageWhoseDownloadFailedIsTriedAgainUntilItArrives)
{
    const std::string id = "0710010200000001";
    FirmwareFolder folder;
    ScratchDir served;
    const ByteArray image = makeImage(id, testPayload(2000, 1));
    std::ofstream(served.path(id + ".img"), std::ios::binary)
        .write(reinterpret_cast<const char*>(image.data()), std::streamsize(image.size()));
    MakerServices maker(served.dir());
    ASSERT_GT(maker.port(), 0);
    UpdateManager::softwareUrl = maker.url("software/dev");
    Firmware::catalogueUrl = maker.url("firmware/cfw3");
    Firmware::tagUrl = maker.url("firmware/tag");
    Firmware::setDownloadBase(maker.url("software/dev"));
    Firmware::storeTag("");
    UpdateManager::firmware = UpdateManager::storeHooks();
    auto passEnded = [] { return waitFor([] { return Firmware::downloadState == 0; }); };
    ASSERT_TRUE(maker.fault("files/" + id + ".img", "500", "\"times\":1"));

    Firmware::downloadUpdates(false); // the start-up pass
    ASSERT_TRUE(passEnded());
    UpdateManager::Schedule schedule;
    for (int64_t now : {0, 1000, 2000}) {
        UpdateManager::cycle(schedule, now);
        ASSERT_TRUE(passEnded());
    }
    std::vector<std::string> firmwareRoutes;
    for (const vtjs::value& r : vtjs::parse(maker.requests()).elements())
        if (!r["route"].asStringCopy().starts_with("software/"))
            firmwareRoutes.push_back(r["route"].asStringCopy());
    EXPECT_EQ(firmwareRoutes,
              (std::vector<std::string>{"firmware/cfw3", "files/" + id + ".img", "firmware/cfw3",
                                        "files/" + id + ".img", "firmware/tag", "firmware/tag"}));
    EXPECT_EQ(Firmware::findFirmware("sha256", 0), id + ".img");
}

// The maker publishes the full revision of a release; a build of that revision finds no update.
TEST_F(UpdateChecker, TheBuildCarriesTheFullRevision)
{
    const std::string own = UpdateManager::revision();
    if (own == "unknown")
        GTEST_SKIP() << "built outside a git checkout";
    std::string full =
        commandOutput("git -C " VELTRA_SOURCE_DIR " rev-parse --verify --quiet " + own + "^{commit}");
    while (!full.empty() && std::isspace(static_cast<unsigned char>(full.back())))
        full.pop_back();
    ASSERT_EQ(full.size(), 40u) << full;
    ASSERT_TRUE(services.serve("software/dev/cli.txt", VELTRA_VERSION_TEXT));
    ASSERT_TRUE(services.serve("software/dev/commit.txt", full + "\n"));
    LogCapture capture;
    UpdateManager::checkSoftwareUpdate();
    EXPECT_EQ(capture.leveled(), std::vector<std::string>{});
}

// A stop ends the checker while the tag or a software text is held by its server, not its time-out.
TEST_F(UpdateChecker, AStopEndsStalledRequestsAtOnce)
{
    Firmware::tagUrl = services.url("firmware/tag");
    Firmware::updatePending = false;
    UpdateManager::firmware.checkUpdates = [](const web::Stop& stop) { Firmware::checkUpdates(true, stop); };
    for (const char* route : {"firmware/tag", "software/dev/commit.txt"}) {
        SCOPED_TRACE(route);
        ASSERT_TRUE(services.reset());
        ASSERT_TRUE(services.fault(route, "stall"));
        UpdateManager::start();
        ASSERT_TRUE(waitFor([&] { return services.requests().find(route) != std::string::npos; }));
        std::this_thread::sleep_for(std::chrono::milliseconds(100)); // the request is under way
        const auto start = std::chrono::steady_clock::now();
        UpdateManager::stop();
        // Under the 30 s time-out the request would otherwise get.
        EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(20));
        EXPECT_FALSE(UpdateManager::isRunning());
    }
}

// A check that throws ends the thread with a line in the log, not the process; start() runs it again.
TEST_F(UpdateChecker, AThreadThatFailsIsLoggedAndStartsAgain)
{
    ASSERT_TRUE(services.serve("software/dev/cli.txt", VELTRA_VERSION_TEXT));
    std::atomic<int> checks{0};
    UpdateManager::firmware.checkUpdates = [&](const web::Stop&) {
        if (++checks == 1)
            throw std::runtime_error("catalogue broken");
    };
    LogCapture capture;
    UpdateManager::start();
    ASSERT_TRUE(waitFor(
        [&] { return checks == 1 && threadsNamed("update-mgr") == 0 && !UpdateManager::isRunning(); }));
    EXPECT_EQ(checks, 1);
    bool logged = false;
    for (const std::string& line : capture.leveled())
        logged = logged || line == "error|Thread update-mgr ended: catalogue broken";
    EXPECT_TRUE(logged);
    UpdateManager::start();
    EXPECT_TRUE(waitFor([&] { return checks == 2 && UpdateManager::isRunning(); }));
    UpdateManager::stop();
    EXPECT_EQ(threadsNamed("update-mgr"), 0);
}

TEST_F(UpdateChecker, StopEndsTheThreadPromptly)
{
    ASSERT_TRUE(services.serve("software/dev/cli.txt", VELTRA_VERSION_TEXT));
    UpdateManager::start();
    const auto start = std::chrono::steady_clock::now();
    UpdateManager::stop();
    EXPECT_FALSE(UpdateManager::isRunning());
    EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(10));
}

TEST(UpdateExit, EndsTheProcessWith30)
{
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    EXPECT_EXIT(UpdateManager::exitForUpdate(), ::testing::ExitedWithCode(30), "");
}

} // namespace
