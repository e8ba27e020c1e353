#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <filesystem>
#include <fstream>
#include <functional>
#include <future>
#include <regex>
#include <sstream>
#include <thread>

#include "tests/vlib/logtestutil.h"
#include "vlib/logging.h"

namespace {

using Logging = LogTest;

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

// The log folder is removed while lines are written (a tmp cleaner), and a folder, then a link to another
// folder, is made at its path again (by another user, say): no line reaches either, and the console is told
// once that the folder was removed. A folder renamed away keeps getting the lines: it is the one held.
TEST_F(Logging, ALogFolderRemovedIsNotFoundAgainByItsPath)
{
    logHistoryLimit = 1000;
    muteLog("", true);
    const fs::path logs = dir / "logs";
    const fs::path elsewhere = dir / "elsewhere";
    fs::create_directories(logs);
    fs::create_directories(elsewhere);
    setLogFile((logs / "error.log").string(), "error");
    writeLog("error", "before");
    ASSERT_EQ(readFile(logs / "error.log"), "before\n");
    fs::remove_all(logs);
    fs::create_directory(logs);
    writeLog("error", "after 1");
    EXPECT_TRUE(fs::is_empty(logs));
    fs::remove_all(logs);
    fs::create_directory_symlink(elsewhere, logs);
    writeLog("error", "after 2");
    EXPECT_TRUE(fs::is_empty(elsewhere));
    const std::vector<AString> lines = texts(copyLogHistory(0));
    const AString said = "Log folder " + logs.string() + "/ was removed: no log file is written there";
    EXPECT_EQ(std::count(lines.begin(), lines.end(), said), 1) << said;

    const fs::path moved = dir / "moved";
    fs::create_directories(dir / "kept");
    setLogFile((dir / "kept" / "error.log").string(), "error");
    fs::rename(dir / "kept", moved);
    fs::create_directory_symlink(elsewhere, dir / "kept");
    writeLog("error", "moved");
    EXPECT_EQ(readFile(moved / "error.log"), "moved\n");
    EXPECT_TRUE(fs::is_empty(elsewhere));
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
