// The files the program opens in its data folder, with something else at their names: a named pipe
// without reader, a link to a file outside, a folder. Each open returns at once, says what it found once,
// and ends as it does for a missing file; the file outside stays as it was.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <csignal>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <functional>
#include <future>
#include <string>
#include <thread>

#include "app/app.h"
#include "cli/clicache.h"
#include "devices/firmware.h"
#include "devices/imagefile.h"
#include "pools/stratummanager.h"
#include "tests/support/logcapture.h"
#include "tests/support/scratchdir.h"
#include "utils/datadir.h"
#include "vlib/logging.h"

namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

// One open of the program: the file it opens (in the data folder), what a file of the outside would hold
// to change its outcome, and the open itself, which answers with what came of it.
struct Open
{
    const char* name;
    std::string outside;
    std::function<std::string()> run;
};

// What is planted at the file's name.
enum class Planted
{
    PipeWithoutReader,
    LinkOutside,
    Folder
};

const char* nameOf(Planted p)
{
    return p == Planted::PipeWithoutReader ? "named pipe" : p == Planted::LinkOutside ? "link" : "folder";
}

std::string contents(const std::string& path)
{
    std::ifstream in(path, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), {});
}

// What came of run, and how long it took; a run that has not returned after 5 s counts as hung, and is
// let go by opening the pipe at path (a waiting open goes on once the other end was opened).
struct Timed
{
    std::string outcome;
    long ms = 0;
    bool hung = false;
};

Timed runWithDeadline(const std::function<std::string()>& run, const std::string& path)
{
    std::promise<std::string> done;
    std::future<std::string> result = done.get_future();
    const auto start = std::chrono::steady_clock::now();
    std::thread thread([&] { done.set_value(run()); });
    Timed timed;
    timed.hung = result.wait_for(5s) == std::future_status::timeout;
    timed.ms =
        long(std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - start)
                 .count());
    while (result.wait_for(50ms) == std::future_status::timeout) {
        const int fd = ::open(path.c_str(), O_RDWR | O_NONBLOCK | O_CLOEXEC);
        if (fd >= 0)
            ::close(fd);
    }
    thread.join();
    timed.outcome = result.get();
    return timed;
}

class FileOpens : public ::testing::Test
{
protected:
    void SetUp() override
    {
        // A writer let go by the test's own open of the pipe may find it closed again.
        previousPipe = std::signal(SIGPIPE, SIG_IGN);
        ASSERT_TRUE(DataDir::set(scratch.path("data") + "/"));
        DataDir::createAll();
        fs::create_directory(scratch.path("outside"));
    }
    void TearDown() override
    {
        setLogFile("", "error");
        Firmware::shutdown();
        std::signal(SIGPIPE, previousPipe);
    }

    void plant(Planted what, const std::string& at, const std::string& outside)
    {
        if (what == Planted::PipeWithoutReader)
            ASSERT_EQ(::mkfifo(at.c_str(), 0600), 0);
        else if (what == Planted::LinkOutside)
            fs::create_symlink(outside, at);
        else
            fs::create_directory(at);
    }

    ScratchDir scratch;
    void (*previousPipe)(int) = SIG_DFL;
};

// The lines that say what stands at path instead of a file.
int refusalsOf(const LogCapture& log, const std::string& path)
{
    int n = 0;
    for (const std::string& line : log.texts())
        n += line.find(path) != std::string::npos && line.find("not a regular file") != std::string::npos;
    return n;
}

TEST_F(FileOpens, SomethingElseAtAFilesNameIsRefusedAtOnceSaidOnceAndTakenAsMissing)
{
    PoolManager pools(PoolManagerDeps{
        .makeConnection = {},
        .hasImageFor = [](const AString&) { return true; },
        .fetchList = [](const web::Stop&) { return AString(); },
        .now = [] { return int64_t(5000); },
        .inUse = {},
        .cachePath = DataDir::cachePath() + "stratum.cache",
        .readCopy = {},
        .writeCopy = {},
        .removeCopy = {},
    });
    const std::string image = "0710010A00000001";
    const ByteArray imageBytes = makeImage(image, ByteArray(4096, 7));

    const Open opens[] = {
        {"cache/stratum.cache", "{\"version\":\"2\",\"stratums\":[]}",
         [&] { return std::string(pools.refresh(true) ? "from the copy" : "fetched"); }},
        {"cache/firmware.cache", "{\"timestamp\":\"abcdefgh\",\"images\":[]}",
         [] {
             Firmware::updatePending = false;
             Firmware::scan();
             return std::string(Firmware::updatePending ? "update pending" : "no update");
         }},
        {"cache/vtcli.cache", "{\"fwtag\":\"abcdefgh\"}",
         [] {
             CliCache::load();
             return std::string(CliCache::firmwareTag());
         }},
        {"cache/ep.cache", "{\"firmware3\":\"http://outside.example/catalogue\"}",
         [] {
             App::loadEndpoints();
             return std::string(Firmware::catalogueUrl);
         }},
        {"firmware/0710010A00000001.img", std::string(imageBytes.begin(), imageBytes.end()),
         [] {
             Firmware::shutdown();
             Firmware::scan();
             return std::to_string(Firmware::count(FwStatus::Verified)) + " verified";
         }},
        {"log/error.log", "",
         [] {
             LogCapture lines;
             setLogFile(DataDir::logPath() + "error.log", "error");
             logError("a line for the error log");
             setLogFile("", "error");
             return std::string(lines.text().find("a line for the error log") != AString::npos ? "logged"
                                                                                               : "lost");
         }},
    };

    std::string figures;
    for (const Open& open : opens) {
        const std::string at = DataDir::path() + open.name;
        const std::string outside =
            scratch.write("outside/" + fs::path(open.name).filename().string(), open.outside);
        const std::string missing = runWithDeadline(open.run, at).outcome;
        fs::remove(at); // a log line creates its file
        for (Planted what : {Planted::PipeWithoutReader, Planted::LinkOutside, Planted::Folder}) {
            SCOPED_TRACE(std::string(open.name) + " as a " + nameOf(what));
            plant(what, at, outside);
            LogCapture log;
            const Timed first = runWithDeadline(open.run, at);
            const Timed again = runWithDeadline(open.run, at);
            figures += std::string(open.name) + " " + nameOf(what) + ": " +
                       (first.hung ? "hung past 5 s" : std::to_string(first.ms) + " ms") + "; ";
            EXPECT_FALSE(first.hung || again.hung);
            EXPECT_EQ(first.outcome, missing);
            EXPECT_EQ(again.outcome, missing);
            EXPECT_EQ(refusalsOf(log, at), 1) << log.text();
            EXPECT_EQ(contents(outside), open.outside);
            fs::remove_all(at);
        }
    }
    RecordProperty("figures", figures);
    std::fprintf(stderr, "%s\n", figures.c_str());
}

} // namespace
