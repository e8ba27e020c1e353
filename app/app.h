// App: the process-wide state and handlers of the application.
#pragma once

#include <memory>

#include "app/instance.h"
#include "utils/appstate.h"
#include "vlib/json/vtjs.h"
#include "vlib/comm/ipcserver.h"

class ICommRequest;

// The application's operations; its process-wide state (flags, name, status) is AppState's, which
// the layers below read directly.
class App : public AppState
{
public:
    // The terminate handler for an exception nobody caught: writes "Unhandled exception", runs the
    // clean-up and ends the process with exit code 29.
    [[noreturn]] static void terminateHandler();

    // The IPC server's request handler: a non-empty body goes to the command dispatcher and its JSON
    // reply goes back as the one reply; an empty body gets none. Defined with the command dispatcher.
    static void onIpcRequest(const std::shared_ptr<ICommRequest>& request);

    // Releases what the process holds outside itself before it ends.
    static void cleanup();

    // Sets the four service addresses to their defaults and applies the valid "ep.cache" overrides.
    static void loadEndpoints();
    // The version banner, first output of every process (standard output).
    static void printBanner();
    // The host description with memory and CPU use, once when the miner starts (standard output).
    static void printSystemInfo();
    // Memory and CPU use as debug lines without time stamps (key 'm').
    static void printResources();

    // Single instance and IPC channel (app/instance.cc).
    // Whether this process is the one instance: the IPC channel decides. A record of another instance
    // met on the way is kept in instanceRecord (otherInstanceSeen). False, after an error line naming
    // it, when another process holds the start-up lock past instanceLockLimitMs.
    static bool checkSingleInstance();
    // The same check for a command-line process, which only reads a record and never writes one; false
    // only when a lock is held past the limit (after the error line).
    static bool readInstanceRecord();
    // Starts the IPC server once; whether it serves the channel (another process may hold the name).
    static bool startIpcServer();
    // Stops the IPC server after a pending "stop" or "restart" reply has left.
    static void stopIpcServer();
    static bool isIpcServer();
    // Whether another process serves the IPC channel: a command-line process asks this instead of
    // binding the name itself, so that a miner starting meanwhile finds the name free.
    static bool instanceServes();
    static bool isSecondInstance() { return secondInstance; }
    // One exchange with the running instance, when it runs as root, as this process's user or as the owner
    // of the data folder in use; the empty text on any failure, for any other server or an empty request.
    static AString ipcCall(const AString& request);
    // When the channel's holder runs as a user ipcCall sends nothing to: the error line naming that user
    // and its uid, and true; when the system does not say who holds it and the holder takes no
    // connection: the error line saying a process holds it and does not answer, and true.
    static bool reportUntrustedChannelHolder();

    // How long the single-instance check waits for each of its locks.
    static inline int instanceLockLimitMs = 5000;
    static inline InstanceRecord instanceRecord;
    static inline bool otherInstanceSeen = false;
    static inline bool secondInstance = false;
    static inline AString ipcName;
    static inline std::unique_ptr<IPCServer> ipcServer;

    // --- Start-up, signals and keys ---
    // SIGINT/SIGTERM: the line, then exit 0 at once; SIGABRT/SIGSEGV: "SIGSEGV received", then exit 29;
    // SIGQUIT: the terminal's mode back, then the system's default end. Only async-signal-safe work.
    static void signalHandler(int signal);
    // Ends the process with exit code 29 at once (no static destructors under live threads).
    [[noreturn]] static void fatalExit();
    // Runs the clean-up and ends the process with code at once (no static destructors under live threads).
    [[noreturn]] static void exitAtOnce(int code);
    // One pending byte of standard input (0-255) without waiting; 0 when none. The first call switches
    // a foreground terminal to non-canonical mode (echo stays), restored when the process ends.
    static int readKey();
    // Appends "[Y-M-D h:m:s] text" to the crash log; nothing calls it.
    static void writeCrashLog(const char* text, size_t length);
    // The value of "NAME=VALUE" (all after the first "=") or "NAME VALUE" on the command line, its case
    // kept; empty when absent.
    static AString optionValue(const AString& name);

    // --- Command line and local commands ---
    // Handles a command-line request (help, board commands, clean-up, client commands): true when it
    // did, with exitCode 0 on success and 1 on failure; false when the process goes on to mine.
    static bool handleCommandLineRequest(int& exitCode);
    // True when the arguments are a request handleCommandLineRequest answers with true.
    static bool isCommandLineRequest();
    // Prints the help of a topic ("" general, "program", "list", "enable", "reset", "info").
    static void printHelp(const AString& topic);
    // "-ls" and "-resetall"; "-program". False on failure.
    static bool listLocalDevices();
    static bool programDevices();
    // True when a miner serves the IPC channel and its holder is one ipcCall sends to; otherwise prints
    // why no client command can be sent.
    static bool checkRpcPossible();

    // --- Client commands (sent to the running miner over the IPC channel); false on failure ---
    static bool rpcStatus();
    static bool rpcStop();
    static bool rpcRestart();
    static bool rpcInfoSystem();
    static bool rpcPurgeCache();
    static bool rpcListFirmware();
    static bool rpcListDevices();
    static bool rpcListPools();
    static bool rpcEnableDisable(bool enable, const AString& object, const vtjs::value& params);
    // The refused start of a second miner: the other instance's record when seen, then its status (or,
    // for a holder of the channel that gets no command, the line naming its user).
    static bool reportAlreadyRunning();
};
