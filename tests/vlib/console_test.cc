#include <fcntl.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <sys/prctl.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <termios.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <future>
#include <mutex>
#include <optional>
#include <regex>
#include <sstream>
#include <thread>

#include "tests/vlib/logtestutil.h"
#include "vlib/console.h"
#include "vlib/logging.h"

namespace {

// Standard output as a pipe of one page that nobody reads until startReading(); put back by putBack()
// or the destructor, after which the reader has read all and ended.
class UnreadPipe
{
public:
    UnreadPipe()
    {
        EXPECT_EQ(pipe(ends), 0);
        fcntl(ends[1], F_SETPIPE_SZ, 4096); // fills after a few dozen lines
        std::fflush(stdout);
        saved = dup(STDOUT_FILENO);
        dup2(ends[1], STDOUT_FILENO);
        close(ends[1]);
    }
    ~UnreadPipe() { putBack(); }
    UnreadPipe(const UnreadPipe&) = delete;
    UnreadPipe& operator=(const UnreadPipe&) = delete;

    void startReading()
    {
        reader = std::thread([this] {
            char buffer[4096];
            ssize_t n;
            while ((n = read(ends[0], buffer, sizeof buffer)) > 0) {
                std::lock_guard lock(mutex);
                text.append(buffer, size_t(n));
                grown.notify_all();
            }
        });
    }
    // Logs "resumed N" lines, once reading, until one has come through whole (so nothing is held any
    // more), for 20 s at most; how many it logged.
    int logUntilALineComesThrough()
    {
        int more = 0;
        const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
        for (bool seen = false; !seen && std::chrono::steady_clock::now() < deadline; ++more) {
            logInfo("resumed {}", more);
            seen = waitFor(fmt::format("resumed {}\n", more), std::chrono::milliseconds(200));
        }
        return more;
    }
    // Waits until what was read holds the piece, for the limit at most; whether it does.
    bool waitFor(const std::string& piece, std::chrono::milliseconds limit)
    {
        std::unique_lock lock(mutex);
        return grown.wait_for(lock, limit, [&] { return text.find(piece) != std::string::npos; });
    }
    std::string got()
    {
        std::lock_guard lock(mutex);
        return text;
    }
    // Standard output back as it was; the reader reads to the pipe's end.
    void putBack()
    {
        if (saved < 0)
            return;
        dup2(saved, STDOUT_FILENO);
        close(saved);
        saved = -1;
        if (reader.joinable())
            reader.join();
        close(ends[0]);
    }

private:
    int ends[2] = {-1, -1};
    int saved = -1;
    std::thread reader;
    std::mutex mutex;
    std::condition_variable grown;
    std::string text;
};

// The counts of the lines that say how many lines the console missed, added up; notes counts them.
int droppedIn(const std::string& got, int* notes = nullptr)
{
    static const std::regex note("(\\d+) lines were dropped while the console took no output\n");
    int dropped = 0, found = 0;
    for (std::sregex_iterator it(got.begin(), got.end(), note), end; it != end; ++it, ++found)
        dropped += std::stoi((*it)[1]);
    if (notes)
        *notes = found;
    return dropped;
}

using Console = LogTest;

TEST_F(Console, AConsoleThatIsNoTerminalGetsTheTextWithoutEscapes)
{
    auto lines = [] {
        writeLog("warning", colorGreen("ok") + " \033[4mlink\033[0m {x}");
        writeLog("...;", "busy");
        writeLog("info", "next");
        printPlus("done");
    };
    const AString terminal = console(lines);
    EXPECT_NE(terminal.find('\033'), AString::npos);
    // The status line is a line of its own, and not once more below the next line.
    EXPECT_EQ(redirectedConsole(lines), "ok link {x}\nbusy\nnext\n+ done\n");

    // A progress that turns many times writes at most one line per interval, and always where it ended.
    const auto start = std::chrono::steady_clock::now();
    const AString progress = redirectedConsole([] {
        for (int i = 1; i <= 200; ++i)
            logSpinner(fmt::format("piece {}", i));
        writeLog("info", "received");
    });
    const auto elapsed = std::chrono::steady_clock::now() - start;
    const long intervals = long(elapsed / std::chrono::milliseconds(redirectedStatusIntervalMs));
    // The first, one per interval that passed, the last, and the line after it.
    EXPECT_LE(std::count(progress.begin(), progress.end(), '\n'), intervals + 3) << progress;
    EXPECT_TRUE(progress.endsWith(" piece 200\nreceived\n")) << progress;

    // A command whose standard output carries data writes its console lines to standard error.
    logToStderr = true;
    testing::internal::CaptureStderr();
    const AString out = redirectedConsole([] { writeLog("warning", "aside"); });
    const AString err = testing::internal::GetCapturedStderr();
    logToStderr = false;
    EXPECT_EQ(out, "");
    EXPECT_EQ(err, "aside\n");
}

// The journal's stream (JOURNAL_STREAM names the console's device and inode) gets each line with its
// priority, a status line held back for its interval too, whichever line lets it out; a console that is
// another file, and the log files, get the lines as they are.
TEST_F(Console, TheJournalGetsEachLineWithItsPriority)
{
    setLogFile((dir / "all.log").string(), "");
    auto lines = [](bool journal) {
        struct stat st;
        fstat(STDOUT_FILENO, &st);
        const std::string stream = std::to_string(st.st_dev) + ":" + std::to_string(st.st_ino + (journal ? 0 : 1));
        setenv("JOURNAL_STREAM", stream.c_str(), 1);
        writeLog("error", "failed");
        writeLog("warning", "careful");
        writeLog("info", "news\nin two lines");
        writeLog("debug", "detail");
        writeLog("...;", "busy");
        writeLog("...;", "busier"); // within the interval of the one before: held until the next line
        writeLog("error", "stuck");
        printPlus("done");
        unsetenv("JOURNAL_STREAM");
    };
    // "busy" is held too when a status line went out within the interval before it.
    const std::regex journal("<3>failed\n<4>careful\n<6>news\n<6>in two lines\n<7>detail\n(<6>busy\n)?"
                             "<6>busier\n<3>stuck\n<6>\\+ done\n");
    const std::string got = redirectedConsole([&] { lines(true); });
    EXPECT_TRUE(std::regex_match(got, journal)) << got;
    const std::regex plain("failed\ncareful\nnews\nin two lines\ndetail\n(busy\n)?busier\nstuck\n\\+ done\n");
    const std::string other = redirectedConsole([&] { lines(false); });
    EXPECT_TRUE(std::regex_match(other, plain)) << other;
    const AString file = readFile(dir / "all.log");
    EXPECT_EQ(file.find('<'), AString::npos) << file;
    EXPECT_TRUE(file.startsWith("failed\ncareful\nnews\n")) << file;
}

// A console that takes nothing (a pipe nobody reads, like a terminal stopped with Ctrl-S or a stalled
// link) holds no line back: the files and the history get every line, the console what it can take,
// and once it reads again one line at the gap says how many lines it missed.
TEST_F(Console, AConsoleThatTakesNothingHoldsNoLineBack)
{
    setLogFile((dir / "all.log").string(), "");
    logHistoryLimit = 10000;
    UnreadPipe console;
    // Far more than the pipe and the held text take; a writer that waited would never end.
    constexpr int stalled = 3000;
    auto writer = std::async(std::launch::async, [] {
        for (int i = 0; i < stalled; ++i)
            logInfo("stalled {} {}", i, AString(60, 'x'));
    });
    const bool returned = writer.wait_for(std::chrono::seconds(20)) == std::future_status::ready;
    console.startReading();
    writer.wait();

    // Standard output is the pipe until it is put back: failures are reported after that.
    const int more = console.logUntilALineComesThrough();
    console.putBack();
    const std::string got = console.got();
    EXPECT_TRUE(returned) << "writeLog waited on a console that took nothing";

    const int total = stalled + more;
    const AString file = readFile(dir / "all.log");
    EXPECT_EQ(std::count(file.begin(), file.end(), '\n'), total);
    const LogHistory history = copyLogHistory(0);
    EXPECT_EQ(std::count_if(history.entries.begin(), history.entries.end(),
                            [](const LogEntry& e) {
                                return e.text.startsWith("stalled ") || e.text.startsWith("resumed ");
                            }),
              total);
    EXPECT_NE(file.find(fmt::format("stalled {} ", stalled - 1)), AString::npos);

    // Every line reached the console or is counted by a note; the first note comes right after the
    // held lines, before the first line written once the console read again.
    int notes = 0, shown = 0;
    const int dropped = droppedIn(got, &notes);
    for (const char* kind : {"stalled ", "resumed "})
        for (size_t at = got.find(kind); at != std::string::npos; at = got.find(kind, at + 1))
            ++shown;
    EXPECT_GE(notes, 1);
    EXPECT_GT(dropped, 0);
    EXPECT_EQ(shown + dropped, total) << shown << " shown, " << dropped << " dropped";
    const size_t firstNote = got.find(" lines were dropped");
    EXPECT_LT(got.rfind("stalled ", firstNote), firstNote);
    EXPECT_LT(firstNote, got.find("resumed 0\n"));
    EXPECT_EQ(got.find("stalled ", firstNote), std::string::npos) << "a held line after the gap";
}

// On a console that is no terminal a status line shows at most once an interval: while the held text
// is full, the status lines it would have thinned out anyway are no lines it missed.
TEST_F(Console, TheDroppedCountHoldsOnlyLinesTheConsoleWouldHaveShown)
{
    constexpr int before = 400, statuses = 500, after = 10;
    UnreadPipe console;
    const auto start = std::chrono::steady_clock::now();
    writeLog("...;", "status first"); // a line of its own; the next ones wait for their interval
    for (int i = 0; i < before; ++i)
        logInfo("before {} {}", i, AString(60, 'x'));
    for (int i = 1; i <= statuses; ++i)
        writeLog("...;", fmt::format("status {}", i));
    for (int i = 0; i < after; ++i)
        logInfo("after {}", i);
    const auto elapsed = std::chrono::steady_clock::now() - start;
    console.startReading();
    const int more = console.logUntilALineComesThrough();
    console.putBack();
    const std::string got = console.got();

    // Shown: the first status line, the lines, and the newest status line before the line after it;
    // one more status line for each interval the writing took.
    int notes = 0;
    const int dropped = droppedIn(got, &notes);
    const int shown = int(std::count(got.begin(), got.end(), '\n')) - notes;
    const int wouldShow = 1 + before + 1 + after + more;
    const int intervals = int(elapsed / std::chrono::milliseconds(redirectedStatusIntervalMs));
    EXPECT_GT(dropped, 0);
    EXPECT_GE(shown + dropped, wouldShow) << shown << " shown, " << dropped << " dropped";
    EXPECT_LE(shown + dropped, wouldShow + intervals) << shown << " shown, " << dropped << " dropped";
}

// What is held, and the line that counts what was dropped, go out once the console takes output again
// and something sends them, with no new line logged.
TEST_F(Console, HeldLinesGoOutWithoutANewLine)
{
    constexpr int lines = 400;
    UnreadPipe console;
    for (int i = 0; i < lines; ++i)
        logInfo("held {} {}", i, AString(60, 'x'));
    console.startReading();
    bool noted = false;
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    while (!noted && std::chrono::steady_clock::now() < deadline) {
        sendHeldConsoleText(); // as the main loop's tick does
        noted = console.waitFor(" lines were dropped while the console took no output\n",
                                std::chrono::milliseconds(20));
    }
    console.putBack();
    const std::string got = console.got();
    int shown = 0;
    for (size_t at = got.find("held "); at != std::string::npos; at = got.find("held ", at + 1))
        ++shown;
    EXPECT_TRUE(noted) << shown << " held lines came out, and no count";
    EXPECT_EQ(shown + droppedIn(got), lines);
}

extern "C" void __lsan_do_leak_check() __attribute__((weak));

// Writes the steady-clock time to fd (a death-test child's stamp file).
void stampNow(int fd)
{
    const std::string now = std::to_string(std::chrono::steady_clock::now().time_since_epoch().count());
    if (write(fd, now.data(), now.size()) != ssize_t(now.size()))
        _exit(15);
}

// Made before main, so its destructor runs after every exit handler registered later, the console's
// among them: it stamps the time the exit's own waits were over, before the process's teardown, which
// takes seconds of its own on a loaded host (a sanitizer build's memory).
struct ExitHandlersDone
{
    int fd = -1; // the stamp file; -1: nothing to stamp
    ~ExitHandlersDone()
    {
        if (fd >= 0)
            stampNow(fd);
    }
} exitHandlersDone;

// The milliseconds from the steady-clock time a death-test child stamped into the file as it called
// exit to the time it stamped once its exit handlers were done; both files are removed. None when a
// stamp is missing.
std::optional<int64_t> msSinceStamp(const std::string& stamp)
{
    std::chrono::steady_clock::rep called = 0, done = 0;
    const bool stamped = bool(std::ifstream(stamp) >> called) && bool(std::ifstream(stamp + ".done") >> done);
    std::remove(stamp.c_str());
    std::remove((stamp + ".done").c_str());
    if (!stamped)
        return std::nullopt;
    const auto took = std::chrono::steady_clock::duration(done - called);
    return std::chrono::duration_cast<std::chrono::milliseconds>(took).count();
}

// At exit what is held waits for a console that takes nothing now, but not for one whose write failed
// for good: a full disk, /dev/full. The child stamps the time it calls exit (after the leak check,
// which the exit would run too) and the time its exit handlers are done.
TEST(ConsoleDeathTest, ExitDoesNotWaitOnAConsoleThatFailed)
{
    // The death-test child may run this test again from the start, so the name must not vary.
    const std::string stamp = VELTRA_BINARY_DIR "/logging-exit.stamp";
    std::remove(stamp.c_str());
    EXPECT_EXIT(
        {
            dup2(open("/dev/full", O_WRONLY), STDOUT_FILENO);
            logInfo("held");
            if (__lsan_do_leak_check)
                __lsan_do_leak_check();
            exitHandlersDone.fd = open((stamp + ".done").c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
            std::ofstream(stamp) << std::chrono::steady_clock::now().time_since_epoch().count();
            std::exit(0);
        },
        testing::ExitedWithCode(0), "");
    const std::optional<int64_t> took = msSinceStamp(stamp);
    ASSERT_TRUE(took) << "the child stamped no time";
    EXPECT_LT(*took, consoleExitWaitMs) << "the exit took " << *took << " ms";
}

// A terminal the process may not open again (root's terminal, the miner run as another user with
// runuser) is written by the console's own writer: while nobody reads it no line waits on it, the held
// lines and the count of the dropped ones come out once it is read, and the exit gives what is held
// its 2 s and ends, the writer stopped in its write. The child tells which step failed by its exit code.
TEST(ConsoleDeathTest, ATerminalThatCannotBeOpenedAgainHoldsNoLineBack)
{
    const std::string stamp = VELTRA_BINARY_DIR "/logging-unopenable.stamp";
    std::remove(stamp.c_str());
    EXPECT_EXIT(
        {
            // Lines from a thread of their own; false when they did not end within 20 s (the thread is
            // left waiting then, and the child ends at once).
            const auto logMany = [](const char* what) {
                std::promise<void> done;
                std::future<void> ended = done.get_future();
                auto* writer = new std::thread([what, &done] {
                    for (int i = 0; i < 3000; ++i) // far more than the terminal and the held text take
                        logInfo("{} {} {}", what, i, AString(60, 'x'));
                    done.set_value();
                });
                if (ended.wait_for(std::chrono::seconds(20)) != std::future_status::ready)
                    return false;
                writer->join();
                delete writer;
                return true;
            };
            const int master = posix_openpt(O_RDWR | O_NOCTTY);
            if (master < 0 || grantpt(master) != 0 || unlockpt(master) != 0)
                _exit(10);
            const int terminal = open(ptsname(master), O_RDWR | O_NOCTTY);
            // Not to be written by anyone who opens it, and this process neither root nor, as root, with
            // its rights any more.
            if (terminal < 0 || fchmod(terminal, 0400) != 0 || dup2(terminal, STDOUT_FILENO) < 0)
                _exit(10);
            close(terminal);
            const int stampFd = open(stamp.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
            exitHandlersDone.fd = open((stamp + ".done").c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
            if (geteuid() == 0 && (setgid(65534) != 0 || setuid(65534) != 0))
                _exit(10);
            prctl(PR_SET_DUMPABLE, 1); // the leak check reads this process's own maps
            if (open("/proc/self/fd/1", O_WRONLY | O_NONBLOCK) >= 0)
                _exit(10);
            logTimestamps = false;
            if (!logMany("stalled"))
                _exit(12); // a line waited on the terminal

            std::atomic<bool> reading{true};
            std::mutex mutex;
            std::string got;
            std::thread reader([&] {
                char buffer[4096];
                while (reading) {
                    pollfd p{master, POLLIN, 0};
                    const ssize_t n = poll(&p, 1, 50) > 0 ? read(master, buffer, sizeof buffer) : 0;
                    std::lock_guard lock(mutex);
                    got.append(buffer, size_t(std::max<ssize_t>(n, 0)));
                }
            });
            bool noted = false;
            const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
            while (!noted && std::chrono::steady_clock::now() < deadline) {
                sendHeldConsoleText(); // as the main loop's pass does
                std::this_thread::sleep_for(std::chrono::milliseconds(20));
                std::lock_guard lock(mutex);
                noted = got.find("stalled 0 ") != std::string::npos &&
                        got.find(" lines were dropped while the console took no output") != std::string::npos;
            }
            reading = false;
            reader.join();
            if (!noted)
                _exit(13); // the held lines did not come out once the terminal was read
            if (!logMany("again"))
                _exit(14);
            if (__lsan_do_leak_check)
                __lsan_do_leak_check();
            stampNow(stampFd);
            std::exit(0);
        },
        testing::ExitedWithCode(0), "");
    const std::optional<int64_t> took = msSinceStamp(stamp);
    ASSERT_TRUE(took) << "the child stamped no time";
    // Its 2 s, and not the second more the stop gives a writer that its wake-up did not reach.
    EXPECT_LT(*took, consoleExitWaitMs + 1000) << "the exit took " << *took << " ms";
}

// The CPU time this process has used so far, in milliseconds.
int64_t cpuMs()
{
    rusage used{};
    getrusage(RUSAGE_SELF, &used);
    return (int64_t(used.ru_utime.tv_sec) + used.ru_stime.tv_sec) * 1000 +
           (used.ru_utime.tv_usec + used.ru_stime.tv_usec) / 1000;
}

// A terminal the process may not open again, left non-blocking by an earlier program (or a
// supervisor's pipe made so) and read by nobody: the console's writer waits until it takes output
// instead of trying again at once. The child measures the CPU it uses over two seconds of that; a
// writer that retried at once would take a whole core.
TEST(ConsoleDeathTest, AWriterOnANonBlockingConsoleThatTakesNothingWaits)
{
    EXPECT_EXIT(
        {
            const int master = posix_openpt(O_RDWR | O_NOCTTY);
            if (master < 0 || grantpt(master) != 0 || unlockpt(master) != 0)
                _exit(10);
            const int terminal = open(ptsname(master), O_RDWR | O_NOCTTY | O_NONBLOCK);
            if (terminal < 0 || fchmod(terminal, 0400) != 0 || dup2(terminal, STDOUT_FILENO) < 0)
                _exit(10);
            close(terminal);
            if (geteuid() == 0 && (setgid(65534) != 0 || setuid(65534) != 0))
                _exit(10);
            if (open("/proc/self/fd/1", O_WRONLY | O_NONBLOCK) >= 0)
                _exit(10);
            for (int i = 0; i < 300; ++i) // more than the terminal takes: the writer has text to write
                logInfo("stalled {} {}", i, AString(60, 'x'));
            const int64_t cpuBefore = cpuMs();
            const auto start = std::chrono::steady_clock::now();
            std::this_thread::sleep_for(std::chrono::seconds(2)); // the period measured
            const auto wall = std::chrono::steady_clock::now() - start;
            const double share = double(cpuMs() - cpuBefore) /
                                 double(std::chrono::duration_cast<std::chrono::milliseconds>(wall).count());
            std::fprintf(stderr, "the process used %.0f %% of the wall time\n", share * 100);
            _exit(share < 0.2 ? 0 : 20);
        },
        testing::ExitedWithCode(0), "");
}

// Logs "what N" lines until one is read whole from reader, for 10 s at most; whether one was.
bool comesThrough(int reader, const char* what)
{
    std::string got;
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    for (int i = 0; std::chrono::steady_clock::now() < deadline; ++i) {
        logInfo("{} {}", what, i);
        sendHeldConsoleText(); // as the main loop's pass does
        pollfd p{reader, POLLIN, 0};
        char buffer[4096];
        const ssize_t n = poll(&p, 1, 100) > 0 ? read(reader, buffer, sizeof buffer) : 0;
        got.append(buffer, size_t(std::max<ssize_t>(n, 0)));
        if (got.find(std::string(what) + " ") != std::string::npos && got.back() == '\n')
            return true;
    }
    return false;
}

// A named pipe a log collector reads, and the collector restarts: while it is away the lines wait (or
// are counted), and once a reader is back they come out again, also where the process may not open
// the pipe again (the miner run as another user). Each case runs in a child, which tells by its exit
// code which step failed.
TEST(ConsoleDeathTest, ANamedPipeWhoseReaderComesBackGetsTheLinesAgain)
{
    const std::string fifo = VELTRA_BINARY_DIR "/console-reader-back.fifo";
    for (const bool openable : {true, false}) {
        SCOPED_TRACE(openable ? "a pipe the process opens again" : "a pipe the process may not open again");
        std::remove(fifo.c_str());
        ASSERT_EQ(mkfifo(fifo.c_str(), 0600), 0);
        EXPECT_EXIT(
            {
                signal(SIGPIPE, SIG_IGN);
                int reader = open(fifo.c_str(), O_RDONLY | O_NONBLOCK);
                const int writer = open(fifo.c_str(), O_WRONLY);
                if (reader < 0 || writer < 0 || dup2(writer, STDOUT_FILENO) < 0)
                    _exit(10);
                close(writer);
                if (!openable) {
                    if (fchmod(STDOUT_FILENO, 0444) != 0 ||
                        (geteuid() == 0 && (setgid(65534) != 0 || setuid(65534) != 0)))
                        _exit(10);
                    if (open("/proc/self/fd/1", O_WRONLY | O_NONBLOCK) >= 0)
                        _exit(10);
                }
                logTimestamps = false;
                if (!comesThrough(reader, "first"))
                    _exit(11);
                close(reader); // the collector goes
                for (int i = 0; i < 20; ++i)
                    logInfo("away {}", i);
                reader = open(fifo.c_str(), O_RDONLY | O_NONBLOCK); // and comes back
                if (reader < 0)
                    _exit(10);
                if (!comesThrough(reader, "back"))
                    _exit(12); // the console stayed failed although the reader is back
                _exit(0);
            },
            testing::ExitedWithCode(0), "");
    }
    std::remove(fifo.c_str());
}

} // namespace
