#include <fcntl.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <sys/prctl.h>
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
#include <ctime>
#include <filesystem>
#include <fstream>
#include <functional>
#include <future>
#include <mutex>
#include <optional>
#include <regex>
#include <sstream>
#include <thread>

#include "vlib/logging.h"

namespace {

namespace fs = std::filesystem;

const AString reset = "\033[0m";
const AString erase = "\033[2K\r";

// What write() puts on standard output while that is a terminal: a pseudo-terminal in raw mode, so
// that the bytes come through unchanged.
AString console(const std::function<void()>& write)
{
    int master = posix_openpt(O_RDWR | O_NOCTTY);
    EXPECT_GE(master, 0);
    EXPECT_EQ(grantpt(master), 0);
    EXPECT_EQ(unlockpt(master), 0);
    int terminal = open(ptsname(master), O_RDWR | O_NOCTTY);
    EXPECT_GE(terminal, 0);
    termios mode{};
    tcgetattr(terminal, &mode);
    cfmakeraw(&mode);
    tcsetattr(terminal, TCSANOW, &mode);
    std::string got;
    // Read while writing, so that a long line never fills the terminal's buffer; the read ends once
    // the terminal side is closed.
    std::thread reader([&] {
        char buffer[4096];
        ssize_t n;
        while ((n = read(master, buffer, sizeof buffer)) > 0)
            got.append(buffer, size_t(n));
    });
    std::fflush(stdout);
    const int saved = dup(STDOUT_FILENO);
    dup2(terminal, STDOUT_FILENO);
    write();
    std::fflush(stdout);
    dup2(saved, STDOUT_FILENO);
    close(saved);
    close(terminal);
    reader.join();
    close(master);
    return got;
}

// What write() puts on standard output while that is a file.
AString redirectedConsole(const std::function<void()>& write)
{
    testing::internal::CaptureStdout();
    write();
    return testing::internal::GetCapturedStdout();
}

AString readFile(const fs::path& path)
{
    std::ifstream in(path, std::ios::binary);
    std::stringstream ss;
    ss << in.rdbuf();
    return ss.str();
}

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

// Every test starts with plain switches, no files, no history and no pending status line.
class Logging : public testing::Test
{
protected:
    fs::path dir = fs::temp_directory_path() / ("veltra-logging-" + std::to_string(getpid()));
    const int64_t fileLimit = logFileLimit;

    void SetUp() override
    {
        fs::create_directories(dir);
        logTimestamps = false;
        logHistoryLimit = 0;
        muteLog("", false);
        setLogFile("", "");
        forgetStatusLine();
    }

    void TearDown() override
    {
        for (const char* level : {"perf", "warning;", "info"}) {
            muteLog(level, false);
            removeLogFile(level);
        }
        setLogFile("", "");
        muteLog("", false);
        logHistoryLimit = 0;
        logTimestamps = true;
        logFileLimit = fileLimit;
        fs::remove_all(dir);
    }

    static void forgetStatusLine()
    {
        console([] { writeLog("<", ""); });
    }

    // The texts of the entries, in their order.
    static std::vector<AString> texts(const LogHistory& h)
    {
        std::vector<AString> out;
        for (const auto& e : h.entries)
            out.push_back(e.text);
        return out;
    }

