// console: the process's console output (standard output, or standard error with logToStderr), which
// the log's lines and the banner reach through writeConsoleText.
//
// What it promises:
// - It never waits on the caller's thread: what a stopped terminal, a stalled link or an unread pipe does
//   not take at once is held, consoleBacklogBytes at most, and goes out in order, as far as the console
//   takes it, with the next text, at sendHeldConsoleText and at exit (consoleExitWaitMs at most). A
//   terminal or pipe the process may not open again (another user's) is written by the console's own
//   writer thread, which alone waits on it (a poll where its description is non-blocking, never a retry
//   at once). One wait remains: on what other code left in the stream's stdio buffer (flushed first).
// - A pipe whose reader left (a named pipe's collector that restarts) is written again once a reader is
//   back; meanwhile its text is held as for a console that takes nothing.
// - A text that does not fit what is held is dropped whole and counted; the next text that fits comes
//   after a line that says how many lines were dropped (those the console would have shown: a status
//   line thinned out counts for nothing).
// - While a terminal with tostop has the process in the background, its text is held as for a console
//   that takes nothing.
// - Escape sequences (colours, the line erase) reach a terminal only; elsewhere they are left out, and
//   status lines are thinned out (at most one every redirectedStatusIntervalMs, the newest before the
//   next other line).
// - A signal handler may call writeConsoleLastLine only, which never builds the console's state:
//   prepareConsole builds it at start-up, before the handlers are installed.
// One owner holds the console's state, its lock and its writer thread: the functions below.
#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>

#include "vlib/astring.h"

// Console lines go to standard error, for a command whose standard output carries data; off at start.
extern std::atomic<bool> logToStderr;

// A console that is no terminal gets a status line at most this often, as a line of its own.
constexpr int64_t redirectedStatusIntervalMs = 5000;

// What the console did not take yet is held up to this size; a line that does not fit is dropped.
constexpr size_t consoleBacklogBytes = 16 * 1024;
// At exit, the held text waits at most this long for a console that takes nothing; a console whose
// write failed for good (a full disk, /dev/full) is not waited for.
constexpr int64_t consoleExitWaitMs = 2000;

// Writes text to the console without waiting on it (see above). When the console is the journal's
// stream (JOURNAL_STREAM names its device and inode), each line it begins carries priority as
// sd-daemon(3)'s "<N>" prefix (syslog's numbers: 3 error, 4 warning, 6 info, 7 debug), which the
// journal takes off; anywhere else the text goes as it is.
void writeConsoleText(const AString& text, int priority = 6);
// Sends what the console holds, and then the line that counts the dropped lines, as far as the console
// takes them now, without waiting; cheap when nothing is held. For a periodic caller, so that they come
// out once the console takes output again even when no line is logged.
void sendHeldConsoleText();
// The error of the first write to the console that failed for good (a full disk, /dev/full), a reader
// that closed its pipe aside; 0 while none did. A command whose reply is printed on the console asks it.
int consoleWriteError();
// Builds the console's state, which allocates: at start-up, before a handler that may call
// writeConsoleLastLine is installed (the other functions build it at their first call).
void prepareConsole();
// For a signal or terminate handler that ends the process next: sends what the console holds, then
// line (size bytes, a line end included) on a line of its own, as far as the console takes them now;
// on a console only its writer thread may write, the line goes after the held text and is waited for
// half a second at most. Allocates nothing (it never builds the console's state: before that, the line
// goes alone) and waits at most 0.1 s for a thread that holds the console.
void writeConsoleLastLine(const char* line, size_t size);
