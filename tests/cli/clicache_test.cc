// The CLI cache file "vtcli.cache": what a load makes of each file content, what a save writes, and two
// threads storing the tag at once.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <sstream>
#include <thread>

#include "cli/clicache.h"
#include "tests/support/logcapture.h"
#include "tests/support/scratchdir.h"
#include "utils/datadir.h"

namespace {

class CliCacheTest : public ::testing::Test
{
protected:
    void SetUp() override
    {
        // Points the data folder at a fresh scratch folder and removes any cache file there, so
        // the first case starts with no file.
        ASSERT_TRUE(DataDir::set(scratch.dir() + "/"));
        DataDir::createAll();
        std::filesystem::remove(CliCache::filePath());
    }
    // trunc replaces the whole file, so load reads exactly the case's content.
    void write(const std::string& text) { std::ofstream(CliCache::filePath(), std::ios::trunc) << text; }
    std::string read() const
    {
        std::ifstream in(CliCache::filePath());
        std::ostringstream s;
        s << in.rdbuf();
        return s.str();
    }
    bool exists() const { return std::filesystem::exists(std::string(CliCache::filePath())); }
    // Counts every entry in the cache folder. One means a save left no temporary file beside the
    // cache.
    size_t filesInCache() const
    {
        size_t n = 0;
        for ([[maybe_unused]] const auto& e :
             std::filesystem::directory_iterator(std::string(DataDir::cachePath())))
            ++n;
        return n;
    }

    ScratchDir scratch;
};

TEST_F(CliCacheTest, LoadAndSaveOfEachContent)
{
    struct Case
    {
        const char* what;
        const char* content; // null: no file
        const char* tagAfterLoad;
        const char* fileAfterLoad; // null: no file
        const char* fileAfterSave; // saved with the tag "1a2b3c4d"
    } cases[] = {
        {"no file", nullptr, "00000000", nullptr, "{\"fwtag\":\"1a2b3c4d\"}"},
        {"empty file", "", "00000000", "", "{\"fwtag\":\"1a2b3c4d\"}"},
        {"valid tag", "{\"fwtag\":\"abcdef12\"}", "abcdef12", "{\"fwtag\":\"abcdef12\"}",
         "{\"fwtag\":\"1a2b3c4d\"}"},
        {"short tag", "{\"fwtag\":\"abc\"}", "00000000", "{\"fwtag\":\"abc\"}", "{\"fwtag\":\"1a2b3c4d\"}"},
        {"number tag", "{\"fwtag\":12345678}", "00000000", "{\"fwtag\":12345678}",
         "{\"fwtag\":\"1a2b3c4d\"}"},
        {"array", "[1,2]", "00000000", "[1,2]", "{\"fwtag\":\"1a2b3c4d\"}"},
        {"other member first", "{\"x\":[1],\"fwtag\":\"abcdef12\"}", "abcdef12",
         "{\"x\":[1],\"fwtag\":\"abcdef12\"}", "{\"x\":[1],\"fwtag\":\"1a2b3c4d\"}"},
        {"broken", "{", "00000000", "{\"fwtag\":\"00000000\"}", "{\"fwtag\":\"1a2b3c4d\"}"},
        {"broken text", "fwtag=abcdef12", "00000000", "{\"fwtag\":\"00000000\"}", "{\"fwtag\":\"1a2b3c4d\"}"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        // The file is removed again because the previous case's save left one behind.
        std::filesystem::remove(CliCache::filePath());
        if (c.content)
            write(c.content);
        // A file that parses is kept as it is, even when its tag is short or a number, and the tag
        // falls back to 00000000. A file that does not parse, such as { or fwtag=abcdef12, is
        // rewritten to hold 00000000.
        CliCache::load();
        EXPECT_EQ(CliCache::firmwareTag(), c.tagAfterLoad);
        EXPECT_EQ(exists(), c.fileAfterLoad != nullptr);
        if (c.fileAfterLoad) {
            EXPECT_EQ(read(), c.fileAfterLoad);
        }
        // Save keeps other members, as with x in the other member case, and replaces content that
        // is not an object, such as [1,2], with the tag alone.
        EXPECT_TRUE(CliCache::storeFirmwareTag("1a2b3c4d"));
        EXPECT_EQ(read(), c.fileAfterSave);
        EXPECT_FALSE(CliCache::storeFirmwareTag("1a2b3c4d")); // unchanged: not written again
        EXPECT_EQ(filesInCache(), 1u);                        // no temporary file left behind
    }
}

TEST_F(CliCacheTest, TwoThreadsStoringTagsLeaveOneWholeFile)
{
    // Loading first gives both threads a known starting tag.
    CliCache::load();
    std::thread a([] {
        // Each thread makes 200 stores that alternate between two tags, so every store changes the
        // tag while the other thread is writing too.
        for (int i = 0; i < 200; ++i)
            CliCache::storeFirmwareTag(i % 2 ? "aaaaaaaa" : "bbbbbbbb");
    });
    std::thread b([] {
        for (int i = 0; i < 200; ++i)
            CliCache::storeFirmwareTag(i % 2 ? "cccccccc" : "dddddddd");
    });
    a.join();
    b.join();
    // The file must be whole and must hold the tag that won in memory, not a blend of two writes.
    EXPECT_EQ(read(), "{\"fwtag\":\"" + CliCache::firmwareTag() + "\"}");
    EXPECT_EQ(filesInCache(), 1u);
}

TEST_F(CliCacheTest, AnUnwritableFolderIsReportedNotThrown)
{
    CliCache::load();
    // With the cache folder gone, every write fails.
    std::filesystem::remove_all(std::string(DataDir::cachePath()));
    LogCapture log;
    // setFirmwareTag changes only the tag in memory. save then tries, and fails, to write it.
    CliCache::setFirmwareTag("12345678");
    CliCache::save(); // the folder is gone: nothing is written, nothing thrown
    EXPECT_EQ(CliCache::firmwareTag(), "12345678");
    EXPECT_FALSE(exists());
    EXPECT_FALSE(CliCache::storeFirmwareTag("87654321")) << "a tag that was not saved is no success";
    EXPECT_EQ(CliCache::firmwareTag(), "87654321");
    const std::string warning = "Failed to write the CLI cache " + std::string(CliCache::filePath());
    // Two warnings are expected: one from save and one from storeFirmwareTag.
    ASSERT_EQ(log.entries().size(), 2u);
    for (const LogEntry& line : log.entries()) {
        EXPECT_EQ(line.level, "warning");
        // ends_with, because the captured text may carry a prefix before the warning itself.
        EXPECT_TRUE(line.text.ends_with(warning)) << line.text;
    }
}

} // namespace
