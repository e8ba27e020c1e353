#include "app/signals.h"

#include <poll.h>
#include <signal.h>
#include <time.h>
#include <unistd.h>

#include <cstdio>
#include <cstring>
#include <exception>

#include "app/app.h"
#include "app/console.h"

namespace {

// write(2) of a literal, the only output a signal handler may make (and the terminate handler's, which
// must not wait on a lock the failing thread may hold); left out when the console would hold it (a pipe
// nobody reads, a stalled terminal), so that the process still ends at once.
template <size_t N> void say(const char (&text)[N])
{
    pollfd console{STDOUT_FILENO, POLLOUT, 0};
    if (poll(&console, 1, 0) != 1 || !(console.revents & POLLOUT))
        return;
    ssize_t ignored = write(STDOUT_FILENO, text, N - 1);
    (void)ignored;
}

} // namespace

void installProcessHandlers()
{
    struct sigaction action = {};
    action.sa_handler = App::signalHandler;
    action.sa_flags = SA_RESTART;
    sigemptyset(&action.sa_mask);
    for (int number : {SIGINT, SIGTERM, SIGABRT, SIGSEGV})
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
    cleanup();
    restoreConsole();
    _exit(code);
}

void App::writeCrashLog(const char* text, size_t length)
{
    FILE* file = std::fopen("/var/veltra/log/crash.log", "a+");
    if (!file)
        return;
    const time_t now = time(nullptr);
    struct tm local = {};
    localtime_r(&now, &local);
    std::fprintf(file, "[%d-%02d-%02d %02d:%02d:%02d] ", local.tm_year + 1900, local.tm_mon + 1,
                 local.tm_mday, local.tm_hour, local.tm_min, local.tm_sec);
    std::fwrite(text, 1, length, file);
    std::fputc('\n', file);
    std::fclose(file);
}
