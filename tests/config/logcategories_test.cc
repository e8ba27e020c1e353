/*
 * Drives the category log calls and the file watcher against the program's single Conf, reached
 * through Conf::instance() instead of fresh(), so the fixture clears that instance's watch and
 * listener itself before the base TearDown. The tests check that each log call consults the
 * switches currently loaded. They also check that a watched edit reloads, that a broken or
 * vanished file keeps the last settings, and that registered callbacks run on reloads.
 */
#include "config/logcategories.h"
#include "tests/config/conftestutil.h"

namespace {

// The category loggers and the reload message read their switches from the program's configuration.
class LogCategories : public ScratchFolder
{
protected:
    void SetUp() override
    {
        ScratchFolder::SetUp();
        conf = Conf::instance();
    }
    void TearDown() override
    {
        // removeListener takes the listener as a shared pointer to IWatchdogFileNotify, so the
        // singleton's own shared pointer is fetched and cast to that base.
        auto self = conf->shared_from_this();
        WatchdogFile::removeFile(conf->path);
        WatchdogFile::removeListener(conf->path, std::static_pointer_cast<IWatchdogFileNotify>(self));
        ScratchFolder::TearDown();
    }
    Conf* conf = nullptr;
};

TEST_F(LogCategories, SwitchesAreReadOnEveryCall)
{
    const AString path = file("veltra.conf", "{}");
    ASSERT_TRUE(conf->load(path));
    {
        LogCapture log;
        logStratum("s1");
        logProto("p1");
        logDevice("d1");
        logWww("w1");
        logDog("g1");
        logMm("m1");
        logProfit("f1");
        logPerf("t1");
        // With no switches set, only the dog, mm, profit and perf lines appear; stratum, proto,
        // device and www are off.
        EXPECT_EQ(log.lines(), (LogLines{{"dog", "g1"}, {"mm", "m1"}, {"profit", "f1"}, {"perf", "t1"}}));
    }
    rewrite(path, R"({"logstratum":true,"logdevice":true,"logwww":true,"logwatchdog":false})");
    // An empty path reloads the file that is already loaded.
    ASSERT_TRUE(conf->load(""));
    LogCapture log;
    logStratum("s2");
    // This file has no proto key, yet proto logs once the other switches are on; messages
    // containing braces come out unchanged.
    logProto(R"({"id":1,"method":"mining.notify","params":["{}"]})");
    logDevice("d2");
    logWww("w2");
    logDog("g2");
    logPerf("{braces}");
    EXPECT_EQ(log.lines(), (LogLines{{"stratum", "s2"},
                                     {"proto", R"({"id":1,"method":"mining.notify","params":["{}"]})"},
                                     {"device", "d2"},
                                     {"www", "w2"},
                                     {"perf", "{braces}"}}));
}

// Counts callback runs across the reload test; it is a plain function, so the same pointer can be
// handed to removeCallback at the end.
int reloads = 0;
void countReload()
{
    ++reloads;
}

TEST_F(LogCategories, WatchedFileReloadsAndABrokenEditKeepsTheSettings)
{
    conf->addCallback(countReload);
    const AString path = file("veltra.conf", R"({"apiport":1})");
    ASSERT_TRUE(conf->load(path));
    const AString reloading = "[Watchdog] conf file changed. Reloading settings.";

    LogCapture log;
    rewrite(path, R"({"apiport":)");
    WatchdogFile::check();
    EXPECT_EQ(conf->getInt("apiport"), 1);
    // The broken text is 11 characters long, so the parser reports column 12, one past its end,
    // while apiport stays 1.
    EXPECT_EQ(log.lines(),
              (LogLines{{"dog", reloading}, {"error", "Error loading config (Invalid JSON at line 1, column 12): " + path}}));

    rewrite(path, R"({"apiport":2})");
    WatchdogFile::check();
    EXPECT_EQ(conf->getInt("apiport"), 2);
    WatchdogFile::check(); // nothing changed since
    EXPECT_EQ(reloads, 2);

    // The file goes away for a moment (an editor deletes it before it writes the new version): the data
    // folder's copy is the fallback at start only, so the settings and the watch stay, and the file's
    // next version applies.
    file("data/veltra.conf", R"({"apiport":3})");
    std::filesystem::remove(std::string(path));
    LogCapture gone;
    WatchdogFile::check();
    EXPECT_EQ(conf->getInt("apiport"), 2);
    EXPECT_EQ(conf->path, path);
    EXPECT_TRUE(WatchdogFile::isWatched(path));
    EXPECT_FALSE(WatchdogFile::isWatched(dataConf()));
    EXPECT_EQ(gone.lines(),
              (LogLines{{"dog", reloading}, {"error", "Error loading config (does not exist): " + path}}));
    file("veltra.conf", R"({"apiport":4,"logwatchdog":false})");
    WatchdogFile::check();
    EXPECT_EQ(conf->getInt("apiport"), 4);
    EXPECT_EQ(conf->path, path);
    rewrite(path, R"({"apiport":5,"logwatchdog":false})");
    LogCapture quiet;
    WatchdogFile::check();
    EXPECT_EQ(conf->getInt("apiport"), 5);
    EXPECT_EQ(quiet.lines(), LogLines{}); // "logwatchdog" off: the reload is silent
    conf->removeCallback(countReload);
}

} // namespace
