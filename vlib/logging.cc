#include "vlib/logging.h"

#include <errno.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <syslog.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <utility>
#include <vector>

#include "vlib/afile.h"
#include "vlib/console.h"
#include "vlib/stopwatch.h"

std::atomic<bool> logTimestamps{true};
std::atomic<bool> logQuiet{false};
std::atomic<int> logHistoryLimit{0};
std::atomic<int64_t> logFileLimit{10485760};

namespace {

thread_local bool threadTimestampsOff = false; // a LogTimestampsOff lives on this thread

// The longest formatted line, escape codes and line end included (a 4096-byte buffer with its zero).
constexpr size_t maxLineBytes = 4095;

const char* const levelColours[] = {
    "\033[1;90m", // 0 debug
    "\033[33m",   // 1 warning
    "\033[31m",   // 2 error
    "\033[36m",   // 3 notice
    "\033[1;34m", // 4 info
    "\033[1;32m", // 5 ok
    "\033[35m",   // 6 ...
    "\033[0;37m", // 7 normal
    "\033[1;33m", // 8 (alias only)
};

// What the file and history copies leave out, removed in this order.
const char* const colourCodes[] = {
    "\033[2K\r",  "\033[0m",    "\033[31m",   "\033[32m",   "\033[33m",   "\033[34m",
    "\033[35m",   "\033[36m",   "\033[0;37m", "\033[1;31m", "\033[1;32m", "\033[1;33m",
    "\033[1;34m", "\033[1;35m", "\033[1;36m", "\033[1;37m", "\033[90m",   "\033[1;90m",
};

// A log file: its folder, held open from when the route was set, and its name there. Every open, move and
// size reading acts relative to the folder, so what becomes of the folder's path afterwards changes nothing.
struct LogRoute
{
    Folder folder;      // fd owned; -1 when it could not be opened (then openError says why)
    AString name;
    int openError = 0;

    LogRoute(Folder held, AString file, int error) : folder(std::move(held)), name(std::move(file)), openError(error) {}
    LogRoute(const LogRoute&) = delete;
    LogRoute& operator=(const LogRoute&) = delete;
    ~LogRoute()
    {
        if (folder.fd >= 0)
            close(folder.fd);
    }
    AString shown() const { return folder.path + name; }
};

using Route = std::shared_ptr<const LogRoute>;

// Process-wide state; each list has its own lock, taken briefly inside writeLog in this order:
// aliases, muted levels, files, file room, history. Only writeLog takes lineMutex.
struct LogState
{
    std::mutex lineMutex; // held for the whole of one line
    AString lastConsoleLine;

    std::mutex aliasMutex;
    std::map<AString, int> aliases;

    std::mutex mutedMutex;
    std::vector<AString> muted;

    std::mutex fileMutex;
    std::map<AString, Route> files;
    Route defaultFile;

    std::mutex roomMutex;                // held for the whole of one file write
    std::map<AString, int64_t> fileRoom; // per path: bytes to write before its size is read again

    LogHistory history;

