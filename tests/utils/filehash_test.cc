/*
 * Checks the SHA-1 helpers on small files, and hostName against the system's name, including names
 * of the longest allowed lengths set in a child's own UTS namespace and sent back to the parent
 * over a pipe.
 */
#include <gtest/gtest.h>
#include <sched.h>
#include <sys/wait.h>
#include <unistd.h>

#include <climits>
#include <filesystem>
#include <fstream>

#include "utils/filehash.h"
#include "utils/hostname.h"

namespace {

TEST(FileHash, TagsOfFiles)
{
    // The folder name carries the process id, so two test runs at once do not share it.
    std::string dir = std::string(VELTRA_BINARY_DIR) + "/scratch/filehash-" + std::to_string(getpid());
    std::filesystem::create_directories(dir);
    std::ofstream(dir + "/abc") << "abc";
    std::ofstream(dir + "/empty");
    EXPECT_EQ(fileSha1Hex(dir + "/abc"), "a9993e364706816aba3e25717850c26c9cd0d89d");
    EXPECT_EQ(sha1Hex(dir + "/abc"), "a9993e364706816aba3e25717850c26c9cd0d89d");
    // An empty file gives no tag from fileSha1Hex, while sha1Hex still returns the digest of zero
    // bytes.
    EXPECT_EQ(fileSha1Hex(dir + "/empty"), "");
    EXPECT_EQ(sha1Hex(dir + "/empty"), "da39a3ee5e6b4b0d3255bfef95601890afd80709");
    // A missing path and a folder both count as unreadable and give an empty string from both
    // calls.
    for (const std::string& unreadable : {dir + "/missing", dir}) {
        EXPECT_EQ(fileSha1Hex(unreadable), "") << unreadable;
        EXPECT_EQ(sha1Hex(unreadable), "") << unreadable;
    }
    std::filesystem::remove_all(dir);
}

TEST(HostName, IsTheSystemsName)
{
    char name[256] = {};
    // One byte less than the buffer keeps a terminating zero even if the name is cut.
    ASSERT_EQ(gethostname(name, sizeof name - 1), 0);
    EXPECT_EQ(hostName(), AString(name));
}

// The real call under names of the longest lengths the system allows, set in a UTS namespace of a
// child's own; each must come back whole, never empty. Where the host grants no such namespace,
// the test says so and is skipped.
TEST(HostName, TheLongestNamesComeBackWhole)
{
    const std::string names[] = {std::string(HOST_NAME_MAX - 1, 'm'), std::string(HOST_NAME_MAX, 'n')};
    int out[2];
    ASSERT_EQ(pipe(out), 0);
    const pid_t child = fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
        close(out[0]);
        // Without privilege a UTS namespace alone is refused, so a user namespace is asked for
        // along with it.
        if (unshare(CLONE_NEWUTS) != 0 && unshare(CLONE_NEWUSER | CLONE_NEWUTS) != 0)
            _exit(2);
        for (const std::string& name : names) {
            if (sethostname(name.data(), name.size()) != 0)
                _exit(2);
            const std::string line = hostName() + "\n";
            if (write(out[1], line.data(), line.size()) != ssize_t(line.size()))
                _exit(1);
        }
        _exit(0);
    }
    // With the parent's write end closed, read returns 0 once the child exits and its end closes.
    close(out[1]);
    std::string got;
    char buf[512];
    for (ssize_t n; (n = read(out[0], buf, sizeof buf)) > 0;)
        got.append(buf, size_t(n));
    close(out[0]);
    int status = 0;
    ASSERT_EQ(waitpid(child, &status, 0), child);
    ASSERT_TRUE(WIFEXITED(status));
    // Exit code 2 marks only a refused namespace or name, so only that case skips; 1 marks a short
    // write.
    if (WEXITSTATUS(status) == 2)
        GTEST_SKIP() << "no UTS namespace of the test's own on this host";
    ASSERT_EQ(WEXITSTATUS(status), 0);
    EXPECT_EQ(got, names[0] + "\n" + names[1] + "\n");
}

} // namespace
