#include "app/console.h"

#include <sys/ioctl.h>
#include <termios.h>
#include <unistd.h>

#include <atomic>
#include <cstdio>
#include <cstdlib>

#include "app/app.h"

namespace {

struct termios savedMode;
std::atomic<bool> modeSaved{false};
bool prepared = false;

// Only a terminal this process owns the foreground of is switched: a background job would be
// stopped by the change, and a pipe or a file has no mode.
void prepareConsole()
{
    prepared = true;
    std::setvbuf(stdin, nullptr, _IONBF, 0);
    if (!isatty(STDIN_FILENO) || tcgetpgrp(STDIN_FILENO) != getpgrp())
        return;
    struct termios mode;
    if (tcgetattr(STDIN_FILENO, &mode) != 0)
        return;
    savedMode = mode;
    mode.c_lflag &= ~tcflag_t(ICANON);
    mode.c_cc[VMIN] = 1;
    mode.c_cc[VTIME] = 0;
    if (tcsetattr(STDIN_FILENO, TCSANOW, &mode) == 0) {
        modeSaved = true;
        std::atexit(restoreConsole);
    }
}

} // namespace

void restoreConsole()
{
    if (modeSaved.exchange(false))
        tcsetattr(STDIN_FILENO, TCSANOW, &savedMode);
}

int App::readKey()
{
    if (!prepared)
        prepareConsole();
    int pending = 0;
    if (ioctl(STDIN_FILENO, FIONREAD, &pending) != 0 || pending <= 0)
        return 0;
    unsigned char key = 0;
    return read(STDIN_FILENO, &key, 1) == 1 ? key : 0;
}
