#include <gtest/gtest.h>
#include <sys/ipc.h>
#include <sys/sem.h>
#include <unistd.h>

#include <cstring>
#include <string>
#include <thread>

#include "api/apicommand.h"
#include "app/app.h"
#include "instance/instance.h"
#include "tests/api/apitestutil.h"
#include "tests/support/foreignipcserver.h"
#include "tests/support/logcapture.h"
#include "tests/support/proc.h"
#include "tests/support/scratchdir.h"
#include "utils/datadir.h"
#include "vlib/asharedmemory.h"
#include "vlib/asystemsemaphore.h"
#include "vlib/comm/ipcchannel.h"
#include "vlib/stopwatch.h"

namespace {

// n in the letters a to j: the key files of the instance check keep only a name's letters (an "x"
// then keeps two numbers apart).
std::string spelt(long n)
{
    std::string out;
    do
        out += char('a' + n % 10);
    while ((n /= 10) != 0);
    return out;
}

// Each test runs under a name of its own, so it meets neither a running miner nor another test,
// whose process may be checking at the same moment.
class Instance : public ::testing::Test
{
protected:
    void SetUp() override
    {
        static int n = 0;
        App::setAppName("veltra-test-" + spelt(getpid()) + "-x" + spelt(++n));
        App::instanceRecord = InstanceRecord();
        App::otherInstanceSeen = false;
        App::secondInstance = false;
    }
    void TearDown() override
    {
        App::stopIpcServer();
        App::quitRequested = false;
        App::restartRequested = false;
    }
};

TEST_F(Instance, ServesTheChannelAndAnswersCommands)
{
    useSettings("{}");
    ASSERT_TRUE(App::startIpcServer());
    EXPECT_EQ(App::ipcName, App::appName() + ".ipc");
    EXPECT_TRUE(App::isIpcServer());
    EXPECT_TRUE(App::startIpcServer()); // a second start keeps the server

    const AString reply = App::ipcCall("{\"cmd\":\"status\",\"params\":[]}");
    vtjs::value v = vtjs::parse(reply);
    EXPECT_EQ(v["response"][0]["pid"].asString(), std::to_string(getpid()));
    EXPECT_EQ(App::ipcCall("{\"cmd\":\"what\",\"params\":[]}"), APICommand::unknownCommandReply);
    EXPECT_EQ(App::ipcCall(""), "");

    // The frame on the wire: the length in host byte order, then the text.
    ByteArray raw;
    ASSERT_TRUE(ipcSend(App::ipcName.c_str(), std::string("{\"cmd\":\"log\",\"params\":[\"x\"]}"), raw));
    EXPECT_TRUE(vtjs::isValid(std::string(raw.begin(), raw.end())));

    App::stopIpcServer();
    EXPECT_FALSE(App::isIpcServer());
    EXPECT_EQ(App::ipcCall("{\"cmd\":\"status\",\"params\":[]}"), "");
}

TEST_F(Instance, TheChannelDecidesWhoIsFirst)
{
    // Alone: this process writes its record and serves the channel; the segment goes with the check.
    ASSERT_TRUE(App::startIpcServer());
    EXPECT_TRUE(App::checkSingleInstance());
    EXPECT_FALSE(App::isSecondInstance());
    EXPECT_FALSE(App::otherInstanceSeen);
    EXPECT_EQ(App::instanceRecord.major, 1);
    EXPECT_EQ(App::instanceRecord.minor, 0);
    EXPECT_EQ(App::instanceRecord.patch, 3);
    EXPECT_EQ(App::instanceRecord.pid, int64_t(getpid()));
    ASharedMemory after(App::appName() + "-mem");
    EXPECT_FALSE(after.attach(ASharedMemoryCommon::ReadOnly));
    App::stopIpcServer();

    // Another process holds the channel: refused.
    IPCServer other((App::appName() + ".ipc").c_str(), 16, [](std::shared_ptr<ICommRequest>) {}, 4096);
    ASSERT_TRUE(other.isRunning());
    EXPECT_FALSE(App::startIpcServer());
    EXPECT_FALSE(App::checkSingleInstance());
    EXPECT_TRUE(App::isSecondInstance());
}

TEST_F(Instance, RecordsOfOthersAreReadWithinTheirSegment)
{
    ASSERT_TRUE(App::startIpcServer());
    // Another instance inside its check: its record is read, remembered and left as it was, by the
    // miner's check and by a command's.
    {
        ASharedMemory held(App::appName() + "-mem");
        ASSERT_TRUE(held.create(16, ASharedMemoryCommon::ReadWrite));
        InstanceRecord theirs;
        theirs.major = 1;
        theirs.patch = 2;
        theirs.pid = 4242;
        ASSERT_TRUE(held.write(&theirs, sizeof(theirs)));
        for (bool miner : {true, false}) {
            SCOPED_TRACE(miner ? "miner" : "command");
            App::otherInstanceSeen = false;
            App::instanceRecord = InstanceRecord();
            // This process still holds the channel, so it stays the one instance.
            EXPECT_TRUE(miner ? App::checkSingleInstance() : App::readInstanceRecord());
            EXPECT_TRUE(App::otherInstanceSeen);
            EXPECT_EQ(App::instanceRecord.pid, 4242);
            EXPECT_EQ(App::instanceRecord.patch, 2);
            InstanceRecord after;
            ASSERT_TRUE(held.read(&after, sizeof(after)));
            EXPECT_EQ(std::memcmp(&after, &theirs, sizeof(after)), 0);
        }
    }
    // A smaller segment of another program under the key is never read past its end.
    App::otherInstanceSeen = false;
    App::instanceRecord = InstanceRecord();
    ASharedMemory foreign(App::appName() + "-mem");
    ASSERT_TRUE(foreign.create(4, ASharedMemoryCommon::ReadWrite));
    EXPECT_TRUE(App::checkSingleInstance());
    EXPECT_FALSE(App::otherInstanceSeen);
    EXPECT_EQ(App::instanceRecord.pid, 0);
}

TEST_F(Instance, ACommandLineProcessWritesNoRecord)
{
    // None there: the command's check writes none, where the miner's writes its own for its length
    // (and a second command inside its check at that moment would take it for an old version).
    EXPECT_TRUE(App::readInstanceRecord());
    EXPECT_FALSE(App::otherInstanceSeen);
    EXPECT_EQ(App::instanceRecord.pid, 0) << "the command wrote its own record";
    EXPECT_FALSE(App::checkSingleInstance()); // no channel served here
    EXPECT_EQ(App::instanceRecord.pid, int64_t(getpid())) << "the miner's check writes its own";
}

// The semaphore named key taken for good (value 0) and handed to the user uid, open to all, as that
// user's process would leave it; removed with the object.
struct HeldByAnotherUser
{
    int id = -1;
    HeldByAnotherUser(const AString& key, uid_t uid)
    {
        ASystemSemaphore made(key, 0, ASystemSemaphore::Create);
        id = semget(ftok(made.fileName().c_str(), 'Q'), 1, 0);
        struct semid_ds ds = {};
        if (semctl(id, 0, IPC_STAT, &ds) == 0) {
            ds.sem_perm.uid = uid;
            ds.sem_perm.mode = 0666;
            semctl(id, 0, IPC_SET, &ds);
        }
    }
    ~HeldByAnotherUser() { semctl(id, 0, IPC_RMID); }
};

TEST_F(Instance, ALockHeldByAnotherUserEndsTheCheckWithALineNamingItAndItsOwner)
{
    const int limit = App::instanceLockLimitMs;
    App::instanceLockLimitMs = 300;
    logTimestamps = false;
    // The start-up lock, and the lock of a record another process holds.
    for (const char* suffix : {"-lock", "-mem"}) {
        SCOPED_TRACE(suffix);
        const AString key = App::appName() + suffix;
        ASharedMemory record(App::appName() + "-mem");
        if (AString(suffix) == "-mem") {
            ASSERT_TRUE(record.create(16, ASharedMemoryCommon::ReadWrite));
        }
        HeldByAnotherUser held(key, 65534);
        ASSERT_NE(held.id, -1);
        const std::string line = "Another process holds the lock \"" + key + "\" (" +
                                 ASystemSemaphore::makeKeyFileName(key, "qipc_systemsem_") +
                                 "), owned by user nobody (uid 65534): not free within 0.3 s. Exiting.";
        for (bool miner : {true, false}) {
            SCOPED_TRACE(miner ? "miner" : "command");
            LogCapture capture;
            Stopwatch waited;
            EXPECT_FALSE(miner ? App::checkSingleInstance() : App::readInstanceRecord());
            EXPECT_LT(waited.elapsedMs(), 3000);
            EXPECT_EQ(capture.leveled(), std::vector<std::string>{"error|" + line});
            EXPECT_FALSE(App::otherInstanceSeen);
        }
        EXPECT_TRUE(App::isSecondInstance());
    }
    App::instanceLockLimitMs = limit;
    logTimestamps = true;
}

TEST_F(Instance, StopReplyReachesTheClientBeforeTheChannelCloses)
{
    ASSERT_TRUE(App::startIpcServer());
    AString reply;
    std::thread client([&] { reply = App::ipcCall("{\"cmd\":\"stop\",\"params\":[]}"); });
    // The main loop's part: it sees the flag and closes the channel at once, as soon as the reply
    // has left it rather than after the grace (250 ms) a requester that reads nothing gets.
    ASSERT_TRUE(waitFor([] { return App::quitRequested.load(); }));
    Stopwatch stopping;
    App::stopIpcServer();
    const long stopMs = stopping.elapsedMs();
    client.join();
    EXPECT_EQ(reply,
              "{\"result\":true,\"error\":null,\"response\":[{\"pid\":" + std::to_string(getpid()) + "}]}");
    EXPECT_LT(stopMs, 200); // under the grace
}

// A command reaches the miner of the user owning the data folder it uses (a service user's, from root),
// never a server of a user without that claim that took the name first.
TEST_F(Instance, ACommandReachesTheMinerOfTheDataFolderOwnerOnly)
{
    if (geteuid() != 0)
        GTEST_SKIP() << "needs root to run a server as another user";
    ScratchDir data;
    ASSERT_EQ(chown(data.dir().c_str(), 65534, 65534), 0);
    ASSERT_TRUE(DataDir::set(data.dir()));
    const std::string status = "{\"cmd\":\"status\",\"params\":[]}", reply = "{\"result\":true}";
    for (const uid_t server : {65534u, 65533u}) {
        SCOPED_TRACE(server);
        ForeignIpcServer miner(App::appName() + ".ipc", server, reply);
        ASSERT_TRUE(miner.ready());
        const bool owner = server == 65534;
        EXPECT_EQ(App::ipcCall(status), owner ? reply : "");
        EXPECT_EQ(miner.gotRequest(), owner) << "what the server was sent";
    }
}

// A start or a command refused because a user without a claim to the channel holds its name says who
// that is, instead of a status query that could only fail; that server is sent nothing. A holder that
// keeps its connection queue full and accepts nothing is named all the same.
TEST_F(Instance, ARefusedStartNamesTheUserHoldingTheChannel)
{
    if (geteuid() != 0)
        GTEST_SKIP() << "needs root to run a server as another user";
    ScratchDir data;
    ASSERT_TRUE(DataDir::set(data.dir()));
    for (const auto mode : {ForeignIpcServer::Answers, ForeignIpcServer::Silent}) {
        SCOPED_TRACE(mode);
        ForeignIpcServer holder(App::appName() + ".ipc", 65534, "{\"result\":true}", mode);
        ASSERT_TRUE(holder.ready());
        EXPECT_FALSE(App::startIpcServer());
        EXPECT_FALSE(App::checkSingleInstance());
        logTimestamps = false;
        LogCapture capture;
        App::reportAlreadyRunning();
        EXPECT_FALSE(App::checkRpcPossible()); // a command meets the same holder
        const std::string refusal =
            "error|Another process holds the channel \"" + App::appName() +
            ".ipc\", owned by user nobody (uid 65534): no command is sent to it. Exiting.";
        EXPECT_EQ(capture.leveled(), (std::vector<std::string>{refusal, refusal}));
        if (mode == ForeignIpcServer::Answers) {
            // The holder takes one connection: a request sent on the way would have come on it; else
            // this empty one ends its wait.
            EXPECT_TRUE(ipcServed((App::appName() + ".ipc").c_str()));
            EXPECT_FALSE(holder.gotRequest());
        }
        logTimestamps = true;
    }
}

} // namespace
