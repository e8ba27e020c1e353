// The single-instance check and the glue between the IPC channel and the command dispatcher.
#include <fmt/format.h>
#include <unistd.h>

#include <functional>
#include <optional>

#include "api/apicommand.h"
#include "datafolder/folderowner.h"
#include "instance/singleinstance.h"
#include "utils/datadir.h"
#include "version.h"
#include "vlib/asharedmemory.h"
#include "vlib/asystemsemaphore.h"
#include "vlib/comm/icommrequest.h"
#include "vlib/comm/ipcchannel.h"
#include "vlib/logging.h"

namespace {

// The record of this process.
InstanceRecord ownRecord()
{
    InstanceRecord r;
    r.major = VELTRA_VERSION_MAJOR;
    r.minor = VELTRA_VERSION_MINOR;
    r.patch = VELTRA_VERSION_PATCH;
    r.pid = int64_t(getpid());
    return r;
}

// The name of user uid, or "?" when the system has none.
AString userName(uid_t uid)
{
    const std::optional<Account> account = accountOf(uid);
    return account ? account->name : AString("?");
}

// ", owned by user NAME (uid N)" for another user's uid; empty for this process's user and for a uid
// below 0 (none known).
AString ownerText(long uid)
{
    if (uid < 0 || uid_t(uid) == geteuid())
        return AString();
    return fmt::format(", owned by user {} (uid {})", userName(uid_t(uid)), uid);
}

// The error line of a lock that another process held past the limit: its key, its key file and, when
// another user owns it, that user. Always false.
bool lockHeld(const ASystemSemaphore& lock)
{
    logError("Another process holds the lock \"{}\" ({}){}: not free within {:g} s. Exiting.", lock.key(),
             lock.fileName(), ownerText(lock.ownerUid()), SingleInstance::instanceLockLimitMs / 1000.0);
    return false;
}

// Besides root and this process's user, the user with a claim to the channel: the owner of the data
// folder in use (root's command reaches the service user's miner).
std::optional<uid_t> channelClaimant()
{
    return DataDir::owner();
}

// Runs copy under the segment's lock. False, after the error line, when another process holds that
// lock past the limit; a lock that cannot be had for another reason does not stop the copy.
bool underSegmentLock(ASharedMemory& memory, const std::function<void()>& copy)
{
    if (!memory.lock(SingleInstance::instanceLockLimitMs) && memory.lockSemaphore().error() == ASemaphore::TimedOut)
        return lockHeld(memory.lockSemaphore());
    copy();
    memory.unlock();
    return true;
}

// Reads the record of the process that holds the segment; only through the size-checked access, so
// a smaller segment of another program under the same key is never read past its end.
bool readRecord(ASharedMemory& memory)
{
    InstanceRecord read;
    bool ok = false;
    if (!underSegmentLock(memory, [&] { ok = memory.read(&read, sizeof(read)); }))
        return false;
    if (ok) {
        SingleInstance::instanceRecord = read;
        SingleInstance::otherInstanceSeen = true;
    }
    return true;
}

// The check under the start-up lock: a record of another process inside its own check is read into
// SingleInstance::instanceRecord; with writeOwn (the miner), a process that meets none writes its own for the
// length of the check. False, after the error line, when a lock stays held past the limit.
bool underStartupLock(bool writeOwn)
{
    const AString name = SingleInstance::appName();
    ASharedMemory memory(name + "-mem");
    ASystemSemaphore lock(name + "-lock", 1, ASystemSemaphore::Open);
    const bool locked = lock.acquire(SingleInstance::instanceLockLimitMs);
    if (!locked && lock.error() == ASemaphore::TimedOut)
        return lockHeld(lock);
    {
        // A segment left by a process that died is removed once nobody is attached any more.
        ASharedMemory stale(name + "-mem");
        stale.attach(ASharedMemoryCommon::ReadWrite);
    }
    bool ok = true;
    if (memory.attach(writeOwn ? ASharedMemoryCommon::ReadWrite : ASharedMemoryCommon::ReadOnly)) {
        ok = readRecord(memory);
        memory.detach();
    } else if (writeOwn && memory.create(sizeof(InstanceRecord), ASharedMemoryCommon::ReadWrite)) {
        SingleInstance::instanceRecord = ownRecord();
        ok = underSegmentLock(memory, [&] { memory.write(&SingleInstance::instanceRecord, sizeof(InstanceRecord)); });
    }
    if (locked)
        lock.release();
    return ok;
}

} // namespace

bool SingleInstance::checkSingleInstance()
{
    // The channel decides: a record met on the way (another process inside its own check, or a
    // foreign segment) refuses this start only when that other process holds the channel too.
    const bool first = underStartupLock(true) && isIpcServer();
    secondInstance = !first;
    return first;
}

bool SingleInstance::readInstanceRecord()
{
    return underStartupLock(false);
}

bool SingleInstance::startIpcServer()
{
    muteLog("ipc", true);
    ipcName = appName() + ".ipc";
    if (!ipcServer)
        ipcServer = std::make_unique<IPCServer>(ipcName.c_str(), 16, onIpcRequest, 4096);
    return isIpcServer();
}

void SingleInstance::stopIpcServer()
{
    if (!ipcServer)
        return;
    APICommand::awaitFinalReplies();
    ipcServer.reset();
}

bool SingleInstance::isIpcServer()
{
    return ipcServer && ipcServer->isRunning();
}

bool SingleInstance::instanceServes()
{
    return ipcServed((appName() + ".ipc").c_str());
}

void SingleInstance::onIpcRequest(const std::shared_ptr<ICommRequest>& request)
{
    auto body = request->body();
    if (!body || body->empty())
        return;
    APICommand::answer(*request, std::string(body->begin(), body->end()));
}

AString SingleInstance::ipcCall(const AString& request)
{
    if (request.empty())
        return AString();
    ByteArray reply;
    // Any holder of the name without a claim to the channel gets nothing.
    if (!ipcSend((appName() + ".ipc").c_str(), std::string(request), reply, channelClaimant()))
        return AString();
    return AString(std::string(reply.begin(), reply.end()));
}

bool SingleInstance::reportUntrustedChannelHolder()
{
    const AString name = appName() + ".ipc";
    const IpcHolder holder = ipcHolder(name.c_str());
    if (!holder.held || (holder.user && ipcUserTrusted(*holder.user, channelClaimant())))
        return false;
    if (holder.user)
        logError("Another process holds the channel \"{}\"{}: no command is sent to it. Exiting.", name,
                 ownerText(long(*holder.user)));
    else
        logError("Another process holds the channel \"{}\" and does not answer: no command is sent to it. "
                 "Exiting.",
                 name);
    return true;
}
