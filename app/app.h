// App: the process-wide state and handlers of the application.
#pragma once

#include <cstddef>

#include "cli/clicommands.h"
#include "maker/endpoints.h"

// The application's operations; its process-wide state (flags, name, status) is AppState's, which
// the layers below read directly. The operations of the rooms below (the single instance, the
// command-line client, the endpoints) are declared and defined there; App holds them all by name.
class App : public CliCommands, public Endpoints
{
public:
    // The terminate handler for an exception nobody caught: writes "Unhandled exception" and ends the
    // process with exit code 29.
    [[noreturn]] static void terminateHandler();

    // --- Start-up, signals and keys ---
    // SIGINT/SIGTERM: the line, then exit 0 at once; SIGABRT/SIGSEGV: "SIGSEGV received", then exit 29;
    // SIGQUIT: the terminal's mode back, then the system's default end. Only async-signal-safe work.
    static void signalHandler(int signal);
    // Ends the process with exit code 29 at once (no static destructors under live threads).
    [[noreturn]] static void fatalExit();
    // Ends the process with code at once (no static destructors under live threads). The channel is an
    // abstract name, no file: nothing of it is left to remove, and a file at the old versions' name
    // (/tmp/veltra-cli.ipc), whoever's, stays as it is.
    [[noreturn]] static void exitAtOnce(int code);
    // One pending byte of standard input (0-255) without waiting; 0 when none. The first call switches
    // a foreground terminal to non-canonical mode (echo stays), restored when the process ends.
    static int readKey();
    // Appends "[Y-M-D h:m:s] text" to crash.log in the held log folder (none when it is not held); nothing
    // calls it.
    static void writeCrashLog(const char* text, size_t length);
};
