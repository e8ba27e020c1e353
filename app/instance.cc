// The single-instance check and the glue between the IPC channel and the command dispatcher.
#include <unistd.h>

#include "app/apicommand.h"
#include "app/app.h"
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

// Reads the record of the process that holds the segment; only through the size-checked access, so
// a smaller segment of another program under the same key is never read past its end.
bool readRecord(ASharedMemory& memory, InstanceRecord& record)
{
    InstanceRecord read;
    memory.lock();
    const bool ok = memory.read(&read, sizeof(read));
    memory.unlock();
    if (ok)
        record = read;
    return ok;
}

void writeRecord(ASharedMemory& memory, const InstanceRecord& record)
{
    memory.lock();
    memory.write(&record, sizeof(record));
    memory.unlock();
}

} // namespace

bool App::checkSingleInstance()
{
    const AString name = appName();
    ASharedMemory memory(name + "-mem");
    ASystemSemaphore semaphore(name + "-lock", 1, ASystemSemaphore::Open);
    const bool locked = semaphore.acquire();
    {
        // A segment left by a process that died is removed once nobody is attached any more.
        ASharedMemory stale("veltra-cli-mem");
        stale.attach(ASharedMemoryCommon::ReadWrite);
    }
    if (memory.attach(ASharedMemoryCommon::ReadWrite)) {
        otherInstanceSeen = readRecord(memory, instanceRecord) || otherInstanceSeen;
        memory.detach();
    } else if (memory.create(sizeof(InstanceRecord), ASharedMemoryCommon::ReadWrite)) {
        instanceRecord = ownRecord();
        writeRecord(memory, instanceRecord);
    }
    if (locked)
        semaphore.release();
    // The channel decides: a record met on the way (another process inside its own check, or a
    // foreign segment) refuses this start only when that other process holds the channel too.
    const bool first = isIpcServer();
    secondInstance = !first;
    return first;
}

bool App::startIpcServer()
{
    muteLog("ipc", true);
    ipcName = appName() + ".ipc";
    if (!ipcServer)
        ipcServer = std::make_unique<IPCServer>(ipcName.c_str(), 16, onIpcRequest, 4096);
    return isIpcServer();
}

void App::stopIpcServer()
{
    if (!ipcServer)
        return;
    APICommand::awaitFinalReplies();
    ipcServer.reset();
}

bool App::isIpcServer()
{
    return ipcServer && ipcServer->isRunning();
}

bool App::instanceServes()
{
    return ipcServed((appName() + ".ipc").c_str());
}

void App::onIpcRequest(const std::shared_ptr<ICommRequest>& request)
{
    auto body = request->body();
    if (!body || body->empty())
        return;
    APICommand::answer(*request, std::string(body->begin(), body->end()));
}

AString App::ipcCall(const AString& request)
{
    if (request.empty())
        return AString();
    ByteArray reply;
    // Besides root's and its own, the miner of the user whose data folder this command uses (root's
    // command reaches the service user's miner); any other holder of the name gets nothing.
    if (!ipcSend((appName() + ".ipc").c_str(), std::string(request), reply, DataDir::owner()))
        return AString();
    return AString(std::string(reply.begin(), reply.end()));
}
