// Listing and pruning the data folder's files never follows a link, never touches a folder and never
// acts outside the data folder.
#include <gtest/gtest.h>
#include <unistd.h>

#include <filesystem>

#include "app/datafiles.h"
#include "tests/support/scratchdir.h"

namespace fs = std::filesystem;

namespace {

TEST(DataFiles, OnlyPlainFilesInsideTheDataFolderAreListed)
{
    ScratchDir data;
    ScratchDir outside;
    fs::create_directories(data.path("log/old"));
    data.write("log/a.log", "a");
    const std::string victim = outside.write("precious", "keep");
    fs::create_symlink(victim, data.path("log/link.log"));
    fs::create_directory_symlink(outside.dir(), data.path("cache"));

    const auto files = plainFilesIn(data.path("log"), data.dir() + "/");
    EXPECT_EQ(files, (std::vector<AString>{data.path("log/a.log")}));
    EXPECT_TRUE(plainFilesIn(data.path("cache"), data.dir()).empty()) << "a linked folder leads outside";
    EXPECT_TRUE(plainFilesIn(outside.dir(), data.dir()).empty());
    EXPECT_TRUE(plainFilesIn(data.path("missing"), data.dir()).empty());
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

    EXPECT_EQ(pruneLogs(data.path("log"), data.dir(), 10), 1);
    EXPECT_TRUE(fs::exists(data.path("log/small.log")));
    EXPECT_FALSE(fs::exists(data.path("log/big.log")));
    EXPECT_TRUE(fs::exists(victim));
    EXPECT_TRUE(fs::is_symlink(data.path("log/big-link.log")));
    EXPECT_TRUE(fs::is_directory(data.path("log/big-folder")));
}

} // namespace
