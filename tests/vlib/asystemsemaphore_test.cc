#include <gtest/gtest.h>
#include <sched.h>
#include <sys/ipc.h>
#include <sys/mman.h>
#include <sys/sem.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <csignal>
#include <cstdlib>

#include "ipc_test_support.h"
#include "tests/support/proc.h"
#include "tests/support/scratchdir.h"
#include "vlib/asystemsemaphore.h"
#include "vlib/stopwatch.h"

namespace {

AString semFile(const AString& key)
{
    return ASystemSemaphore::makeKeyFileName(key, "qipc_systemsem_");
}

TEST(ASystemSemaphore, KeyFileNamesComeFromTheKeyAlone)
{
    // A large file named like the key in the working directory (another user may leave one in /tmp)
    // changes no name: every process, from any folder, meets at the same key file.
    struct Case
    {
        const char* key;
        const char* prefix;
        const char* name;
    };
    const Case cases[] = {
        {"veltra-cli-lock", "qipc_systemsem_", "/tmp/qipc_systemsem_veltraclilock"},
        {"veltra-cli-mem", "qipc_sharedmemory_", "/tmp/qipc_sharedmemory_veltraclimem"},
        {"veltra-cli-mem", "qipc_systemsem_", "/tmp/qipc_systemsem_veltraclimem"},
        {"abc-9.key", "qipc_systemsem_", "/tmp/qipc_systemsem_abckey"},
        {"", "qipc_sharedmemory_", "/tmp/qipc_sharedmemory_"},
    };
    ScratchDir dir;
    char* previous = getcwd(nullptr, 0);
    ASSERT_EQ(chdir(dir.dir().c_str()), 0);
    for (const Case& c : cases)
        EXPECT_EQ(ASystemSemaphore::makeKeyFileName(c.key, c.prefix), c.name) << c.key;
    for (const Case& c : cases) {
        if (!*c.key)
            continue;
        const std::string planted = dir.write(c.key, "planted");
        ASSERT_EQ(truncate(planted.c_str(), 64 << 20), 0) << c.key;
        EXPECT_EQ(ASystemSemaphore::makeKeyFileName(c.key, c.prefix), c.name) << c.key;
    }
    EXPECT_EQ(chdir(previous), 0);
    free(previous);
}

TEST(ASystemSemaphore, OpenCreatesOnceCreateResetsDestroyLeavesItInPlace)
{
    umask(022);
    IpcCleanup cleanup{uniqueKey("semopen")};
    const AString& key = cleanup.key;
    {
        ASystemSemaphore first(key, 1, ASystemSemaphore::Open);
        ASSERT_EQ(first.error(), 0) << first.errorString();
        EXPECT_EQ(first.key(), key);
        EXPECT_EQ(first.fileName(), semFile(key));
        EXPECT_EQ(fileMode(semFile(key)), 0640);
        EXPECT_EQ(semMode(semFile(key)), 0600);
        EXPECT_EQ(semValue(semFile(key)), 1);
        ASSERT_TRUE(first.acquire());

        ASystemSemaphore second(key, 1, ASystemSemaphore::Open); // opening does not reset the value
        EXPECT_EQ(semValue(semFile(key)), 0);
        EXPECT_TRUE(second.release(0));
        EXPECT_FALSE(second.release(-1));
        EXPECT_EQ(semValue(semFile(key)), 0);
        second.setKey("", 1, ASystemSemaphore::Open);
        EXPECT_EQ(second.key(), key);
        ASSERT_TRUE(first.release(1));
        EXPECT_EQ(semValue(semFile(key)), 1);

        ASystemSemaphore third(key, 3, ASystemSemaphore::Create);
        EXPECT_EQ(semValue(semFile(key)), 3);
    }
    EXPECT_TRUE(fileExists(semFile(key)));
    EXPECT_EQ(semValue(semFile(key)), 3);
}

// Two processes hammer a semaphore of value 1; a shared counter of holders must never pass 1.
TEST(ASystemSemaphore, TwoProcessesNeverHoldItTogether)
{
    IpcCleanup cleanup{uniqueKey("semmutex")};
    struct Shared
    {
        std::atomic<int> holders, overlaps, entries;
    };
    void* mem = mmap(nullptr, sizeof(Shared), PROT_READ | PROT_WRITE, MAP_SHARED | MAP_ANONYMOUS, -1, 0);
    ASSERT_NE(mem, MAP_FAILED);
    auto* shared = new (mem) Shared{};
    auto hammer = [&] {
        ASystemSemaphore sem(cleanup.key, 1, ASystemSemaphore::Open);
        for (int i = 0; i < 400; ++i) {
            if (!sem.acquire())
                return 1;
            if (shared->holders.fetch_add(1) != 0)
                shared->overlaps++;
            shared->entries++;
            sched_yield();
            shared->holders--;
            if (!sem.release(1))
                return 2;
        }
        return 0;
    };
    pid_t child = spawnChild(hammer);
    int mine = hammer();
    EXPECT_EQ(waitChild(child), 0);
    EXPECT_EQ(mine, 0);
    EXPECT_EQ(shared->overlaps.load(), 0);
    EXPECT_EQ(shared->entries.load(), 800);
    EXPECT_EQ(semValue(semFile(cleanup.key)), 1);
    munmap(mem, sizeof(Shared));
}

// A waiter blocks while another process holds the semaphore; killing the holder gives it back.
TEST(ASystemSemaphore, AHolderThatDiesReleasesIt)
{
    IpcCleanup cleanup{uniqueKey("semundo")};
    const AString file = semFile(cleanup.key);
    ASystemSemaphore sem(cleanup.key, 1, ASystemSemaphore::Open);
    int ready[2];
    ASSERT_EQ(pipe(ready), 0);
    pid_t holder = spawnChild([&] {
        ASystemSemaphore s(cleanup.key, 1, ASystemSemaphore::Open);
        if (!s.acquire())
            return 1;
        char c = 1;
        if (write(ready[1], &c, 1) != 1)
            return 2;
        for (;;)
            pause();
    });
    char c;
    ASSERT_EQ(read(ready[0], &c, 1), 1);
    EXPECT_EQ(semValue(file), 0);

    pid_t waiter = spawnChild([&] {
        ASystemSemaphore s(cleanup.key, 1, ASystemSemaphore::Open);
        return s.acquire() && s.release(1) ? 0 : 1;
    });
    EXPECT_TRUE(waitFor([&] { return semWaiters(file) == 1; }));

    kill(holder, SIGKILL);
    EXPECT_EQ(waitChild(holder), 128 + SIGKILL);
    EXPECT_EQ(waitChild(waiter), 0);
    EXPECT_EQ(semValue(file), 1);
    EXPECT_TRUE(sem.acquire());
    close(ready[0]);
    close(ready[1]);
}

// An acquire with a limit gives up once the limit has passed while another process holds the semaphore,
// and gets it at once when it is free. The acquire runs in a child, so that one that never returns
// fails here instead of hanging the suite.
TEST(ASystemSemaphore, ABoundedAcquireGivesUpWhileAnotherProcessHoldsIt)
{
    IpcCleanup cleanup{uniqueKey("semlimit")};
    ASystemSemaphore sem(cleanup.key, 1, ASystemSemaphore::Open);
    EXPECT_EQ(sem.ownerUid(), long(geteuid()));
    int ready[2];
    ASSERT_EQ(pipe(ready), 0);
    pid_t holder = spawnChild([&] {
        ASystemSemaphore s(cleanup.key, 1, ASystemSemaphore::Open);
        char c = 1;
        if (!s.acquire(1000) || write(ready[1], &c, 1) != 1)
            return 1;
        for (;;)
            pause();
    });
    char c;
    ASSERT_EQ(read(ready[0], &c, 1), 1);

    // Exit code 0: gave up within 250 ms to 3 s, with its own error.
    pid_t waiter = spawnChild([&] {
        ASystemSemaphore s(cleanup.key, 1, ASystemSemaphore::Open);
        Stopwatch waited;
        if (s.acquire(250))
            return 1;
        if (s.error() != ASemaphore::TimedOut ||
            s.errorString() != "SystemSemaphore ASystemSemaphore::modify: timed out")
            return 2;
        const long ms = waited.elapsedMs();
        return ms >= 250 && ms < 3000 ? 0 : 3;
    });
    int status = 0;
    const bool ended =
        waitFor([&] { return waitpid(waiter, &status, WNOHANG) == waiter; }, std::chrono::seconds(10));
    if (!ended) {
        kill(waiter, SIGKILL);
        waitChild(waiter);
    }
    EXPECT_TRUE(ended) << "the bounded acquire still waited after 10 s";
    EXPECT_TRUE(ended && WIFEXITED(status) && WEXITSTATUS(status) == 0) << "status " << status;

    kill(holder, SIGKILL);
    EXPECT_EQ(waitChild(holder), 128 + SIGKILL);
    Stopwatch released;
    EXPECT_TRUE(sem.acquire(5000));
    EXPECT_LT(released.elapsedMs(), 4000); // not the 5 s the acquire may wait
    EXPECT_EQ(sem.error(), 0);
    EXPECT_TRUE(sem.release(1));
    close(ready[0]);
    close(ready[1]);
}

TEST(ASystemSemaphore, ARemovedSemaphoreIsRebuiltWithItsInitialValue)
{
    IpcCleanup cleanup{uniqueKey("semrebuild")};
    const AString file = semFile(cleanup.key);
    ASystemSemaphore sem(cleanup.key, 1, ASystemSemaphore::Open);
    ASSERT_EQ(semValue(file), 1);
    ASSERT_EQ(semctl(semget(keyOf(file), 1, 0), 0, IPC_RMID), 0);

    // Rebuilt at 1 (never 0, which would hang every later acquire), then released by 1.
    ASSERT_TRUE(sem.release(1)) << sem.errorString();
    EXPECT_EQ(semValue(file), 2);
    EXPECT_TRUE(sem.acquire());
    EXPECT_TRUE(sem.acquire());
    EXPECT_EQ(semValue(file), 0);
    EXPECT_TRUE(sem.release(1));
}

TEST(ASystemSemaphore, FailuresCarryTheirOwnCodeEachTime)
{
    IpcCleanup cleanup{uniqueKey("semrange")};
    ASystemSemaphore sem(cleanup.key, 1, ASystemSemaphore::Open);
    // The same failure twice is reported the same way twice; a release beyond 16 bits fails, never waits.
    for (int n : {32767, 32767, 40000}) {
        EXPECT_FALSE(sem.release(n));
        EXPECT_EQ(sem.error(), ASemaphore::OutOfResources);
        EXPECT_EQ(sem.errorString(), "SystemSemaphore ASystemSemaphore::modify: out of resources");
    }
    EXPECT_TRUE(sem.acquire());
    EXPECT_EQ(sem.error(), 0);
}

} // namespace
