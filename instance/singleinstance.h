// SingleInstance: the single-instance check and the IPC channel, whose requests go to the command
// executor; operations of the application (App), which holds them.
#pragma once

#include <memory>

#include "instance/instance.h"
#include "utils/appstate.h"
#include "vlib/comm/ipcserver.h"

class ICommRequest;

struct SingleInstance : public AppState
{
    // The IPC server's request handler: a non-empty body goes to the command dispatcher and its JSON
    // reply goes back as the one reply; an empty body gets none. Defined with the command dispatcher.
    static void onIpcRequest(const std::shared_ptr<ICommRequest>& request);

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
};