    std::mutex spinnerMutex;
    int spinnerPos = 0;
    Stopwatch spinnerWatch;
};

// Built on first use, so a line logged during another unit's start-up finds it ready.
LogState& state()
{
    static LogState s;
    return s;
}

bool isMuted(LogState& s, const AString& level)
{
    std::lock_guard lock(s.mutedMutex);
    return std::find(s.muted.begin(), s.muted.end(), level) != s.muted.end();
}

Route fileOf(LogState& s, const AString& level)
{
    std::lock_guard lock(s.fileMutex);
    if (!level.empty()) {
        auto it = s.files.find(level);
        if (it != s.files.end())
            return it->second;
    }
    return s.defaultFile;
}

// Erase-line, carriage return, [local date and time], colour, blank, text, reset, terminator;
// without time stamps the bracket and the blank are left out. A text too long for the line
// is cut so the reset and the terminator still close it.
AString formatLine(const char* colour, const AString& text, const char* terminator)
{
    AString line("\033[2K\r");
    if (logTimestamps && !threadTimestampsOff) {
        time_t now = time(nullptr);
        tm t{};
        localtime_r(&now, &t);
        fmt::format_to(std::back_inserter(line), "[{}-{:02}-{:02} {:02}:{:02}:{:02}]{} ", t.tm_year + 1900,
                       t.tm_mon + 1, t.tm_mday, t.tm_hour, t.tm_min, t.tm_sec, colour);
    } else {
        line += colour;
    }
    size_t tail = 4 + std::char_traits<char>::length(terminator);
    size_t room = maxLineBytes - std::min(maxLineBytes, line.size() + tail);
    line.append(text, 0, std::min(room, text.size()));
    line += "\033[0m";
    line += terminator;
    return line;
}

AString withoutColours(AString line)
{
    for (const char* code : colourCodes)
        if (line.find(code) != AString::npos)
            line.replaceAll(code, "");
    return line;
}

// Moves the route's file, which holds used bytes, to "<name>.1" in its folder, replacing an older one. One
// that something there keeps from moving (a folder, a mount point) starts again empty, and warnings gets
// what is in the way the first time for its cause. Returns the bytes the file holds then.
int64_t moveAside(const LogRoute& route, int64_t used, std::vector<AString>& warnings)
{
    const AString path = route.shown();
    const AString aside = path + ".1";
    const AString asideName = route.name + ".1";
    if (renameat(route.folder.fd, route.name.c_str(), route.folder.fd, asideName.c_str()) == 0) {
        forgetRefusals(aside); // what stood in the way is said again should it come back
        return 0;
    }
    const AString cause = std::strerror(errno);
    const NoWaitOpen emptied = openFileNoWait(route.folder, route.name, O_WRONLY | O_TRUNC);
    if (emptied.fd >= 0) {
        close(emptied.fd);
        used = 0;
    }
    if (firstRefusal(aside, cause))
        warnings.push_back(fmt::format("{} cannot be moved to {} ({}): {}", path, aside, cause,
                                       used == 0 ? "it is started again empty" : "it grows past its limit"));
    return used;
}

// The bytes a file may take before its size is read again: a step, or what is left below the limit
// when that is less. A file the next line would take past the limit is first moved aside.
int64_t roomIn(const LogRoute& route, int64_t next, int64_t limit, int64_t step, std::vector<AString>& warnings)
{
    struct stat st = {};
    // Only a regular file is moved or emptied: the append refuses anything else at the name.
    int64_t used = ::fstatat(route.folder.fd, route.name.c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0 &&
                           S_ISREG(st.st_mode)
                       ? int64_t(st.st_size)
                       : 0;
    if (used > 0 && used + next > limit)
        used = moveAside(route, used, warnings);
    // A file that can be neither moved nor emptied is looked at again after a step, not at every line.
    return used + next > limit ? step : std::min(step, limit - used);
}

// Whether the route's folder was removed since it was opened: a folder made again at its path is
// someone else's, never taken for it.
bool folderRemoved(const LogRoute& route)
{
    struct stat st = {};
    return route.folder.fd >= 0 && ::fstat(route.folder.fd, &st) == 0 && st.st_nlink == 0;
}

// What to say about a log file that did not open, the first time for its cause (what stands at the
// name, its folder removed, or the open's error); empty otherwise.
AString refusalOf(const LogRoute& route, const NoWaitOpen& file)
{
    const AString path = route.shown();
    if (!file.found.empty())
        return file.firstTime ? fmt::format("Log lines are not written to {}: it is {}, not a regular file",
                                            path, file.found)
                              : AString();
    if (folderRemoved(route))
        return firstRefusal(route.folder.path, "removed")
                   ? fmt::format("Log folder {} was removed: no log file is written there", route.folder.path)
                   : AString();
    const AString cause = std::strerror(route.folder.fd < 0 ? route.openError : file.error);
    return firstRefusal(path, cause) ? fmt::format("Log lines are not written to {}: {}", path, cause)
                                     : AString();
}

// Appends line to the route's file, opened relative to its held folder and never following a link. Its
// open never waits, under the line lock: a named pipe there is written while it has a reader, never waited
// on (what it does not take at once is lost), and anything else but a regular file is left alone. Adds to
// warnings what to say, the first time for its cause: a file that does not open (what stands there, its
// folder removed, or why not), one that cannot be moved aside.
void appendToFile(LogState& s, const LogRoute& route, const AString& line, std::vector<AString>& warnings)
{
    std::lock_guard lock(s.roomMutex);
    const int64_t limit = std::max<int64_t>(logFileLimit, 1);
    const int64_t step = std::max<int64_t>(limit / 16, 1);
    const int64_t size = int64_t(line.size());
    int64_t& room = s.fileRoom[route.shown()]; // 0 for a new path: its size is read before its first line
    if (size > room || room > step)            // more room than a step: the limit was lowered
        room = roomIn(route, size, limit, step, warnings);
    room -= size;
    // Opened and closed for every line, so a rotated or deleted file is picked up at once.
    const NoWaitOpen file =
        openFileNoWait(route.folder, route.name, O_WRONLY | O_CREAT | O_APPEND, 0666, PipeWithReader);
    if (file.fd < 0) {
        if (AString refusal = refusalOf(route, file); !refusal.empty())
            warnings.push_back(std::move(refusal));
        return;
    }
    for (size_t done = 0; done < line.size();) {
        const ssize_t n = write(file.fd, line.data() + done, line.size() - done);
        if (n < 0 && errno == EINTR)
            continue;
        if (n <= 0)
            break;
        done += size_t(n);
    }
    close(file.fd);
}

// The syslog priority of a level, which the journal files a console line under: error 3, warning 4,
// debug 7, every other level (info, news, results, status lines) 6.
int priorityOf(const AString& level)
{
    switch (logLevelOf(level)) {
    case 2:
        return LOG_ERR;
    case 1:
        return LOG_WARNING;
    case 0:
        return LOG_DEBUG;
    default:
        return LOG_INFO;
    }
}

void writeConsole(LogState& s, const AString& level, const AString& line)
{
    AString out = line;
    bool pendingStatus = !s.lastConsoleLine.empty() && s.lastConsoleLine.back() != '\n';
    if (pendingStatus && line.back() == '\n' && level != "<")
        out += s.lastConsoleLine;
    s.lastConsoleLine = line;
    writeConsoleText(out, priorityOf(level));
}

} // namespace

LogTimestampsOff::LogTimestampsOff() : saved(std::exchange(threadTimestampsOff, true)) {}

LogTimestampsOff::~LogTimestampsOff()
{
    threadTimestampsOff = saved;
}

int logLevelOf(const AString& level)
{
    if (level.empty())
        return 9;
    AString name = level.toLower();
    if (name.back() == ';')
        name.pop_back();
    static const struct
    {
        const char* name;
        int number;
    } known[] = {{"debug", 0}, {"warning", 1}, {"error", 2}, {"notice", 3},
                 {"ok", 5},    {"info", 4},    {"...", 6},   {"normal", 7}};
    for (const auto& k : known)
        if (name == k.name)
            return k.number;
    LogState& s = state();
    std::lock_guard lock(s.aliasMutex);
    auto it = s.aliases.find(name);
    return it == s.aliases.end() ? 9 : it->second;
}

AString formatLogLine(const AString& level, const AString& text)
{
    const int number = logLevelOf(level);
    const char* colour = (number >= 0 && number <= 8) ? levelColours[number] : "";
    return formatLine(colour, text, isStatusLevel(level) ? "" : "\n");
}

namespace {

// writeLog's work under the line lock; returns the warnings about the log file, if any.
std::vector<AString> writeLine(LogState& s, const AString& level, const AString& text)
{
    std::lock_guard lock(s.lineMutex);
    AString line = formatLogLine(level, text);

    if (!logQuiet && !isMuted(s, level))
        writeConsole(s, level, line);

    const Route route = fileOf(s, level);
    int limit = logHistoryLimit;
    if (!route && limit <= 0)
        return {};
    AString clean = withoutColours(std::move(line));
    std::vector<AString> warnings;
    if (route)
        appendToFile(s, *route, clean, warnings);
    if (limit > 0) {
        while (!clean.empty() && clean.back() == '\n')
            clean.pop_back();
        AString id = clean.checksum();
        s.history.append(LogEntry{level, std::move(clean), std::move(id)}, size_t(limit));
    }
    return warnings;
}

} // namespace

void writeLog(const AString& level, const AString& text)
{
    // Said after the line, outside its lock; said once, so it cannot come round again.
    for (const AString& warning : writeLine(state(), level, text))
        writeLog("warning", warning);
}

void setLogLevelAlias(const AString& name, int number)
{
    LogState& s = state();
    std::lock_guard lock(s.aliasMutex);
    s.aliases[name] = number;
}

namespace {

void setRoute(Route route, const AString& level)
{
    LogState& s = state();
    std::lock_guard lock(s.fileMutex);
    if (level.empty())
        s.defaultFile = std::move(route);
    else
        s.files[level] = std::move(route);
}

} // namespace

void setLogFile(const AString& path, const AString& level)
{
    if (path.empty())
        return setRoute(nullptr, level);
    Folder folder = openFolderOf(path);
    const int error = errno;
    setRoute(std::make_shared<const LogRoute>(std::move(folder), fileNameOf(path), error), level);
}

void setLogFile(const Folder& folder, const AString& name, const AString& level)
{
    const int fd = folder.fd < 0 ? -1 : fcntl(folder.fd, F_DUPFD_CLOEXEC, 0);
    const int error = folder.fd < 0 ? ENOENT : errno;
    setRoute(std::make_shared<const LogRoute>(Folder{fd, folder.path}, name, error), level);
}

void removeLogFile(const AString& level)
{
    LogState& s = state();
    std::lock_guard lock(s.fileMutex);
    s.files.erase(level);
}

void muteLog(const AString& level, bool on)
{
    if (level.empty())
        logQuiet = on;
    LogState& s = state();
    std::lock_guard lock(s.mutedMutex);
    auto it = std::find(s.muted.begin(), s.muted.end(), level);
    if (on && it == s.muted.end())
        s.muted.push_back(level);
    else if (!on && it != s.muted.end())
        s.muted.erase(it);
}

LogHistory copyLogHistory(size_t n)
{
    return state().history.newest(n);
}

LogHistory logHistorySince(const AString& id)
{
    return state().history.since(id);
}

void logSpinner(const AString& text)
{
    if (text.empty())
        return;
    static const char frames[] = {'\\', '|', '/', '*'};
    LogState& s = state();
    char frame;
    {
        std::lock_guard lock(s.spinnerMutex);
        if (s.spinnerWatch.elapsedMs() > 100) {
            s.spinnerWatch.restart();
            s.spinnerPos = (s.spinnerPos + 1) % 4;
        }
        frame = frames[s.spinnerPos];
    }
    vlog(";", "{} {}", frame, text);
}

void printPlus(const AString& text)
{
    writeLog("<", colorBrightGreen("+") + " " + text);
}

void printMinus(const AString& text)
{
    writeLog("<", colorBrightRed("-") + " " + text);
}

void vlogv(const AString& level, fmt::string_view format, fmt::format_args args)
{
    fmt::basic_memory_buffer<char, 500> buffer;
    fmt::vformat_to(fmt::appender(buffer), format, args);
    writeLog(level, AString(buffer.data(), buffer.size()));
}

void logPlain(const AString& text)
{
    vlog("", "{}", text);
}
