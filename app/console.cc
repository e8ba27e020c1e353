#include "app/console.h"

#include <signal.h>
#include <sys/ioctl.h>
#include <termios.h>
#include <unistd.h>

#include <atomic>
#include <cstdio>
#include <cstdlib>

#include "app/app.h"
#include "vlib/thread/sigpipe.h"

namespace {

struct termios savedMode;
std::atomic<bool> modeSaved{false};
bool prepared = false;
bool onTerminal = false;

// True while this process's group holds the terminal's foreground. A background job that read the
// terminal or changed its mode would be stopped whole (SIGTTIN, SIGTTOU), mining threads included, and
// a shell moves a job in and out of the foreground at will: asked before each use.
bool inForeground()
{
    return tcgetpgrp(STDIN_FILENO) == getpgrp();
}

// Makes a terminal call with SIGTTIN and SIGTTOU held back in this thread, so that a job moved to the
// background between the check and the call (a Ctrl-Z) gets an error or the change instead of a stop,
// which the call would meet again when restarted after `bg`.
template <typename Call> int withoutJobStops(Call call)
{
    SignalsHeld held{SIGTTIN, SIGTTOU};
    return call();
}

// Switches the terminal to keys without line buffering and without flow control (a Ctrl-S would stop
// the output), keeping its mode to give back. Done again whenever line buffering is back: a shell puts
// its own mode back when the job stops, and `fg` does not give ours back. A terminal without line
// buffering is taken as it is: its mode is ours, or one that another program set on purpose, and
// saving it would give back a mode without line buffering at the end.
void switchMode()
{
    struct termios before;
    if (tcgetattr(STDIN_FILENO, &before) != 0 || !(before.c_lflag & ICANON))
        return;
    struct termios mode = before;
    mode.c_lflag &= ~tcflag_t(ICANON);
    mode.c_iflag &= ~tcflag_t(IXON);
    mode.c_cc[VMIN] = 1;
    mode.c_cc[VTIME] = 0;
    if (withoutJobStops([&] { return tcsetattr(STDIN_FILENO, TCSANOW, &mode); }) != 0)
        return;
    modeSaved = false; // a signal handler restores nothing while the mode to give back is written
    savedMode = before;
    modeSaved = true;
}

} // namespace

void restoreConsole()
{
    // A job in the background leaves the mode to the shell that holds the terminal now.
    if (modeSaved.exchange(false) && inForeground())
        withoutJobStops([] { return tcsetattr(STDIN_FILENO, TCSANOW, &savedMode); });
}

int App::readKey()
{
    if (!prepared) {
        prepared = true;
        std::setvbuf(stdin, nullptr, _IONBF, 0);
        onTerminal = isatty(STDIN_FILENO);
        if (onTerminal)
            std::atexit(restoreConsole);
    }
    // A pipe or a file is read at any time; a terminal only by the job in its foreground.
    if (onTerminal) {
        if (!inForeground())
            return 0;
        switchMode();
    }
    int pending = 0;
    if (ioctl(STDIN_FILENO, FIONREAD, &pending) != 0 || pending <= 0)
        return 0;
    unsigned char key = 0;
    return withoutJobStops([&] { return int(read(STDIN_FILENO, &key, 1)); }) == 1 ? key : 0;
}
