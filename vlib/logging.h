// Logging: writeLog, the one sink of every line (console, per-level files, in-memory history), its
// switches, and the "{}"-format front ends (vlog, logDebug, logInfo, logWarning, logError).
#pragma once

#include <fmt/format.h>

#include <atomic>
#include <cstdint>
#include <type_traits>

#include "vlib/astring.h"
#include "vlib/color.h"
#include "vlib/loghistory.h"

struct Folder;

// A level is a text: "debug" 0, "warning" 1, "error" 2, "notice" 3, "info" 4, "ok" 5, "..." 6,
// "normal" 7, or an alias registered with setLogLevelAlias; its number picks the console colour
// (8 is reachable through an alias only, 9 is uncoloured). A level ending in ";" writes a status
// line without line end, which the next console line overwrites; the level "<" marks command-line
// result lines, which never re-print a pending status line.

// Lines begin with the local date and time; on at start. A LogTimestampsOff overrides it for its thread.
extern std::atomic<bool> logTimestamps;
extern std::atomic<bool> logQuiet;       // no console output at all; off at start
extern std::atomic<int> logHistoryLimit; // lines kept in the history; 0 (at start) keeps none
// The size in bytes a log file may reach (10 MiB at start): a line that would take it past first moves
// the file to "<path>.1", replacing an older one; a file that something at "<path>.1" keeps from moving
// starts again empty. The size is read at a file's first line and then once a sixteenth of the limit
// has been written (or the rest below it), never per line; so a route takes at most twice the limit on
// disk, lines that other processes add to the same file aside.
extern std::atomic<int64_t> logFileLimit;

// While one lives, the lines its thread writes carry no time stamp, whatever logTimestamps says;
// the lines of every other thread keep theirs. For a report printed as one block (the key 's').
struct LogTimestampsOff
{
    LogTimestampsOff();
    ~LogTimestampsOff();
    LogTimestampsOff(const LogTimestampsOff&) = delete;
    LogTimestampsOff& operator=(const LogTimestampsOff&) = delete;

private:
    bool saved;
};

// Writes one ready line (no formatting here) to the console unless quiet or muted, to the level's
// log file without colour codes, and to the history. A line is cut to 4095 bytes, keeping its colour
// reset and line end. A log file that does not open, or cannot be moved aside, is said in a warning line
// after it, once per path and cause. Throws std::system_error when a lock cannot be taken.
void writeLog(const AString& level, const AString& text);
// The line writeLog makes of a text at the level for the console: erase-line, carriage return, time stamp
// when on, the level's colour, the text (cut to fit 4095 bytes), reset, and a line end unless a status line.
AString formatLogLine(const AString& level, const AString& text);

// The level number of a level text: case-insensitive, one trailing ";" ignored; 9 when unknown or empty.
int logLevelOf(const AString& level);
// Registers (or renumbers) an alias; name must be lower case, since lookups lower-case the level.
void setLogLevelAlias(const AString& name, int number);
// Routes the exact level text to a file (appended to, one line per message, kept under logFileLimit);
// the empty level sets the file of every level without a route of its own; an empty path means no file.
// The file's folder is opened here, once, and held: each line opens the file relative to it, without
// following a link, and moves it aside there. A folder removed afterwards gets no line, said once ("Log
// folder ... was removed: no log file is written there"), whatever is made at its path again.
void setLogFile(const AString& path, const AString& level);
// The same for the file name (one word) in an open folder, which the route holds a descriptor of its own of.
void setLogFile(const Folder& folder, const AString& name, const AString& level);
// Drops the route of the exact level text; unknown or empty levels change nothing.
void removeLogFile(const AString& level);
// Keeps the exact level text off the console (on) or lets it back (off); the empty level also
// switches logQuiet. Files and the history still get muted lines.
void muteLog(const AString& level, bool on);

// The n newest history entries, newest first; n == 0 gives all.
LogHistory copyLogHistory(size_t n);
// The history entries newer than the one with this id, newest first; all for an empty or unknown id.
LogHistory logHistorySince(const AString& id);

// A status line with a spinner that turns at most every 100 ms; an empty text does nothing.
void logSpinner(const AString& text);
// Command-line result lines: a green "+" or red "-", a blank, the text (braces need no doubling).
void printPlus(const AString& text);
void printMinus(const AString& text);

// Formats into a 500-byte in-place buffer, then writes the result with writeLog. Throws
// fmt::format_error when the format and arguments do not fit; nothing is written then.
void vlogv(const AString& level, fmt::string_view format, fmt::format_args args);

namespace logdetail {

// A floating-point argument: under a bare "{}" it prints as printf's "%g" (six significant digits),
// any explicit spec ("{:.2f}") goes to fmt unchanged.
template <typename F> struct Float
{
    F value;
};

template <typename T> decltype(auto) arg(const T& value)
{
    if constexpr (std::is_floating_point_v<T>)
        return Float<T>{value};
    else
        return (value);
}

template <typename... T> void pass(const AString& level, fmt::string_view format, const T&... args)
{
    vlogv(level, format, fmt::make_format_args(args...));
}

} // namespace logdetail

template <typename F> struct fmt::formatter<logdetail::Float<F>> : fmt::formatter<F>
{
    bool bare = false;

    constexpr auto parse(fmt::format_parse_context& ctx)
    {
        bare = ctx.begin() == ctx.end() || *ctx.begin() == '}';
        return fmt::formatter<F>::parse(ctx);
    }

    template <typename Context> auto format(logdetail::Float<F> f, Context& ctx) const
    {
        if (bare)
            return fmt::format_to(ctx.out(), "{:g}", f.value);
        return fmt::formatter<F>::format(f.value, ctx);
    }
};

// Formats the arguments with a format checked at compile time and writes the line at the level.
// A text from outside (a pool, a board, a file) travels only as an argument; fmt::runtime(format)
// is for formats built at run time and throws fmt::format_error when they do not fit.
template <typename... Args>
void vlog(const AString& level, fmt::format_string<Args...> format, Args&&... args)
{
    logdetail::pass(level, fmt::string_view(format), logdetail::arg(args)...);
}

// The same as vlog; the device, firmware, update and data folder code write through it.
template <typename... Args>
void vlogUtils(const AString& level, fmt::format_string<Args...> format, Args&&... args)
{
    logdetail::pass(level, fmt::string_view(format), logdetail::arg(args)...);
}

template <typename... Args> void logDebug(fmt::format_string<Args...> format, Args&&... args)
{
    logdetail::pass("debug", fmt::string_view(format), logdetail::arg(args)...);
}

template <typename... Args> void logInfo(fmt::format_string<Args...> format, Args&&... args)
{
    logdetail::pass("info", fmt::string_view(format), logdetail::arg(args)...);
}

template <typename... Args> void logWarning(fmt::format_string<Args...> format, Args&&... args)
{
    logdetail::pass("warning", fmt::string_view(format), logdetail::arg(args)...);
}

template <typename... Args> void logError(fmt::format_string<Args...> format, Args&&... args)
{
    logdetail::pass("error", fmt::string_view(format), logdetail::arg(args)...);
}

// A plain line (the empty level: no level colour) with the text written as it is: braces in it are
// text, never a format, so a ready text from anywhere is safe.
void logPlain(const AString& text);