    // The text of the newest history entry, or "" when there is none.
    static AString lastLine()
    {
        LogHistory h = copyLogHistory(1);
        return h.entries.empty() ? AString() : h.entries.front().text;
    }
};

TEST_F(Logging, ConsoleLineCarriesTheLevelColour)
{
    setLogLevelAlias("version", 8);
    struct Case
    {
        const char* level;
        const char* text;
        AString want;
    } cases[] = {
        {"info", "hello", erase + "\033[1;34mhello" + reset + "\n"},
        {"WARNING", "w", erase + "\033[33mw" + reset + "\n"},
        {"warning;", "status", erase + "\033[33mstatus" + reset},
        {"debug", "{braces}", erase + "\033[1;90m{braces}" + reset + "\n"},
        {"ok", "o", erase + "\033[1;32mo" + reset + "\n"},
        {"...", "d", erase + "\033[35md" + reset + "\n"},
        {"normal", "n", erase + "\033[0;37mn" + reset + "\n"},
        {"Version", "v", erase + "\033[1;33mv" + reset + "\n"},
        {"", "plain", erase + "plain" + reset + "\n"},
        {"no-such-level", "u", erase + "u" + reset + "\n"},
        {"<", "result", erase + "result" + reset + "\n"},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(console([&] { writeLog(c.level, c.text); }), c.want) << "level " << c.level;
        forgetStatusLine();
    }
    EXPECT_EQ(logLevelOf("Error;"), 2);
    EXPECT_EQ(logLevelOf(""), 9);
}

TEST_F(Logging, TimeStampIsLocalTimeInConsoleFileAndHistory)
{
    const char* oldTz = std::getenv("TZ");
    std::string savedTz = oldTz ? oldTz : "";
    setenv("TZ", "VLT-3", 1); // three hours east of UTC, no daylight saving
    tzset();
    logTimestamps = true;
    logHistoryLimit = 60;
    setLogFile((dir / "all.log").string(), "");

    time_t before = time(nullptr);
    AString out = console([] {
        writeLog("error", "boom");
        writeLog("", "plain");
    });
    time_t after = time(nullptr);

    auto stamps = [&](time_t t) {
        t += 3 * 3600;
        tm u{};
        gmtime_r(&t, &u);
        char buf[32];
        strftime(buf, sizeof buf, "[%Y-%m-%d %H:%M:%S]", &u);
        return AString(buf);
    };
    bool matched = false;
    for (time_t t : {before, after}) {
        for (time_t t2 : {before, after}) {
            AString s1 = stamps(t), s2 = stamps(t2);
            if (out == erase + s1 + "\033[31m boom" + reset + "\n" + erase + s2 + " plain" + reset + "\n") {
                matched = true;
                EXPECT_EQ(readFile(dir / "all.log"), s1 + " boom\n" + s2 + " plain\n");
                EXPECT_EQ(lastLine(), s2 + " plain");
            }
        }
    }
    EXPECT_TRUE(matched) << out;

    if (oldTz)
        setenv("TZ", savedTz.c_str(), 1);
    else
        unsetenv("TZ");
    tzset();
}

TEST_F(Logging, AConsoleThatIsNoTerminalGetsTheTextWithoutEscapes)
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

TEST_F(Logging, StatusLineIsOverwrittenAndReprinted)
{
    auto line = [](const char* colour, const char* text, const char* end) {
        return erase + colour + text + reset + end;
    };
    const AString status = line("\033[35m", "busy", "");
    struct Case
    {
        const char* name;
        std::function<void()> write;
        AString want;
    } cases[] = {
        {"status then info re-prints the status below",
         [] {
             writeLog("...;", "busy");
             writeLog("info", "b");
         },
         status + line("\033[1;34m", "b", "\n") + status},
        {"only once",
         [] {
             writeLog("...;", "busy");
             writeLog("info", "b");
             writeLog("info", "c");
         },
         status + line("\033[1;34m", "b", "\n") + status + line("\033[1;34m", "c", "\n")},
        {"a result line never re-prints",
         [] {
             writeLog("...;", "busy");
             writeLog("<", "r");
         },
         status + line("", "r", "\n")},
        {"a status line overwrites a status line",
         [] {
             writeLog("...;", "busy");
             writeLog("...;", "busy");
         },
         status + status},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(console(c.write), c.want) << c.name;
        forgetStatusLine();
    }
}

TEST_F(Logging, FilesGetCleanLinesPerExactLevel)
{
    setLogFile((dir / "all.log").string(), "");
    setLogFile((dir / "perf.log").string(), "perf");
    setLogFile((dir / "missing" / "x.log").string(), "info");
    logHistoryLimit = 60;
    console([] {
        writeLog("perf", "p1");
        writeLog("Perf", "p2"); // routes compare the level text exactly
        writeLog("warning", colorGreen("g") + " " + colorBrightCyan("c") + " \033[4mu");
        writeLog("warning;", "status");
        writeLog("error", "next");
        writeLog("info", "lost in file"); // unopenable file: the line still reaches the history, and is said
    });
    const AString said = "Log lines are not written to " + (dir / "missing" / "x.log").string() +
                         ": No such file or directory";
    EXPECT_EQ(readFile(dir / "perf.log"), "p1\n");
    EXPECT_EQ(readFile(dir / "all.log"), "p2\ng c \033[4mu\nstatusnext\n" + said + "\n");
    EXPECT_EQ(texts(copyLogHistory(2)), (std::vector<AString>{said, "lost in file"}));
}

// A miner left running for months with unreachable pools writes error lines without end: every file
// route stays under the limit, the newest lines in the file and the ones before them in "<file>.1".
TEST_F(Logging, AFileIsMovedAsideBeforeItPassesTheLimit)
{
    logFileLimit = 4096;
    struct Case
    {
        const char* level;
        const char* route; // the level's own route, or "" for the file of every level
        const char* file;
    } cases[] = {{"perf", "perf", "perf.log"}, {"info", "", "all.log"}};
    for (const auto& c : cases) {
        const fs::path path = dir / c.file;
        setLogFile(path.string(), c.route);
        muteLog(c.level, true);
        std::ofstream(path) << std::string(3000, 'o') << "\n"; // left from an earlier run
        uintmax_t largest = 0;
        for (int i = 0; i < 400; ++i) {
            writeLog(c.level, fmt::format("unreachable pool {:04} {}", i, AString(30, 'x')));
            for (const fs::path& p : {path, fs::path(path.string() + ".1")})
                largest = std::max(largest, fs::exists(p) ? fs::file_size(p) : 0);
        }
        EXPECT_LE(largest, 4096u) << c.file << ": the largest size seen, for 400 lines of 53 bytes";
        RecordProperty(std::string("largest ") + c.file, std::to_string(largest));
        // The two files hold the newest lines, in order, without a gap.
        std::istringstream in(readFile(path.string() + ".1") + readFile(path));
        std::vector<std::string> lines;
        for (std::string line; std::getline(in, line);)
            lines.push_back(line);
        ASSERT_GE(lines.size(), 40u) << c.file;
        ASSERT_LE(lines.size(), 400u) << c.file;
        for (size_t k = 0; k < lines.size(); ++k)
            EXPECT_EQ(lines[k].substr(0, 21), fmt::format("unreachable pool {:04}", 400 - lines.size() + k))
                << c.file;
    }
}

// A folder made by hand (or a mount point) at "<file>.1": the file cannot be moved aside, yet it stays under
// the limit, holds the newest line, and the path in the way is named once over many lines.
TEST_F(Logging, ALogFileThatCannotBeMovedAsideStaysUnderTheLimit)
{
    logFileLimit = 4096;
    logHistoryLimit = 1000;
    muteLog("", true);
    const fs::path path = dir / "error.log";
    const std::string aside = path.string() + ".1";
    fs::create_directory(aside);
    setLogFile(path.string(), "error");
    uintmax_t largest = 0;
    for (int i = 0; i < 400; ++i) {
        writeLog("error", fmt::format("unreachable pool {:04} {}", i, AString(30, 'x')));
        largest = std::max(largest, fs::file_size(path));
    }
    EXPECT_LE(largest, 4096u) << "the largest size seen, for 400 lines of 53 bytes";
    RecordProperty("largest", std::to_string(largest));
    const std::string kept = readFile(path);
    EXPECT_NE(kept.find("unreachable pool 0399"), std::string::npos);
    EXPECT_EQ(kept.find("unreachable pool 0000"), std::string::npos);
    const std::vector<AString> lines = texts(copyLogHistory(0));
    const auto naming =
        std::count_if(lines.begin(), lines.end(), [&](const AString& l) { return l.contains(aside); });
    EXPECT_EQ(naming, 1) << "lines naming " << aside;
    EXPECT_EQ(std::count(lines.begin(), lines.end(),
                         AString(path.string() + " cannot be moved to " + aside +
                                 " (Is a directory): it is started again empty")),
              1);
    removeLogFile("error");
}

// A log file whose open fails for any cause (its folder replaced by a plain file, its folder gone) loses its
// lines, and says so once per cause however many lines come; the console and the history still get them.
TEST_F(Logging, ALogFileThatCannotBeOpenedIsSaidOncePerCause)
{
    logHistoryLimit = 1000;
    muteLog("", true);
    std::ofstream(dir / "plain") << "not a folder\n";
    const struct
    {
        fs::path file;
        const char* cause;
    } cases[] = {{dir / "plain" / "error.log", "Not a directory"},
                 {dir / "gone" / "error.log", "No such file or directory"}};
    for (const auto& c : cases) {
        setLogFile(c.file.string(), "error");
        for (int i = 0; i < 50; ++i)
            writeLog("error", fmt::format("{} {}", c.cause, i));
        const std::vector<AString> lines = texts(copyLogHistory(0));
        const AString said = "Log lines are not written to " + c.file.string() + ": " + c.cause;
        EXPECT_EQ(std::count(lines.begin(), lines.end(), said), 1) << said;
        EXPECT_EQ(std::count(lines.begin(), lines.end(), AString(fmt::format("{} 49", c.cause))), 1)
            << c.file;
    }
    removeLogFile("error");
}

// A log shipper that reads the log file as a named pipe, stops and comes back: no line waits for it. Lines go
// into the pipe while it has a reader and room, are lost otherwise, and the pipe without reader is said once.
TEST_F(Logging, ALogFileThatIsANamedPipeIsWrittenWhileItHasAReaderAndNeverWaitedOn)
{
    const auto previousPipe = std::signal(SIGPIPE, SIG_IGN); // a writer let go below may find no reader
    const std::string pipe = (dir / "error.log").string();
    ASSERT_EQ(mkfifo(pipe.c_str(), 0600), 0);
    setLogFile(pipe, "error");
    logHistoryLimit = 60;
    muteLog("", true);
    // Logs the line on a thread of its own: true when it returned within 5 s. Otherwise the pipe is opened
    // and emptied until it has, which lets a waiting open or write go on.
    const auto logsInTime = [&](const char* text) {
        auto done = std::async(std::launch::async, [text] { writeLog("error", text); });
        const bool inTime = done.wait_for(std::chrono::seconds(5)) == std::future_status::ready;
        while (done.wait_for(std::chrono::milliseconds(50)) != std::future_status::ready) {
            const int fd = open(pipe.c_str(), O_RDWR | O_NONBLOCK);
            char buffer[65536];
            while (read(fd, buffer, sizeof buffer) > 0) {
            }
            close(fd);
        }
        return inTime;
    };
    const auto taken = [](int fd) {
        char buffer[65536];
        const ssize_t n = read(fd, buffer, sizeof buffer);
        return n > 0 ? std::string(buffer, size_t(n)) : std::string();
    };

    EXPECT_TRUE(logsInTime("no reader 1"));
    EXPECT_TRUE(logsInTime("no reader 2"));
    const int reader = open(pipe.c_str(), O_RDONLY | O_NONBLOCK);
    ASSERT_GE(reader, 0);
    EXPECT_TRUE(logsInTime("read"));
    EXPECT_EQ(taken(reader), "read\n");
    // A full pipe takes nothing more: that line is lost, the next after the reader took its part is not.
    const int filler = open(pipe.c_str(), O_WRONLY | O_NONBLOCK);
    ASSERT_GE(filler, 0);
    while (write(filler, "x", 1) == 1) {
    }
    close(filler);
    EXPECT_TRUE(logsInTime("full"));
    while (!taken(reader).empty()) {
    }
    EXPECT_TRUE(logsInTime("after"));
    EXPECT_EQ(taken(reader), "after\n");
    close(reader);
    EXPECT_TRUE(logsInTime("gone again"));

    const std::vector<AString> lines = texts(copyLogHistory(0));
    const AString said =
        "Log lines are not written to " + pipe + ": it is a named pipe without reader, not a regular file";
    EXPECT_EQ(std::count(lines.begin(), lines.end(), said), 1);
    for (const char* text : {"no reader 1", "no reader 2", "read", "full", "after", "gone again"})
        EXPECT_EQ(std::count(lines.begin(), lines.end(), AString(text)), 1) << text;
    removeLogFile("error");
    std::signal(SIGPIPE, previousPipe);
}

TEST_F(Logging, MutedLevelsStayOffTheConsoleOnly)
{
    setLogFile((dir / "all.log").string(), "");
    muteLog("perf", true);
    muteLog("perf", true);
    EXPECT_EQ(console([] {
                  writeLog("perf", "hidden");
                  writeLog("Perf", "shown");
              }),
              erase + "shown" + reset + "\n");
    muteLog("", true);
    EXPECT_EQ(console([] { writeLog("error", "quiet"); }), "");
    muteLog("", false);
    muteLog("perf", false);
    EXPECT_EQ(console([] { writeLog("perf", "back"); }), erase + "back" + reset + "\n");
    EXPECT_EQ(readFile(dir / "all.log"), "hidden\nshown\nquiet\nback\n");
}

TEST_F(Logging, HistoryEvictsOldestAndAnswersSince)
{
    // Texts of different lengths, because their checksums (the ids) must differ.
    auto text = [](int i) { return AString(size_t(i) + 1, 'h'); };
    logHistoryLimit = 60;
    console([&] {
        for (int i = 0; i <= 60; ++i)
            writeLog("warning", text(i));
    });
    LogHistory all = copyLogHistory(0);
    ASSERT_EQ(all.entries.size(), 60u);
    EXPECT_EQ(all.entries.front().text, text(60));
    EXPECT_EQ(all.entries.back().text, text(1));
    EXPECT_EQ(all.entries.front().level, "warning");
    EXPECT_EQ(all.entries.front().id, text(60).checksum());

    using V = std::vector<AString>;
    EXPECT_EQ(texts(copyLogHistory(3)), (V{text(60), text(59), text(58)}));
    EXPECT_EQ(texts(logHistorySince(text(57).checksum())), (V{text(60), text(59), text(58)}));
    EXPECT_TRUE(logHistorySince(text(60).checksum()).entries.empty());
    EXPECT_EQ(logHistorySince("").entries.size(), 60u);
    EXPECT_EQ(logHistorySince("nosuchid").entries.size(), 60u);

    // Equal texts share an id; the oldest of them counts.
    console([] {
        for (const char* t : {"dup", "x", "dup"})
            writeLog("info", t);
    });
    EXPECT_EQ(texts(logHistorySince(AString("dup").checksum())), (V{"dup", "x"}));

    logHistoryLimit = 5;
    console([] { writeLog("info", "last"); });
    EXPECT_EQ(copyLogHistory(0).entries.size(), 5u);
}

// A download's progress is a run of status lines: in the history it is one entry, as on the console,
// so the lines before it stay, and a client that polls since an id meets every later line once.
TEST_F(Logging, StatusLinesTakeOnePlaceInTheHistory)
{
    logHistoryLimit = 60;
    using V = std::vector<AString>;
    AString pollId; // what a client polling during the download last got
    console([&] {
        for (int i = 0; i < 57; ++i)
            writeLog("info", fmt::format("line {}", i));
        writeLog("...;", "Downloading 0%");
        pollId = copyLogHistory(1).entries.front().id;
        for (int i = 1; i <= 59; ++i)
            writeLog(";", fmt::format("Downloading {}%", i));
        // The client polls mid-way: nothing new for it, rather than the whole history again.
        EXPECT_EQ(logHistorySince(pollId).entries.size(), 0u);
        writeLog("info", "Download complete");
    });
    const V all = texts(copyLogHistory(0));
    const auto earlier =
        std::count_if(all.begin(), all.end(), [](const AString& t) { return t.startsWith("line "); });
    EXPECT_EQ(earlier, 57) << "earlier lines left after a download of 60 status lines";
    EXPECT_EQ(texts(copyLogHistory(3)), (V{"Download complete", "Downloading 59%", "line 56"}));
    EXPECT_EQ(copyLogHistory(2).entries[1].level, ";");
    EXPECT_EQ(texts(logHistorySince(pollId)), (V{"Download complete"}));
    EXPECT_EQ(texts(logHistorySince(AString("line 56").checksum())),
              (V{"Download complete", "Downloading 59%"}));
    // A status line after another line starts an entry of its own.
    console([] { writeLog("warning;", "next status"); });
    EXPECT_EQ(texts(copyLogHistory(3)), (V{"next status", "Download complete", "Downloading 59%"}));
}

TEST_F(Logging, LongLineIsCutButKeepsItsEnd)
{
    setLogFile((dir / "all.log").string(), "");
    AString text(5000, 'x');
    AString out = console([&] { writeLog("info", text); });
    EXPECT_EQ(out.size(), 4095u);
    EXPECT_TRUE(out.endsWith("xx" + reset + "\n"));
    AString status = console([&] { writeLog("info;", text); });
    EXPECT_EQ(status.size(), 4095u);
    EXPECT_TRUE(status.endsWith("xx" + reset));
    // Without the erase (5 bytes), colour (7) and reset (4) the file gets the cut text and the line end.
    EXPECT_EQ(readFile(dir / "all.log"), AString(4078, 'x') + "\n" + AString(4079, 'x'));
}

TEST_F(Logging, FrontEndsFormatLikePrintf)
{
    logHistoryLimit = 60;
    struct Case
    {
        std::function<void()> write;
        const char* want;
    } cases[] = {
        {[] { logInfo("{}", 1234567.0); }, "1.23457e+06"},
        {[] { logInfo("{} {} {}", 0.3, 100.0, 1e-5); }, "0.3 100 1e-05"},
        {[] { logInfo("{}", 0.1f); }, "0.1"},
        {[] { logInfo("{:.2f}h/s", 3.14159); }, "3.14h/s"},
        {[] { logInfo("{:08x}", 255u); }, "000000ff"},
        {[] { logInfo("{}", AString("{\"id\":1}")); }, "{\"id\":1}"},
        {[] { logWarning("{} of {}", 1, "two"); }, "1 of two"},
        {[] { vlogUtils("info", "{}", -2.5); }, "-2.5"},
        {[] { logPlain("ready {} text {x}"); }, "ready {} text {x}"},
    };
    for (const auto& c : cases) {
        console(c.write);
        EXPECT_EQ(lastLine(), c.want);
    }

    AString long600(600, 'y');
    console([&] { logError("{}", long600); });
    EXPECT_EQ(lastLine(), long600);
    EXPECT_EQ(copyLogHistory(1).entries.front().level, "error");

    AString before = lastLine();
    EXPECT_THROW(vlog("info", fmt::runtime("{} {}"), 1), fmt::format_error);
    EXPECT_EQ(lastLine(), before);
}

TEST_F(Logging, ResultLinesAndSpinner)
{
    EXPECT_EQ(console([] { printPlus("ok {}"); }), erase + "\033[1;32m+" + reset + " ok {}" + reset + "\n");
    EXPECT_EQ(console([] { printMinus("bad"); }), erase + "\033[1;31m-" + reset + " bad" + reset + "\n");

    EXPECT_EQ(console([] { logSpinner(""); }), "");
    AString spin = console([] { logSpinner("waiting"); });
    forgetStatusLine();
    ASSERT_EQ(spin.size(), erase.size() + 2 + 7 + reset.size());
    EXPECT_NE(AString("\\|/*").indexOf(AString(1, spin[erase.size()])), -1);
    EXPECT_TRUE(spin.endsWith(" waiting" + reset));
}

TEST_F(Logging, LinesFromManyThreadsNeverInterleave)
{
    setLogFile((dir / "all.log").string(), "");
    muteLog("", true);
    std::vector<std::thread> threads;
    for (int t = 0; t < 4; ++t)
        threads.emplace_back([t] {
            for (int i = 0; i < 200; ++i)
                logInfo("thread {} line {} {}", t, i, AString(100, char('a' + t)));
        });
    for (auto& th : threads)
        th.join();
    std::istringstream in(readFile(dir / "all.log"));
    std::string line;
    int lines = 0;
    while (std::getline(in, line)) {
        ++lines;
        char c = line[std::string("thread ").size()];
        EXPECT_EQ(line.substr(line.size() - 100), std::string(100, char('a' + (c - '0')))) << line;
    }
    EXPECT_EQ(lines, 800);
}

// A console that takes nothing (a pipe nobody reads, like a terminal stopped with Ctrl-S or a stalled
// link) holds no line back: the files and the history get every line, the console what it can take,
// and once it reads again one line at the gap says how many lines it missed.
TEST_F(Logging, AConsoleThatTakesNothingHoldsNoLineBack)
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
TEST_F(Logging, TheDroppedCountHoldsOnlyLinesTheConsoleWouldHaveShown)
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
TEST_F(Logging, HeldLinesGoOutWithoutANewLine)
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
TEST(LoggingDeathTest, ExitDoesNotWaitOnAConsoleThatFailed)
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
TEST(LoggingDeathTest, ATerminalThatCannotBeOpenedAgainHoldsNoLineBack)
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

// The key reports print their block without time stamps; the lines other threads write meanwhile
// keep theirs.
TEST_F(Logging, TimeStampsGoOffForOneThreadOnly)
{
    logTimestamps = true;
    logHistoryLimit = 60;
    muteLog("", true);
    {
        LogTimestampsOff off;
        logInfo("report");
        std::thread([] { logInfo("other thread"); }).join();
        {
            LogTimestampsOff nested;
        }
        logInfo("report end");
    }
    logInfo("after");
    const LogHistory h = copyLogHistory(4);
    ASSERT_EQ(h.entries.size(), 4u);
    const std::regex stamped("\\[\\d{4}-\\d\\d-\\d\\d \\d\\d:\\d\\d:\\d\\d\\] .*");
    EXPECT_TRUE(std::regex_match(h.entries[0].text, stamped)) << h.entries[0].text;
    EXPECT_EQ(h.entries[1].text, "report end");
    EXPECT_TRUE(std::regex_match(h.entries[2].text, stamped)) << h.entries[2].text;
    EXPECT_TRUE(h.entries[2].text.endsWith(" other thread"));
    EXPECT_EQ(h.entries[3].text, "report");
}

} // namespace
