// Service endpoints: defaults and "ep.cache" overrides; the banner and host report texts.
#include <gtest/gtest.h>

#include <atomic>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <thread>

#include "app/app.h"
#include "maker/endpoints.h"
#include "maker/updatemanager.h"
#include "devices/firmware.h"
#include "pools/stratummanager.h"
#include "tests/support/scratchdir.h"
#include "utils/datadir.h"
#include "utils/format.h"
#include "version.h"
#include "vlib/logging.h"

namespace {

// endpointsFrom reads from a stream, so the text is wrapped in one.
ServiceEndpoints from(const std::string& text)
{
    std::istringstream in(text);
    return endpointsFrom(in);
}

TEST(Endpoints, Defaults)
{
    ServiceEndpoints d = defaultEndpoints();
    EXPECT_EQ(d.catalogue, "https://api.veltra.example/firmware/cfw3");
    EXPECT_EQ(d.tag, "https://api.veltra.example/firmware/tag");
    EXPECT_EQ(d.poolList, "https://api.veltra.example/pool/v2");
    EXPECT_EQ(d.software, "https://dl.veltra.example/software/dev");
}

TEST(Endpoints, Overrides)
{
    const ServiceEndpoints d = defaultEndpoints();
    const std::string local = "http://127.0.0.1:8080/veltra.example";
    // Overrides apply per key: unknown keys such as "other" are ignored. A rejected value (foreign
    // host, upper-case domain, number, file scheme) leaves only that field at its default. A
    // non-object, empty or unparsable text gives all defaults.
    struct Case
    {
        const char* what;
        std::string text;
        ServiceEndpoints expected;
    } cases[] = {
        {"all four",
         "{\"firmware3\":\"" + local + "/firmware/cfw3\",\"firmware3t\":\"" + local +
             "/firmware/tag\",\"pools3\":\"" + local + "/pool/v2\",\"sw3\":\"" + local +
             "/software/dev\",\"other\":1}",
         {local + "/firmware/cfw3", local + "/firmware/tag", local + "/pool/v2", local + "/software/dev"}},
        {"sw3 alone",
         "{\"sw3\":\"https://mirror.veltra.example/sw\"}",
         {d.catalogue, d.tag, d.poolList, "https://mirror.veltra.example/sw"}},
        {"foreign host", "{\"pools3\":\"https://pools.elsewhere.org/pool/v2\"}", d},
        {"domain in other case", "{\"pools3\":\"https://api.VELTRA.example/pool/v2\"}", d},
        {"number", "{\"pools3\":42}", d},
        {"file scheme", "{\"pools3\":\"file:///etc/veltra.example\"}", d},
        {"array", "[\"https://api.veltra.example/x\"]", d},
        {"empty", "", d},
        {"broken", "{\"pools3\":", d},
    };
    // Each field is compared on its own, so a failure names the field that went wrong.
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        ServiceEndpoints e = from(c.text);
        EXPECT_EQ(e.catalogue, c.expected.catalogue);
        EXPECT_EQ(e.tag, c.expected.tag);
        EXPECT_EQ(e.poolList, c.expected.poolList);
        EXPECT_EQ(e.software, c.expected.software);
    }
}

TEST(Endpoints, LoadEndpointsReadsTheCacheFolder)
{
    // A fresh scratch folder holds no ep.cache yet, so the first load must give the defaults.
    ScratchDir scratch;
    // The trailing slash matters because later paths are built as cachePath() + "ep.cache" with no
    // separator.
    ASSERT_TRUE(DataDir::set(scratch.dir() + "/"));
    DataDir::createAll();
    // loadEndpoints pushes the resolved URLs into the statics of Firmware, StratumManager and
    // UpdateManager that are checked below.
    App::loadEndpoints();
    const ServiceEndpoints d = defaultEndpoints();
    EXPECT_EQ(Firmware::catalogueUrl, d.catalogue);
    EXPECT_EQ(Firmware::tagUrl, d.tag);
    EXPECT_EQ(StratumManager::poolListUrl, d.poolList);
    EXPECT_EQ(UpdateManager::softwareUrl, d.software);
    EXPECT_EQ(Firmware::downloadBase(), "https://dl.veltra.example");
    // The temporary stream is flushed and closed at the end of this statement, before
    // loadEndpoints reads the file.
    std::ofstream(DataDir::cachePath() + "ep.cache")
        << "{\"pools3\":\"http://127.0.0.1:1/veltra.example/pool/v2\",\"sw3\":\"http://x.org/sw\","
           "\"firmware3t\":\"http://127.0.0.1:1/veltra.example/firmware/tag\"}";
    App::loadEndpoints();
    // The catalogue key is absent, so it keeps its default; sw3 points to a foreign host and is
    // rejected, so the software URL and the download base stay at their defaults as well.
    EXPECT_EQ(Firmware::catalogueUrl, d.catalogue);
    EXPECT_EQ(Firmware::tagUrl, "http://127.0.0.1:1/veltra.example/firmware/tag");
    EXPECT_EQ(StratumManager::poolListUrl, "http://127.0.0.1:1/veltra.example/pool/v2");
    EXPECT_EQ(UpdateManager::softwareUrl, d.software);
    EXPECT_EQ(Firmware::downloadBase(), "https://dl.veltra.example");
    // A software override moves the image downloads with it.
    std::ofstream(DataDir::cachePath() + "ep.cache")
        << "{\"sw3\":\"http://127.0.0.1:1/veltra.example/software/dev\"}";
    // Writing again truncates the file, so this load sees only the sw3 key.
    App::loadEndpoints();
    EXPECT_EQ(UpdateManager::softwareUrl, "http://127.0.0.1:1/veltra.example/software/dev");
    EXPECT_EQ(Firmware::downloadBase(), "http://127.0.0.1:1");
}

