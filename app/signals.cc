#include "app/signals.h"

#include <fcntl.h>
#include <signal.h>
#include <time.h>
#include <unistd.h>

#include <cstdio>
#include <cstring>
#include <exception>

#include "app/app.h"
#include "app/console.h"
#include "utils/datadir.h"
#include "vlib/afile.h"
#include "vlib/console.h"

namespace {

// The line of a signal or terminate handler, handed to the console after what it holds; never waits on
// a console that takes nothing, so that the process still ends at once.
template <size_t N> void say(const char (&text)[N])
{
    writeConsoleLastLine(text, N - 1);
}

} // namespace

void installProcessHandlers()
{
    prepareConsole(); // the handlers write through it and may not build it
    struct sigaction action = {};
    action.sa_handler = App::signalHandler;
    action.sa_flags = SA_RESTART;
    sigemptyset(&action.sa_mask);
    for (int number : {SIGINT, SIGTERM, SIGABRT, SIGSEGV, SIGQUIT})
        sigaction(number, &action, nullptr);
    signal(SIGPIPE, SIG_IGN);
    std::set_terminate(App::terminateHandler);
}

void App::signalHandler(int number)
{
    switch (number) {
    case SIGINT:
    case SIGTERM:
        if (number == SIGINT)
            say("SIGINT received, exiting\n");
        else
            say("SIGTERM received, exiting\n");
        quitRequested = true;
        restoreConsole();
        _exit(0);
    case SIGQUIT:
        // The terminal's mode back, then the end the system gives (a core dump where they are on): under
        // runuser, which exits normally with the code of a killed miner, nothing else would put it back.
        restoreConsole();
        signal(SIGQUIT, SIG_DFL);
        raise(SIGQUIT); // held back until the handler returns
        return;
    default:
        say("SIGSEGV received\n");
        restoreConsole();
        _exit(29);
    }
}

void App::terminateHandler()
{
    say("Unhandled exception\n");
    fatalExit();
}

void App::fatalExit()
{
    exitAtOnce(29);
}

void App::exitAtOnce(int code)
{
    restoreConsole();
    _exit(code);
}

void App::writeCrashLog(const char* text, size_t length)
{
    // In the log folder held since start-up, as every log file: never found again by a path.
    const NoWaitOpen opened =
        openFileNoWait(DataDir::folderOf("log"), "crash.log", O_WRONLY | O_CREAT | O_APPEND, 0660);
    FILE* file = opened.fd < 0 ? nullptr : fdopen(opened.fd, "a");
    if (!file) {
        if (opened.fd >= 0)
            close(opened.fd);
        return;
    }
    const time_t now = time(nullptr);
    struct tm local = {};
    localtime_r(&now, &local);
    std::fprintf(file, "[%d-%02d-%02d %02d:%02d:%02d] ", local.tm_year + 1900, local.tm_mon + 1,
                 local.tm_mday, local.tm_hour, local.tm_min, local.tm_sec);
    std::fwrite(text, 1, length, file);
    std::fputc('\n', file);
    std::fclose(file);
}
