// Removing and pruning the data folder's files never follows a link of another user's, never touches a
// folder and never acts outside the data folder as it was opened, also when a subfolder is swapped for a
// link or the data folder moves while it runs.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <filesystem>
#include <set>
#include <utility>
#include <vector>

#include "datafolder/datafiles.h"
#include "tests/support/scratchdir.h"
#include "utils/datadir.h"

namespace fs = std::filesystem;

namespace {

using Reports = std::vector<std::pair<std::string, int>>;

bool any(const AString&, int64_t)
{
    return true;
}

// A folder opened as the program opens its data folder, closed again at the end of the scope.
struct OpenFolder
{
    int fd;
    explicit OpenFolder(const std::string& path) : fd(open(path.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC))
    {
    }
    ~OpenFolder() { close(fd); }
};

// The subfolder name of the open data folder as start-up holds it: the folder the judge reached when no one
// else may change the way to it, else none (fd -1).
struct Held
{
    OwnedFd fd;
    AString path;
    Held(int dataFolder, const AString& base, const AString& name) : path(base + name + "/")
    {
        JudgedWay way = judgedSubfolder(dataFolder, base, name);
        fd = OwnedFd(way.holders.empty() ? way.folder.release() : -1);
    }
    operator Folder() const { return Folder{fd.fd, path}; }
};

TEST(DataFiles, OnlyPlainFilesInsideTheDataFolderAreRemoved)
{
    ScratchDir data;
    ScratchDir outside;
    fs::create_directories(data.path("log/old"));
    data.write("log/a.log", "a");
    data.write("log/old/b.log", "b");
    const std::string victim = outside.write("precious", "keep");
    fs::create_symlink(victim, data.path("log/link.log"));
    const OpenFolder folder(data.dir());
    const AString base = data.dir() + "/";

    Reports reports;
    const RemovalReport report = [&](const AString& path, int error) { reports.emplace_back(path, error); };
    EXPECT_EQ(removePlainFiles(Held(folder.fd, base, "log"), any, report), 1);
    EXPECT_EQ(reports, (Reports{{data.path("log/a.log"), 0}}));
    EXPECT_FALSE(fs::exists(data.path("log/a.log")));
    EXPECT_TRUE(fs::is_symlink(data.path("log/link.log")));
    EXPECT_TRUE(fs::exists(data.path("log/old/b.log")));

    reports.clear();
    for (const char* name : {"missing", "log/old", "..", ".", ""})
        EXPECT_EQ(removePlainFiles(Held(folder.fd, base, name), any, report), -1) << name;
    EXPECT_EQ(removePlainFiles(Folder{-1, base + "log/"}, any, report), -1);
    EXPECT_TRUE(reports.empty());
    EXPECT_TRUE(fs::exists(victim));
    EXPECT_TRUE(fs::exists(data.path("log/old/b.log")));
}

// A link at a subfolder is followed when the process's user made it, and left alone when another did,
// for removing and pruning alike.
TEST(DataFiles, ALinkAtASubfolderIsFollowedOnlyWhenTheProcessesUserOwnsIt)
{
    if (geteuid() != 0)
        GTEST_SKIP() << "needs root to give the link to another user";
    const uid_t other = 65534;
    for (const uid_t owner : {geteuid(), other}) {
        SCOPED_TRACE(owner);
        ScratchDir data;
        ScratchDir target;
        target.write("small.log", "x");
        target.write("big.log", std::string(11, 'x'));
        fs::create_directory_symlink(target.dir(), data.path("log"));
        ASSERT_EQ(lchown(data.path("log").c_str(), owner, owner), 0);
        const OpenFolder folder(data.dir());
        const bool followed = owner == geteuid();

        EXPECT_EQ(subfolderHolders(folder.fd, data.dir() + "/", "log").users,
                  followed ? std::set<uid_t>{} : std::set<uid_t>{other});
        EXPECT_EQ(pruneLogs(Held(folder.fd, data.dir() + "/", "log"), 10), followed ? 1 : 0);
        EXPECT_EQ(fs::exists(target.path("big.log")), !followed);
        EXPECT_EQ(removePlainFiles(Held(folder.fd, data.dir() + "/", "log"), any, nullptr), followed ? 1 : -1);
        EXPECT_EQ(fs::exists(target.path("small.log")), !followed);
    }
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
    const RemovalReport swapOnFirst = [&](const AString& path, int error) {
        if (reports.empty()) {
            fs::rename(data.path("cache"), data.path("cache.moved"));
            fs::create_directory_symlink(outside.dir(), data.path("cache"));
        }
        reports.emplace_back(path, error);
    };
    const OpenFolder folder(data.dir());
    const Held cache(folder.fd, data.dir() + "/", "cache");
    EXPECT_EQ(removePlainFiles(cache, any, swapOnFirst), 3);
    ASSERT_EQ(reports.size(), 3u);
    for (const auto& [path, error] : reports)
        EXPECT_EQ(error, 0) << path;
    for (const std::string& name : names) {
        EXPECT_TRUE(fs::exists(outside.path(name))) << name;
        EXPECT_FALSE(fs::exists(data.path("cache.moved/" + name))) << name;
    }
}

// The data folder is opened once when it is chosen: a folder put at its path afterwards loses nothing.
TEST(DataFiles, RemovalsStayInTheDataFolderAsItWasChosen)
{
    ScratchDir scratch;
    fs::create_directories(scratch.path("data/log"));
    scratch.write("data/log/a.log", "a");
    ASSERT_TRUE(DataDir::set(scratch.path("data")));
    fs::rename(scratch.path("data"), scratch.path("chosen"));
    fs::create_directories(scratch.path("data/log"));
    scratch.write("data/log/a.log", "keep");

    EXPECT_EQ(removePlainFiles(DataDir::folderOf("log"), any, nullptr), 1);
    EXPECT_FALSE(fs::exists(scratch.path("chosen/log/a.log")));
    EXPECT_TRUE(fs::exists(scratch.path("data/log/a.log")));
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
    const OpenFolder folder(data.dir());

    EXPECT_EQ(pruneLogs(Held(folder.fd, data.dir() + "/", "log"), 10), 1);
    EXPECT_TRUE(fs::exists(data.path("log/small.log")));
    EXPECT_FALSE(fs::exists(data.path("log/big.log")));
    EXPECT_TRUE(fs::exists(victim));
    EXPECT_TRUE(fs::is_symlink(data.path("log/big-link.log")));
    EXPECT_TRUE(fs::is_directory(data.path("log/big-folder")));
    EXPECT_EQ(pruneLogs(Held(folder.fd, data.dir() + "/", "missing"), 10), 0);
}

} // namespace
