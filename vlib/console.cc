#include "vlib/console.h"

#include <errno.h>
#include <fcntl.h>
#include <limits.h>
#include <poll.h>
#include <pthread.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <syslog.h>
#include <termios.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <charconv>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <utility>

#include "vlib/logging.h"
#include "vlib/stopwatch.h"
#include "vlib/thread/sigpipe.h"

std::atomic<bool> logToStderr{false};

namespace {

// The text without escape sequences (colours, underline, the line erase).
AString withoutEscapes(const AString& text)
{
    AString out;
    out.reserve(text.size());
    for (size_t i = 0; i < text.size(); ++i) {
        if (text[i] != '\033') {
            out += text[i];
        } else if (i + 1 < text.size() && text[i + 1] == '[') {
            // Parameter and intermediate bytes, up to the final byte (0x40-0x7e).
            i += 2;
            while (i < text.size() && static_cast<unsigned char>(text[i]) >= 0x20 &&
                   static_cast<unsigned char>(text[i]) < 0x40)
                ++i;
        }
    }
    return out;
}

// The text with "<priority>" before each line that begins in it; atLineStart: its first byte begins one.
AString withPriority(const AString& text, int priority, bool atLineStart)
{
    const char prefix[] = {'<', char('0' + priority % 10), '>'}; // syslog's priorities are 0-7
    AString out;
    out.reserve(text.size() + 4 * sizeof prefix);
    for (char ch : text) {
        if (atLineStart)
            out.append(prefix, sizeof prefix);
        out += ch;
        atLineStart = ch == '\n';
    }
    return out;
}

// Whether fd is the journal's stream: JOURNAL_STREAM holds its "DEVICE:INODE", which the service manager
// sets for the standard output and error it connects to the journal; a child that inherits the variable
// but writes elsewhere (a pipe, a file) is told by the numbers.
bool isJournalStream(int fd)
{
    const char* stream = std::getenv("JOURNAL_STREAM");
    struct stat st;
    unsigned long long device = 0, inode = 0;
    char after = 0;
    return stream && std::sscanf(stream, "%llu:%llu%c", &device, &inode, &after) == 2 && fstat(fd, &st) == 0 &&
           device == st.st_dev && inode == st.st_ino;
}

// What a console that is no terminal (a file, a pipe, the service manager's journal) has been given.
struct RedirectedConsole
{
    bool atLineStart = true;             // the last byte written was a line feed
    AString held;                        // the newest status line not written yet
    int heldPriority = 6;                // the priority it came with
    AString lastStatus;                  // the last status line written
    std::optional<int64_t> lastStatusMs; // when it was written, on the monotonic clock
};

// The text a console that is no terminal gets instead of terminal control. It cannot overwrite a
// line, so every status line would stay as a line of its own (one per received piece of a download):
// there a status line is a line of its own at most every redirectedStatusIntervalMs, the newest one
// held back goes out before the next other line (a progress always shows where it ended), and the
// re-print of the last one below a new line is left out. A line erase ends a line left unfinished by
// text written without one. For the journal (journal), each line begins with the priority of what it
// says: the text's, and a held status line its own.
AString redirectedText(RedirectedConsole& c, const AString& text, int priority, bool journal, int64_t nowMs)
{
    static const AString erase = "\033[2K\r";
    AString out;
    const auto put = [&](const AString& piece, int piecePriority) {
        out += journal ? withPriority(piece, piecePriority, c.atLineStart) : piece;
        c.atLineStart = piece.back() == '\n';
    };
    bool afterLine = false; // a line went out in this text: a status line after it is a re-print
    for (size_t pos = 0; pos < text.size();) {
        const bool erases = text.compare(pos, erase.size(), erase) == 0;
        const size_t begin = erases ? pos + erase.size() : pos;
        const size_t end = std::min(text.find(erase, begin), text.size());
        const AString plain = withoutEscapes(text.substr(begin, end - begin));
        pos = end;
        if (erases && !c.atLineStart)
            put("\n", priority);
        if (plain.empty())
            continue;
        if (erases && plain.back() != '\n') {
            if (afterLine && plain == c.lastStatus) {
                c.held.clear();
            } else if (c.lastStatusMs && nowMs - *c.lastStatusMs < redirectedStatusIntervalMs) {
                c.held = plain;
                c.heldPriority = priority;
            } else {
                put(plain + '\n', priority);
                c.lastStatus = plain;
                c.lastStatusMs = nowMs;
                c.held.clear();
            }
            continue;
        }
        if (!c.held.empty()) {
            put(c.held + '\n', c.heldPriority);
            c.lastStatus = std::exchange(c.held, AString());
            c.lastStatusMs = nowMs;
        }
        put(plain, priority);
        afterLine = true;
    }
    return out;
}

// What one write to the console did: the bytes that went, whether it failed (an error other than "would
// block": a full disk, /dev/full, a pipe without reader), so that nothing waits on it (a later text tries
// again: a pipe's reader may come back), and
// whether the terminal or pipe could not be opened again (another user's), so that no write here may
// go without waiting.
struct Written
{
    size_t bytes = 0;
    bool failed = false;
    bool unopenable = false;
};

// The error of the first write that failed for good, a reader that left its pipe aside; 0 while none did.
std::atomic<int> lostError{0};

// Keeps the first error only; a signal handler may call it.
void noteLoss(int error)
{
    int none = 0;
    lostError.compare_exchange_strong(none, error);
}

// True while this process is in the background of the terminal fd and the terminal has tostop set: a
// write would stop the whole process (SIGTTOU), so the console holds its text until the job is brought
// to the foreground. A terminal that is not this process's own has no foreground for it.
bool heldByTostop(int fd)
{
    const pid_t foreground = tcgetpgrp(fd);
    termios mode{};
    return foreground > 0 && foreground != getpgrp() && tcgetattr(fd, &mode) == 0 && (mode.c_lflag & TOSTOP);
}

// Writes as much of data as the descriptor takes at once, never waiting, and without touching the
// descriptor's flags: O_NONBLOCK would belong to the shell and every process sharing the terminal or
// pipe. A terminal or pipe is written through a description of its own opened non-blocking (for this
// write only, so nothing keeps the terminal open), a socket with MSG_DONTWAIT; a file or /dev/null
// never holds a write. Allocates nothing, so a signal handler may call it.
Written writeNow(int fd, const char* data, size_t size)
{
    struct stat st = {};
    if (size == 0)
        return {};
    if (fstat(fd, &st) != 0)
        return {0, true};
    const bool terminal = S_ISCHR(st.st_mode) && isatty(fd);
    if (terminal && heldByTostop(fd))
        return {};
    errno = 0;
    ssize_t n = -1;
    if (S_ISSOCK(st.st_mode)) {
        n = send(fd, data, size, MSG_DONTWAIT | MSG_NOSIGNAL);
    } else if (S_ISFIFO(st.st_mode) || terminal) {
        char path[32] = "/proc/self/fd/";
        *std::to_chars(path + 14, path + sizeof path - 1, fd).ptr = '\0';
        const int own = open(path, O_WRONLY | O_NONBLOCK | O_NOCTTY | O_CLOEXEC);
        // Out of descriptors is for now: the text waits, as for a console that takes nothing. So does a
        // pipe without reader (a log collector that restarts), as after a broken pipe, until one is back.
        // Any other refusal (another user's terminal, no /proc) stays, and only a writer of the console's
        // own may write there.
        if (own < 0 && errno == ENXIO)
            return {0, true};
        if (own < 0)
            return {0, false, errno != EMFILE && errno != ENFILE};
        n = write(own, data, size);
        const int error = errno;
        close(own);
        errno = error;
    } else {
        n = write(fd, data, size);
    }
    if (n >= 0)
        return {size_t(n), false};
    const bool failed = errno != 0 && errno != EAGAIN && errno != EWOULDBLOCK && errno != EINTR;
    if (failed && errno != EPIPE)
        noteLoss(errno);
    return {0, failed};
}

// The console's side of the output: what it has been given and what it did not take yet.
struct ConsoleOut
{
    // The banner and the log lines come from different threads. Held only briefly, never across a
    // write to the console that may wait (the flush of what other code left in the stdio buffer
    // aside), and with SIGINT and SIGTERM held back, so that their handler, which writes its line
    // here, never runs on the thread that holds it.
    std::mutex mutex;
    RedirectedConsole redirected;
    AString backlog;    // given but not written yet, in order; a text is held whole or not at all
    size_t dropped = 0; // texts left out since the backlog filled up
    std::atomic<bool> lineOpen{false}; // the last text given ends without a line end