TEST(Endpoints, BannerAndReports)
{
    const std::string banner = bannerText();
    // An rfind starting at position 0 returning 0 is a prefix test.
    EXPECT_EQ(banner.rfind("Veltra CLI Miner " VELTRA_VERSION_TEXT " \n  -- built on ", 0), 0u) << banner;
    EXPECT_NE(banner.find(" with x86 "), std::string::npos);
    EXPECT_NE(banner.find("\n  -- Git Revision: " VELTRA_BUILD_REVISION " \n\n"), std::string::npos);
    EXPECT_EQ(banner.substr(banner.size() - 2), "\n\n");

    SystemUsage u;
    u.vramProcess = 0;
    u.vramUsed = 1024;
    u.vramTotal = 2048;
    u.ramProcess = 3 * 1024 * 1024;
    u.ramUsed = 512 * 1024 * 1024;
    u.ramTotal = 1024LL * 1024 * 1024;
    u.cpuProcess = 1.0216346153846154; // more digits than a report shows
    u.cpuAll = 511.883544921875;
    SystemInfo::usage(); // fills the description texts
    const std::string info = systemInfoText(u);
    // The host report rounds CPU figures to two decimals: 1.0216… becomes 1.02 and 511.8835…
    // becomes 511.88.
    EXPECT_EQ(info, " Running on   : " + SystemInfo::osNameText() + " " + SystemInfo::kernelText() + " " +
                        SystemInfo::architectureText() +
                        "\n OS           : " + SystemInfo::distributionText() +
                        "\n Virtual  RAM : " + formatBytes(0) + "/" + formatBytes(1024) + "/" +
                        formatBytes(2048) + "\n Physical RAM : " + formatBytes(u.ramProcess) + "/" +
                        formatBytes(u.ramUsed) + "/" + formatBytes(u.ramTotal) +
                        "\n CPU          : " + SystemInfo::cpuText() + " 1.02/511.88\n\n");

    std::vector<AString> lines = resourceLines(u);
    // The five lines are a rule of '=', virtual RAM, physical RAM (not checked here), CPU and a
    // rule of '-', each rule 62 characters wide.
    ASSERT_EQ(lines.size(), 5u);
    EXPECT_EQ(lines[0], std::string(62, '='));
    EXPECT_EQ(lines[1],
              " Virtual  RAM : " + formatBytes(0) + "/" + formatBytes(1024) + "/" + formatBytes(2048));
    // Here the CPU figures use six significant digits (1.02163, 511.884), unlike the two decimals
    // of the host report.
    EXPECT_EQ(lines[3], " CPU          : " + SystemInfo::cpuText() + "/1.02163/511.884");
    EXPECT_EQ(lines[4], std::string(62, '-'));
}

// The key 'm' prints its report without time stamps; a pool's or a board's thread logging meanwhile
// keeps its stamps, on the console, in the history and in the files.
TEST(Endpoints, TheResourceReportLeavesOtherThreadsTheirTimeStamps)
{
    // Stamps are switched on so that the other thread's lines start with '[', and the history
    // limit is raised high enough to keep all 5000 of its lines plus the reports.
    logTimestamps = true;
    logHistoryLimit = 50000;
    muteLog("", true);
    std::atomic<bool> finished{false};
    std::thread other([&] {
        for (int i = 0; i < 5000; ++i)
            logInfo("other thread {}", i);
        finished = true;
    });
    // Reports all the while the other thread logs.
    int printed = 0;
    // At least 30 reports are printed, and printing goes on until the other thread is done, so
    // reports interleave with all of its lines.
    for (; printed < 30 || !finished; ++printed)
        App::printResources();
    other.join();
    muteLog("", false);
    int others = 0, unstamped = 0, reports = 0;
    for (const LogEntry& e : copyLogHistory(0).entries) {
        if (e.text.indexOf("other thread ") >= 0) {
            ++others;
            unstamped += e.text[0] != '[';
        } else if (e.text == std::string(62, '=')) {
            ++reports;
        }
    }
    logHistoryLimit = 0;
    EXPECT_EQ(others, 5000);
    EXPECT_EQ(unstamped, 0) << "lines of the other thread without their time stamp";
    EXPECT_EQ(reports, printed) << "the report itself has no stamps";
}

} // namespace
