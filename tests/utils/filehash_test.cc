#include <gtest/gtest.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>

#include "utils/filehash.h"
#include "utils/hostname.h"

namespace {

TEST(FileHash, TagsOfFiles)
{
    std::string dir = std::string(VELTRA_BINARY_DIR) + "/scratch/filehash-" + std::to_string(getpid());
    std::filesystem::create_directories(dir);
    std::ofstream(dir + "/abc") << "abc";
    std::ofstream(dir + "/empty");
    EXPECT_EQ(fileSha1Hex(dir + "/abc"), "a9993e364706816aba3e25717850c26c9cd0d89d");
    EXPECT_EQ(sha1Hex(dir + "/abc"), "a9993e364706816aba3e25717850c26c9cd0d89d");
    EXPECT_EQ(fileSha1Hex(dir + "/empty"), "");
    EXPECT_EQ(sha1Hex(dir + "/empty"), "da39a3ee5e6b4b0d3255bfef95601890afd80709");
    for (const std::string& unreadable : {dir + "/missing", dir}) {
        EXPECT_EQ(fileSha1Hex(unreadable), "") << unreadable;
        EXPECT_EQ(sha1Hex(unreadable), "") << unreadable;
    }
    std::filesystem::remove_all(dir);
}

TEST(HostName, IsTheSystemsName)
{
    char name[256] = {};
    ASSERT_EQ(gethostname(name, sizeof name - 1), 0);
    EXPECT_EQ(hostName(), AString(name).left(63));
}

} // namespace