    // A terminal or pipe this process may not open again (another user's, run with runuser) is written
    // with writes that wait: only the console's own writer makes them, and without the lock. Started
    // at the first such write, stopped and joined at exit.
    bool writerStarted = false;
    bool writerStop = false;
    bool writerFailed = false; // its write failed for good
    bool writerDone = false;   // it left its loop and may be joined
    std::thread writer;
    std::condition_variable changed; // text to write, the writer's stop, or a write done
};

void drainConsoleAtExit();

// The console's state once built, for a signal handler, which may not build it: building allocates.
std::atomic<ConsoleOut*> builtConsole{nullptr};

// Built at its first use (prepareConsole at start-up), never destroyed, so a line logged while the
// process ends still finds it.
ConsoleOut& consoleOut()
{
    static ConsoleOut* c = [] {
        std::atexit(drainConsoleAtExit);
        auto* made = new ConsoleOut;
        // Room for a full backlog, its longest text and a signal handler's line, which may not allocate.
        made->backlog.reserve(consoleBacklogBytes + 3 * 4096);
        builtConsole = made;
        return made;
    }();
    return *c;
}

int consoleFd()
{
    return fileno(logToStderr ? stderr : stdout);
}

// The text as this console gets it: unchanged on a terminal, without terminal control elsewhere, and
// on the journal's stream each line with its priority (sd-daemon(3)'s "<N>", which the journal takes off).
AString consoleForm(ConsoleOut& c, int fd, const AString& text, int priority)
{
    return isatty(fd) ? text : redirectedText(c.redirected, text, priority, isJournalStream(fd), monotonicMs());
}



// Holds back, while it lives, SIGINT and SIGTERM (their handler writes its line through the console and
// could not take it on a thread that holds it) and SIGTTOU (a job moved to the background between the
// tostop check and the write has that write go through instead of being stopped whole).
struct ConsoleSignalsHeld : SignalsHeld
{
    ConsoleSignalsHeld() : SignalsHeld{SIGINT, SIGTERM, SIGTTOU} {}
};

// The signal that cuts the writer's waiting write short at its stop; its handler does nothing.
int writerWakeSignal()
{
    return SIGRTMIN;
}

// The writer's loop: the held text goes out with writes that wait (on a non-blocking description, a
// poll waits instead), the lock released meanwhile, and not while a terminal with tostop has this
// process in the background; until its stop.
void runWriter(ConsoleOut& c)
{
    sigset_t others;
    sigfillset(&others);
    sigdelset(&others, writerWakeSignal());
    pthread_sigmask(SIG_SETMASK, &others, nullptr); // no handler, no job stop lands on this thread
    std::unique_lock lock(c.mutex);
    while (!c.writerStop) {
        const int fd = consoleFd();
        if (c.backlog.empty() || c.writerFailed || heldByTostop(fd)) {
            c.changed.wait_for(lock, std::chrono::milliseconds(100));
            continue;
        }
        const AString chunk = c.backlog.substr(0, std::min(c.backlog.size(), size_t(PIPE_BUF)));
        lock.unlock();
        const ssize_t n = write(fd, chunk.data(), chunk.size());
        const int error = errno;
        // A description left non-blocking (a supervisor's pipe, a terminal an earlier program left so)
        // answers at once: the writer waits until the console takes output, 100 ms at most, so that its
        // stop is seen (the wake-up signal cuts the wait short).
        if (n < 0 && (error == EAGAIN || error == EWOULDBLOCK)) {
            pollfd writable{fd, POLLOUT, 0};
            poll(&writable, 1, 100);
        }
        lock.lock();
        if (n > 0)
            c.backlog.erase(0, size_t(n));
        else if (n < 0 && error == EPIPE) // a named pipe's reader may come back: tried again later
            c.changed.wait_for(lock, std::chrono::milliseconds(100));
        else if (n < 0 && error != EINTR && error != EAGAIN) {
            c.writerFailed = true;
            noteLoss(error);
        }
        c.changed.notify_all();
    }
    c.writerDone = true;
    c.changed.notify_all();
}

// Starts the console's writer, the handler of its wake-up signal in place first.
void startWriter(ConsoleOut& c)
{
    struct sigaction wake = {};
    wake.sa_handler = [](int) {};
    sigemptyset(&wake.sa_mask); // no SA_RESTART: the waiting write returns
    sigaction(writerWakeSignal(), &wake, nullptr);
    c.writerStarted = true;
    c.writer = std::thread(runWriter, std::ref(c));
}

// Stops the writer, cutting a write that waits short, and joins it (the lock released); a writer that
// does not leave within a second is left to the process's end.
void stopWriter(ConsoleOut& c, std::unique_lock<std::mutex>& lock)
{
    if (!c.writer.joinable())
        return;
    c.writerStop = true;
    c.changed.notify_all();
    const int64_t deadline = monotonicMs() + 1000;
    while (!c.writerDone && monotonicMs() < deadline) {
        pthread_kill(c.writer.native_handle(), writerWakeSignal());
        c.changed.wait_for(lock, std::chrono::milliseconds(10));
    }
    if (!c.writerDone)
        return;
    std::thread writer = std::move(c.writer);
    lock.unlock();
    writer.join();
    lock.lock();
}

// Writes what the backlog holds as far as the console takes it now, or hands it to the writer. False
// when the console failed for good (the backlog is left as it is).
bool sendBacklog(ConsoleOut& c, int fd)
{
    if (c.writerStarted) {
        c.changed.notify_all();
        return !c.writerFailed;
    }
    while (!c.backlog.empty()) {
        const Written w = writeNow(fd, c.backlog.data(), c.backlog.size());
        if (w.unopenable) {
            startWriter(c);
            return true;
        }
        if (w.failed)
            return false;
        if (w.bytes == 0)
            break;
        c.backlog.erase(0, w.bytes);
    }
    return true;
}

// The lines a text brings to the console: one on a terminal (a status line too, which shows until the
// next line overwrites it); elsewhere its line ends, and a last line without one, so that a status
// line thinned out there (an empty form) counts for nothing.
size_t linesIn(const AString& form, bool terminal)
{
    if (form.empty())
        return 0;
    if (terminal)
        return 1;
    return size_t(std::count(form.begin(), form.end(), '\n')) + (form.back() != '\n' ? 1 : 0);
}

// Adds text to the backlog when it fits (a text always fits an empty one); after dropped lines, the
// line that counts them goes first, where they are missing. False when the backlog is full.
bool holdText(ConsoleOut& c, int fd, const AString& text)
{
    AString note;
    if (c.dropped > 0)
        note = formatLogLine(
            "warning", fmt::format("{} lines were dropped while the console took no output", c.dropped));
    if (!c.backlog.empty() && c.backlog.size() + note.size() + text.size() > consoleBacklogBytes)
        return false;
    if (!note.empty())
        c.backlog += consoleForm(c, fd, note, LOG_WARNING);
    c.backlog += text;
    c.dropped = 0;
    if (!c.backlog.empty())
        c.lineOpen = c.backlog.back() != '\n';
    return true;
}

// Sends what is held and, once there is room, the line that counts the dropped lines, as far as the
// console takes them now. False when nothing is held any more or the console failed for good.
bool sendHeld(ConsoleOut& c, int fd)
{
    for (int pass = 0; pass < 2; ++pass) { // the second for the count once the held text went out
        if (c.dropped > 0)
            holdText(c, fd, AString());
        if (!sendBacklog(c, fd))
            return false;
    }
    return !c.backlog.empty() || c.dropped > 0;
}

// What is still held goes out while the console takes it, for consoleExitWaitMs at most; a console
// that failed for good (a full disk, /dev/full) is not waited for.
void drainConsoleAtExit()
{
    ConsoleOut& c = consoleOut();
    ConsoleSignalsHeld held;
    std::unique_lock lock(c.mutex);
    const int64_t deadline = monotonicMs() + consoleExitWaitMs;
    const int fd = consoleFd();
    while (sendHeld(c, fd)) {
        const int64_t left = deadline - monotonicMs();
        if (left <= 0)
            break;
        // A pipe without reader or a terminal hung up takes nothing ever again.
        pollfd p{fd, POLLOUT, 0};
        if (poll(&p, 1, 0) > 0 && (p.revents & (POLLERR | POLLHUP | POLLNVAL)))
            break;
        // Looked at again soon, not when the console polls writable: a terminal that has room but
        // holds this background job's text (tostop) would make that a busy loop.
        c.changed.wait_for(lock, std::chrono::milliseconds(std::min<int64_t>(left, 10)));
    }
    stopWriter(c, lock);
}

} // namespace

