#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <thread>

#include "tests/support/proc.h"
#include "tests/support/scratchdir.h"
#include "vlib/afile.h"
#include "vlib/atomicwrite.h"

namespace {

std::string fileContents(const std::string& path)
{
    std::ifstream in(path, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

TEST(AFile, OpenRefusesEmptyPathAndModeZero)
{
    ScratchDir dir;
    AFile noPath;
    EXPECT_FALSE(noPath.open(AFile::ReadWrite));
    AFile file(dir.path("new"));
    EXPECT_FALSE(file.open(0));
    EXPECT_FALSE(file.isOpen());
    EXPECT_FALSE(AFile::exists(dir.path("new")));
    EXPECT_FALSE(file.open(AFile::ReadOnly));
}

TEST(AFile, WriteAccessCreatesWithMode660)
{
    ScratchDir dir;
    mode_t mask = umask(0);
    umask(mask);
    for (int mode : {int(AFile::WriteOnly), int(AFile::ReadWrite), AFile::ReadWrite | AFile::Append}) {
        std::string path = dir.path("created" + std::to_string(mode));
        AFile file(path);
        ASSERT_TRUE(file.open(mode)) << mode;
        struct stat st;
        ASSERT_EQ(stat(path.c_str(), &st), 0);
        EXPECT_EQ(st.st_mode & 0777, 0660u & ~mask) << mode;
    }
}

TEST(AFile, ClosedFileAnswersZeroAndEmpty)
{
    ScratchDir dir;
    AFile file(dir.write("f", "data"));
    ASSERT_TRUE(file.open(AFile::ReadOnly));
    file.close();
    char buf[4];
    ByteArray out("junk");
    EXPECT_FALSE(file.isOpen());
    EXPECT_EQ(file.size(), 0);
    EXPECT_EQ(file.pos(), 0);
    EXPECT_EQ(file.read(buf, 4), 0);
    file.read(out, 4);
    EXPECT_TRUE(out.empty());
    EXPECT_NE(file.readAll(), nullptr);
    EXPECT_TRUE(file.readAll()->empty());
    EXPECT_FALSE(file.seek(0));
}

TEST(AFile, ReadsHoldExactlyTheBytesRead)
{
    ScratchDir dir;
    AFile file(dir.write("four", "abcd"));
    ASSERT_TRUE(file.open(AFile::ReadOnly));
    EXPECT_EQ(file.size(), 4);
    ByteArray out;
    file.read(out, 10);
    EXPECT_EQ(out, ByteArray("abcd"));
    ASSERT_TRUE(file.seek(1));
    EXPECT_EQ(file.pos(), 1);
    EXPECT_EQ(*file.readAll(2), ByteArray("bc"));
    ASSERT_TRUE(file.seek(0));
    file.readAll(out);
    EXPECT_EQ(out, ByteArray("abcd"));
}

TEST(AFile, ReadLoopsOverShortReads)
{
    ScratchDir dir;
    std::string fifo = dir.path("fifo");
    ASSERT_EQ(mkfifo(fifo.c_str(), 0600), 0);
    // The writer delivers the bytes in two pieces; a single read would stop after the first.
    std::thread writer([&] {
        int fd = ::open(fifo.c_str(), O_WRONLY);
        ASSERT_GE(fd, 0);
        EXPECT_EQ(write(fd, "abcd", 4), 4);
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
        EXPECT_EQ(write(fd, "efghij", 6), 6);
        ::close(fd);
    });
    AFile file(fifo);
    ASSERT_TRUE(file.open(AFile::ReadOnly));
    ByteArray out;
    file.read(out, 20);
    writer.join();
    EXPECT_EQ(out, ByteArray("abcdefghij"));
}

TEST(AFile, OpensWhenStandardInputIsClosed)
{
    ScratchDir dir;
    std::string path = dir.write("f", "xyz");
    int saved = dup(0);
    ASSERT_GE(saved, 0);
    ::close(0);
    AFile file(path);
    bool opened = file.open(AFile::ReadOnly);
    ByteArray out;
    file.read(out, 3);
    file.close();
    dup2(saved, 0);
    ::close(saved);
    EXPECT_TRUE(opened);
    EXPECT_EQ(out, ByteArray("xyz"));
}

TEST(AFile, TruncateNeedsWriteAccess)
{
    ScratchDir dir;
    std::string path = dir.write("f", "keep me");
    {
        AFile file(path);
        ASSERT_TRUE(file.open(AFile::ReadOnly | AFile::Truncate));
    }
    EXPECT_EQ(fileContents(path), "keep me");
    {
        AFile file(path);
        ASSERT_TRUE(file.open(AFile::ReadWrite | AFile::Truncate));
    }
    EXPECT_EQ(fileContents(path), "");
}

TEST(AFile, PathQueries)
{
    ScratchDir dir;
    std::string file = dir.write("f", "12345");
    std::string empty = dir.write("e", "");
    std::string sub = dir.path("sub");
    std::filesystem::create_directory(sub);
    std::filesystem::create_directory_symlink(sub, dir.path("link"));

    EXPECT_FALSE(AFile::exists(""));
    EXPECT_TRUE(AFile::exists(file));
    EXPECT_TRUE(AFile::isReadable(file));
    EXPECT_TRUE(AFile::isWritable(sub));
    EXPECT_TRUE(AFile::isDir(dir.path("link")));
    EXPECT_FALSE(AFile::isDir(file));
    EXPECT_EQ(AFile::size(file), 5);
    EXPECT_EQ(AFile::size(empty), 0);
    EXPECT_THROW(AFile::size(dir.path("missing")), std::filesystem::filesystem_error);
    EXPECT_EQ(AFile::lastModified(dir.path("missing")), 0);
    struct stat st;
    ASSERT_EQ(stat(file.c_str(), &st), 0);
    EXPECT_EQ(AFile::lastModified(file), st.st_mtim.tv_sec);
    EXPECT_EQ(AFile(file).lastAccessTime(), st.st_atim.tv_sec);

    EXPECT_FALSE(AFile::remove(sub));
    EXPECT_TRUE(AFile::isDir(sub));
    EXPECT_FALSE(AFile::remove(dir.path("missing")));
    EXPECT_TRUE(AFile::copy(file, dir.path("copy")));
    EXPECT_THROW(AFile::copy(file, dir.path("copy")), std::filesystem::filesystem_error);
    EXPECT_FALSE(AFile::copy("", dir.path("copy2")));
    EXPECT_TRUE(AFile(dir.path("copy")).rename(dir.path("moved")));
    EXPECT_EQ(fileContents(dir.path("moved")), "12345");
    AFile moved(dir.path("moved"));
    ASSERT_TRUE(moved.open(AFile::ReadOnly));
    EXPECT_TRUE(moved.remove());
    EXPECT_FALSE(moved.isOpen());
    EXPECT_FALSE(AFile::exists(dir.path("moved")));
}

// The open that never waits: what stands at the name decides, in one step, whether it opens.
TEST(AFile, AnOpenThatNeverWaitsTakesARegularFileOnly)
{
    ScratchDir dir;
    const std::string file = dir.write("file", "data");
    const std::string pipe = dir.path("pipe");
    ASSERT_EQ(mkfifo(pipe.c_str(), 0600), 0);
    std::filesystem::create_symlink(file, dir.path("link"));
    std::filesystem::create_symlink(dir.path("nowhere"), dir.path("dangling"));
    std::filesystem::create_directory(dir.path("folder"));
    const struct
    {
        std::string path;
        int flags;
        int options;
        const char* found; // "" for a descriptor, "-" for a failure without refusal
    } cases[] = {
        {file, O_RDONLY, 0, ""},
        {file, O_WRONLY | O_APPEND, PipeWithReader, ""},
        {dir.path("link"), O_RDONLY, FollowLink, ""},
        {dir.path("missing"), O_RDONLY, 0, "-"},
        {pipe, O_RDONLY, 0, "a named pipe"},
        {pipe, O_WRONLY, 0, "a named pipe"},
        {pipe, O_WRONLY | O_APPEND, PipeWithReader, "a named pipe without reader"},
        {pipe, O_RDWR, PipeWithReader, "a named pipe"},
        {dir.path("link"), O_RDONLY, 0, "a symbolic link"},
        {dir.path("dangling"), O_WRONLY | O_CREAT, 0, "a symbolic link"},
        {dir.path("folder"), O_RDONLY, 0, "a folder"},
        {dir.path("folder"), O_WRONLY | O_CREAT, 0, "a folder"},
        {"/dev/null", O_WRONLY, 0, "a device"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.path + " " + std::to_string(c.flags) + " " + c.found);
        const NoWaitOpen r = openFileNoWait(c.path, c.flags, 0660, c.options);
        EXPECT_EQ(r.fd >= 0, *c.found == 0);
        EXPECT_EQ(r.found, *c.found == '-' ? "" : c.found);
        if (r.fd >= 0) {
            EXPECT_EQ(fcntl(r.fd, F_GETFL) & O_NONBLOCK, 0); // reads and writes go on as usual
            close(r.fd);
        }
    }
    EXPECT_FALSE(std::filesystem::exists(dir.path("nowhere"))); // not made through the link

    // A pipe with a reader is taken for a log, and its writes never wait.
    const int reader = open(pipe.c_str(), O_RDONLY | O_NONBLOCK);
    ASSERT_GE(reader, 0);
    const NoWaitOpen writer = openFileNoWait(pipe, O_WRONLY | O_APPEND, 0660, PipeWithReader);
    ASSERT_GE(writer.fd, 0);
    EXPECT_NE(fcntl(writer.fd, F_GETFL) & O_NONBLOCK, 0);
    close(writer.fd);
    close(reader);
}

// A name that stands for something else is warned about once, until the path opens as a file again.
TEST(AFile, WhatStandsAtANameIsSaidOncePerCause)
{
    ScratchDir dir;
    const std::string path = dir.path("f");
    std::filesystem::create_directory(path);
    EXPECT_TRUE(openFileNoWait(path, O_RDONLY).firstTime);
    EXPECT_FALSE(openFileNoWait(path, O_RDONLY).firstTime);
    std::filesystem::remove(path);
    std::filesystem::create_symlink(dir.path("elsewhere"), path);
    EXPECT_TRUE(openFileNoWait(path, O_RDONLY).firstTime); // another cause
    std::filesystem::remove(path);
    const NoWaitOpen made = openFileNoWait(path, O_WRONLY | O_CREAT);
    ASSERT_GE(made.fd, 0);
    close(made.fd);
    std::filesystem::remove(path);
    std::filesystem::create_directory(path);
    EXPECT_TRUE(openFileNoWait(path, O_RDONLY).firstTime); // planted again after a good open
}

// A file replaced as a whole is written to a new temporary file: a link planted at a temporary name is
// passed over, never written through.
TEST(AFile, AReplacedFilesTemporaryFileIsAlwaysANewOne)
{
    ScratchDir dir;
    const std::string outside = dir.write("outside", "keep");
    const std::string path = dir.path("cache");
    // Every other temporary name of this process; two writes meet one of them.
    for (int serial = 0; serial < 2000; serial += 2)
        std::filesystem::create_symlink(outside, path + ".tmp." + std::to_string(getpid()) + "." +
                                                     std::to_string(serial));
    EXPECT_TRUE(writeFileAtomically(path, "one"));
    EXPECT_TRUE(writeFileAtomically(path, "two"));
    EXPECT_EQ(fileContents(path), "two");
    EXPECT_EQ(fileContents(outside), "keep");
}

// What no writer holds at a replaced file's temporary names is removed at the file's next write, whatever
// process id its name carries: an ended process's, this process's own (a miner that is pid 1 in a
// container at every start), another running one's. A writer's temporary file stays, even under a name
// whose process looks ended (a writer in another pid namespace), as does whatever is not such a regular
// file or belongs to another file.
TEST(AFile, AReplacedFilesNextWriteRemovesWhatNoWriterHolds)
{
    ScratchDir dir;
    const std::string path = dir.path("cache");
    const std::string ended = std::to_string(endedProcessId());
    ASSERT_NE(ended, "0");
    const std::string writers = "cache.tmp." + ended + ".5";
    const TemporaryFile writing = createTemporaryFile(path, 0660);
    ASSERT_NE(writing.file, nullptr);
    ASSERT_EQ(0, std::rename(writing.path.c_str(), dir.path(writers).c_str()));
    struct Case
    {
        std::string name;
        bool folder;
        bool stays;
    } cases[] = {
        {"cache.tmp." + ended + ".0", false, false},
        {"cache.tmp." + ended + ".17", false, false},
        {"cache.tmp." + std::to_string(getpid()) + ".999999", false, false},
        {"cache.tmp." + std::to_string(getppid()) + ".0", false, false},
        {writers, false, true},
        {"cache.tmp." + ended + ".1", true, true},
        {"other.tmp." + ended + ".0", false, true},
        {"cache.tmp." + ended + ".x", false, true},
        {"cache.tmp.0.0", false, true},
    };
    for (const Case& c : cases)
        if (c.name != writers)
            c.folder ? void(std::filesystem::create_directory(dir.path(c.name)))
                     : void(dir.write(c.name, "left"));
    ASSERT_TRUE(writeFileAtomically(path, "new"));
    for (const Case& c : cases)
        EXPECT_EQ(std::filesystem::exists(dir.path(c.name)), c.stays) << c.name;
    EXPECT_EQ(fileContents(path), "new");
    std::fclose(writing.file);
}

} // namespace
