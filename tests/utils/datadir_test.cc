#include <gtest/gtest.h>
#include <pwd.h>
#include <sched.h>
#include <sys/mount.h>
#include <sys/prctl.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>

#include "tests/support/logcapture.h"
#include "tests/support/scratchdir.h"
#include "utils/datadir.h"
#include "vlib/afile.h"

namespace fs = std::filesystem;

namespace {

class DataDirTest : public ::testing::Test
{
protected:
    void SetUp() override
    {
        dir = scratch.dir();
        if (const char* home = std::getenv("HOME"))
            savedHome = home;
    }
    void TearDown() override
    {
        setenv("HOME", savedHome.c_str(), 1);
    }
    ScratchDir scratch;
    AString dir;
    std::string savedHome;
};

TEST_F(DataDirTest, GivenFolderGetsATrailingSlashAndSubfolders)
{
    DataDir::set(dir);
    EXPECT_EQ(DataDir::path(), dir + "/");
    EXPECT_EQ(DataDir::firmwarePath(), dir + "/firmware/");
    EXPECT_EQ(DataDir::cachePath(), dir + "/cache/");
    EXPECT_EQ(DataDir::settingsPath(), dir + "/settings/");
    EXPECT_EQ(DataDir::logPath(), dir + "/log/");
    EXPECT_EQ(DataDir::backupPath(), dir + "/backup/");
    EXPECT_EQ(DataDir::wwwPath(), dir + "/www/");

    std::ofstream(std::string(dir + "/log")) << "a file, not a folder";
    DataDir::createAll();
    for (const char* sub : {"firmware", "cache", "settings", "backup"})
        EXPECT_TRUE(fs::is_directory(std::string(dir + "/" + sub))) << sub;
    EXPECT_TRUE(fs::is_regular_file(std::string(dir + "/log")));
    EXPECT_FALSE(fs::exists(std::string(dir + "/www")));

    DataDir::set(dir + "/"); // a given trailing slash is not doubled
    EXPECT_EQ(DataDir::path(), dir + "/");
}

// A file of the data folder is read relative to its subfolder as opened once: never through a link at its
// name, not from a folder swapped in at the path meanwhile, and not when the judge names someone who may
// change what was opened (said once, with errno EPERM).
TEST_F(DataDirTest, FilesAreReadThroughTheOpenedFolderAndJudgedByWhatWasOpened)
{
    DataDir::set(dir);
    DataDir::createAll();
    const std::string cache = dir + "/cache";
    std::ofstream(cache + "/ep.cache") << "judged";
    std::ofstream(dir + "/secret") << "elsewhere";
    fs::create_symlink(dir + "/secret", cache + "/linked.cache");
    ASSERT_EQ(DataDir::readFile("cache", "ep.cache"), ByteArray(AString("judged")));
    EXPECT_EQ(DataDir::readFile("cache", "linked.cache"), std::nullopt);
    EXPECT_EQ(DataDir::readFile("cache", "../secret"), std::nullopt);
    EXPECT_EQ(DataDir::readFile("cache", "ep.cache", 3), std::nullopt);

    // The folder at the path swapped for another: the one opened is still read.
    fs::rename(cache, dir + "/moved");
    fs::create_directories(cache);
    std::ofstream(cache + "/ep.cache") << "swapped in";
    EXPECT_EQ(DataDir::readFile("cache", "ep.cache"), ByteArray(AString("judged")));

    LogCapture log;
    std::vector<std::string> judged;
    DataDir::setFileJudge([&judged](int, const AString& path) {
        judged.push_back(path);
        return AString("user x (uid 7)");
    });
    for (int read = 0; read < 3; ++read) {
        errno = 0;
        EXPECT_EQ(DataDir::readFile("cache", "ep.cache"), std::nullopt);
        EXPECT_EQ(errno, EPERM);
    }
    DataDir::setFileJudge(nullptr);
    EXPECT_EQ(judged, std::vector<std::string>(3, cache + "/ep.cache"));
    ASSERT_EQ(log.texts().size(), 1u); // said once
    EXPECT_TRUE(log.texts()[0].ends_with(cache + "/ep.cache may be changed by user x (uid 7): it is not used"))
        << log.texts()[0];
    EXPECT_EQ(DataDir::readFile("cache", "ep.cache"), ByteArray(AString("judged")));
}

// The owner is the held folder's: a folder of another user's swapped in at the path meanwhile is not asked.
TEST_F(DataDirTest, TheOwnerIsTheHeldFolders)
{
    if (geteuid() != 0)
        GTEST_SKIP() << "needs root to give a folder to another user";
    const std::string data = dir + "/data";
    fs::create_directories(data);
    ASSERT_TRUE(DataDir::set(data));
    fs::rename(data, dir + "/moved");
    fs::create_directories(data);
    ASSERT_EQ(chown(data.c_str(), 65534, 65534), 0);
    EXPECT_EQ(DataDir::owner(), std::optional<uid_t>(0));
}

TEST_F(DataDirTest, FallsBackToTheHomeFolder)
{
    if (AFile::isWritable("/var/veltra/"))
        GTEST_SKIP() << "/var/veltra/ is writable on this host and comes before the home folder";
    setenv("HOME", (dir + "/home/u").c_str(), 1);
    EXPECT_EQ(DataDir::homePath(), dir + "/home/u");
    std::ofstream(std::string(dir + "/plain")) << "a file, not a folder";
    // An unusable -datadir is dropped without a message: missing, or a plain file that would
    // pass a write test.
    for (const char* given : {"/no/such/folder", "/plain"}) {
        SCOPED_TRACE(given);
        DataDir::set(dir + given);
        EXPECT_EQ(DataDir::path(), dir + "/home/u/.veltra/");
        EXPECT_TRUE(fs::is_directory(std::string(dir + "/home/u/.veltra")));
    }
    EXPECT_FALSE(fs::exists(std::string(dir + "/no")));
    EXPECT_TRUE(fs::is_regular_file(std::string(dir + "/plain")));
}

// A folder the program may write to but not enter (mode 666) is dropped like a missing one. Root enters
// every folder, so the child checks as nobody; it works from inside the scratch folder, so the folders
// above it need not be open to nobody.
TEST_F(DataDirTest, AFolderThatCannotBeEnteredFallsBack)
{
    if (AFile::isWritable("/var/veltra/"))
        GTEST_SKIP() << "/var/veltra/ is writable on this host and comes before the home folder";
    fs::create_directory(std::string(dir + "/home"));
    fs::permissions(std::string(dir + "/home"), fs::perms::all);
    fs::create_directory(std::string(dir + "/sixsix"));
    fs::permissions(std::string(dir + "/sixsix"), fs::perms(0666));
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    EXPECT_EXIT(
        {
            if (chdir(dir.c_str()) != 0 || (geteuid() == 0 && (setgid(65534) != 0 || setuid(65534) != 0)))
                std::_Exit(99);
            setenv("HOME", "home", 1);
            const bool resolved = DataDir::set("sixsix");
            std::fprintf(stderr, "resolved=%d path=%s\n", int(resolved), DataDir::path().c_str());
            std::fflush(nullptr);
            std::_Exit(0);
        },
        ::testing::ExitedWithCode(0), "resolved=1 path=home/\\.veltra/\n");
}

TEST_F(DataDirTest, HomeFromThePasswordDatabaseWithoutHome)
{
    unsetenv("HOME");
    const passwd* entry = getpwuid(getuid());
    ASSERT_NE(entry, nullptr);
    EXPECT_EQ(DataDir::homePath(), entry->pw_dir);
}

// Root passes every permission test, so the child makes the folders read-only with a private
// read-only bind mount (or, where mount namespaces are refused, runs as nobody).
void loseWriteAccess(const AString& folder)
{
    bool readOnly = unshare(CLONE_NEWNS) == 0 &&
                    mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) == 0 &&
                    mount(folder.c_str(), folder.c_str(), nullptr, MS_BIND, nullptr) == 0 &&
                    mount(nullptr, folder.c_str(), nullptr, MS_REMOUNT | MS_BIND | MS_RDONLY, nullptr) == 0;
    if (!readOnly && (setgid(65534) != 0 || setuid(65534) != 0))
        std::_Exit(99);
    prctl(PR_SET_DUMPABLE, 1);
}

TEST_F(DataDirTest, NothingWritableFailsWithTheExitLine)
{
    if (AFile::isWritable("/var/veltra/"))
        GTEST_SKIP() << "/var/veltra/ is writable on this host";
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    EXPECT_EXIT(
        {
            loseWriteAccess(dir);
            setenv("HOME", dir.c_str(), 1);
            dup2(2, 1); // the log line goes to the console: let the death test see it
            const bool resolved = DataDir::set(dir);
            std::fprintf(stderr, "resolved=%d\n", int(resolved));
            std::fflush(nullptr);
            std::_Exit(resolved ? 0 : 1);
        },
        ::testing::ExitedWithCode(1),
        "Don't have write access to .*/t-[0-9-]*/\\.veltra/\\. Exiting\\.[^\n]*\n"
        "resolved=0");
}

} // namespace
