// Removing and pruning the data folder's files never follows a link, never touches a folder and never
// acts outside the data folder, also when a subfolder is swapped for a link while it runs.
#include <gtest/gtest.h>
#include <unistd.h>

#include <filesystem>
#include <utility>
#include <vector>

#include "app/datafiles.h"
#include "tests/support/scratchdir.h"

namespace fs = std::filesystem;

namespace {

using Reports = std::vector<std::pair<std::string, int>>;

// A filter that accepts every file it is asked about, whatever the number passed with it, so only
// the folder rules below decide what goes.
bool any(const AString&, int64_t)
{
    return true;
}

TEST(DataFiles, OnlyPlainFilesInsideTheDataFolderAreRemoved)
{
    ScratchDir data;
    ScratchDir outside;
    fs::create_directories(data.path("log/old"));
    data.write("log/a.log", "a");
    data.write("log/old/b.log", "b");
    const std::string victim = outside.write("precious", "keep");
    fs::create_symlink(victim, data.path("log/link.log"));
    fs::create_directory_symlink(outside.dir(), data.path("cache"));

    Reports reports;
    const RemovalReport report = [&](const AString& path, int error) { reports.emplace_back(path, error); };
    // One name below the data folder: a.log is the one plain file there, so the count is 1 and it
    // is the single report, with error 0. The link and the subfolder old are skipped, and b.log
    // inside old stays.
    EXPECT_EQ(removePlainFiles(data.path("log/"), data.dir() + "/", any, report), 1);
    EXPECT_EQ(reports, (Reports{{data.path("log/a.log"), 0}}));
    EXPECT_FALSE(fs::exists(data.path("log/a.log")));
    EXPECT_TRUE(fs::is_symlink(data.path("log/link.log")));
    EXPECT_TRUE(fs::exists(data.path("log/old/b.log")));

    reports.clear();
    // Each call here is refused with -1 before any removal, so no report is made and nothing
    // outside the data folder changes.
    EXPECT_EQ(removePlainFiles(data.path("cache"), data.dir(), any, report), -1)
        << "a linked folder leads outside";
    EXPECT_EQ(removePlainFiles(outside.dir(), data.dir(), any, report), -1);
    EXPECT_EQ(removePlainFiles(data.path("missing"), data.dir(), any, report), -1);
    EXPECT_EQ(removePlainFiles(data.path("log/old"), data.dir(), any, report), -1) << "two names below";
    // ".." names the data folder's parent, outside the data folder.
    EXPECT_EQ(removePlainFiles(data.path(".."), data.dir(), any, report), -1);
    EXPECT_TRUE(reports.empty());
    EXPECT_TRUE(fs::exists(victim));
    EXPECT_TRUE(fs::exists(data.path("log/old/b.log")));
}

// The subfolder is swapped for a link to a folder with files of the same names after the first removal:
// the others still go from the folder that was opened, and nothing goes from the link's target.
TEST(DataFiles, ASubfolderSwappedForALinkMidwayLosesNothingOutside)
{
    ScratchDir data;
    ScratchDir outside;
    const std::vector<std::string> names{"a.cache", "b.cache", "c.cache"};
    fs::create_directories(data.path("cache"));
    for (const std::string& name : names) {
        data.write("cache/" + name, "x");
        outside.write(name, "keep");
    }
    Reports reports;
    // The swap runs at the first report, so after one file has gone from the real folder and
    // before the other two.
    const RemovalReport swapOnFirst = [&](const AString& path, int error) {
        if (reports.empty()) {
            fs::rename(data.path("cache"), data.path("cache.moved"));
            fs::create_directory_symlink(outside.dir(), data.path("cache"));
        }
        reports.emplace_back(path, error);
    };
    // All three count as removed with no error, since the removal keeps using the folder it
    // opened, which is now named cache.moved.
    EXPECT_EQ(removePlainFiles(data.path("cache/"), data.dir(), any, swapOnFirst), 3);
    ASSERT_EQ(reports.size(), 3u);
    for (const auto& [path, error] : reports)
        EXPECT_EQ(error, 0) << path;
    for (const std::string& name : names) {
        EXPECT_TRUE(fs::exists(outside.path(name))) << name;
        // cache.moved is the folder that was opened, so all its files are gone while the link's
        // target keeps each of its own.
        EXPECT_FALSE(fs::exists(data.path("cache.moved/" + name))) << name;
    }
}

TEST(DataFiles, PruningRemovesOnlyOversizedPlainFiles)
{
    ScratchDir data;
    fs::create_directories(data.path("log/big-folder"));
    data.write("log/small.log", std::string(10, 'x'));
    data.write("log/big.log", std::string(11, 'x'));
    ScratchDir outside;
    const std::string victim = outside.write("big", std::string(100, 'x'));
    fs::create_symlink(victim, data.path("log/big-link.log"));

    // The limit is kept, not exceeded: small.log at 10 bytes stays and big.log at 11 goes. The
    // link to a 100-byte file and the folder are left, so the count is 1.
    EXPECT_EQ(pruneLogs(data.path("log"), data.dir(), 10), 1);
    EXPECT_TRUE(fs::exists(data.path("log/small.log")));
    EXPECT_FALSE(fs::exists(data.path("log/big.log")));
    EXPECT_TRUE(fs::exists(victim));
    EXPECT_TRUE(fs::is_symlink(data.path("log/big-link.log")));
    EXPECT_TRUE(fs::is_directory(data.path("log/big-folder")));
    // A missing folder prunes nothing and returns 0, where removePlainFiles gives -1.
    EXPECT_EQ(pruneLogs(data.path("missing"), data.dir(), 10), 0);
}

} // namespace