void writeConsoleText(const AString& text, int priority)
{
    ConsoleOut& c = consoleOut();
    ConsoleSignalsHeld held;
    std::lock_guard lock(c.mutex);
    FILE* console = logToStderr ? stderr : stdout;
    std::fflush(console); // what other code left in the stream goes before (in the miner, nothing)
    const int fd = fileno(console);
    sendBacklog(c, fd);
    const AString form = consoleForm(c, fd, text, priority);
    if (!form.empty() && !holdText(c, fd, form))
        c.dropped += linesIn(form, isatty(fd));
    sendBacklog(c, fd);
}

void sendHeldConsoleText()
{
    ConsoleOut& c = consoleOut();
    ConsoleSignalsHeld held;
    std::lock_guard lock(c.mutex);
    if (!c.backlog.empty() || c.dropped > 0)
        sendHeld(c, consoleFd());
}

int consoleWriteError()
{
    return lostError;
}

void prepareConsole()
{
    consoleOut();
}

void writeConsoleLastLine(const char* line, size_t size)
{
    static const timespec pause{0, 1000000}; // 1 ms
    ConsoleOut* const built = builtConsole;
    if (!built) { // nothing was ever held: the line alone, as the console takes it
        writeNow(consoleFd(), line, size);
        return;
    }
    ConsoleOut& c = *built;
    ConsoleSignalsHeld held;
    bool owned = false;
    for (int tries = 0; tries < 100 && !(owned = c.mutex.try_lock()); ++tries)
        nanosleep(&pause, nullptr);
    const int fd = consoleFd();
    char out[256];
    const size_t opener = c.lineOpen ? 1 : 0;
    if (size + opener > sizeof out)
        return;
    out[0] = '\n';
    std::copy(line, line + size, out + opener);
    if (!owned) { // a thread that holds the console does not let go: the line alone, as it goes
        writeNow(fd, out, size + opener);
        return;
    }
    if (c.writerStarted) {
        // Only the writer writes here: the line goes after what it holds, within the room reserved, and
        // is given half a second (the writer looks at its text every 100 ms).
        if (c.backlog.size() + size + opener <= c.backlog.capacity())
            c.backlog.append(out, size + opener);
        const bool waitsForIt = !c.writerFailed && !c.writerStop;
        c.mutex.unlock();
        for (int tries = 0; waitsForIt && tries < 500; ++tries) {
            nanosleep(&pause, nullptr);
            if (!c.mutex.try_lock())
                continue;
            const bool written = c.backlog.empty();
            c.mutex.unlock();
            if (written)
                break;
        }
        return;
    }
    bool sent = true; // the held text went whole: the line may follow it
    while (sent && !c.backlog.empty()) {
        const Written w = writeNow(fd, c.backlog.data(), c.backlog.size());
        c.backlog.erase(0, w.bytes);
        sent = w.bytes > 0;
    }
    if (sent)
        writeNow(fd, out, size + opener);
    c.mutex.unlock();
}
