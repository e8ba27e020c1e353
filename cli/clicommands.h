// CliCommands: the command-line client's operations: the command line's requests, the board commands
// run in this process and the client commands sent to the running miner; the application (App) holds them.
#pragma once

#include "instance/singleinstance.h"
#include "vlib/astring.h"
#include "vlib/json/vtjs.h"

// It reaches the running miner through the single instance's channel.
struct CliCommands : public SingleInstance
{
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
