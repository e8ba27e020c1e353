/*
 * Tests ASharedMemory's life cycle over System V shared memory. A key maps to a key file under a
 * prefix. create makes the file and a segment, attach finds an existing one, and the last detach
 * removes both. Children from spawnChild check sharing across processes. shmctl IPC_STAT reads the
 * kernel's attach count directly, so a test can see the moment the segment is gone. Further cases
 * cover a segment left by a process that exited without cleanup, the per-object count on the
 * companion lock semaphore, bounds against a smaller segment not made by ASharedMemory, and
 * refusal for another uid.
 */
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/ipc.h>
#include <sys/shm.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstring>

#include "ipc_test_support.h"
#include "vlib/asharedmemory.h"

namespace {

// Shared-memory key files follow the semaphore class's naming rule with their own prefix, so the
// test can predict both the native key and the file path.
AString shmFile(const AString& key)
{
    return ASystemSemaphore::makeKeyFileName(key, "qipc_sharedmemory_");
}

int attachCount(int id)
{
    struct shmid_ds ds = {};
    // Returns -1 once IPC_STAT fails, which the tests read as the segment having been removed.
    return shmctl(id, IPC_STAT, &ds) < 0 ? -1 : int(ds.shm_nattch);
}

TEST(ASharedMemory, CreateAttachAndTheLastDetachRemovesIt)
{
    // Fixes the umask so the 0640 file mode checked below is not narrowed by the environment.
    umask(022);
    IpcCleanup cleanup{uniqueKey("shmlife")};
    const AString file = shmFile(cleanup.key);
    ASharedMemory owner(cleanup.key);
    EXPECT_EQ(owner.nativeKey(), file);
    EXPECT_FALSE(fileExists(file)); // constructing creates nothing

    EXPECT_FALSE(owner.attach(ASharedMemory::ReadWrite));
    EXPECT_EQ(owner.error(), ASharedMemory::NotFound);
    EXPECT_EQ(owner.errorString(), "ASharedMemoryCommon ASharedMemory::attach (init): does not exist");
    // A zero size fails without setting any error code.
    EXPECT_FALSE(owner.create(0, ASharedMemory::ReadWrite));
    EXPECT_EQ(owner.error(), 0);

    ASSERT_TRUE(owner.create(16, ASharedMemory::ReadWrite)) << owner.errorString();
    EXPECT_EQ(owner.size(), 16);
    // The key file gets 0640 while the segment itself is created 0600.
    EXPECT_EQ(fileMode(file), 0640);
    const int id = shmId(file);
    struct shmid_ds ds = {};
    ASSERT_EQ(shmctl(id, IPC_STAT, &ds), 0);
    EXPECT_EQ(ds.shm_perm.mode & 0777, 0600u);
    ASSERT_TRUE(owner.lock());
    EXPECT_TRUE(owner.write("0123456789abcdef", 16));
    EXPECT_TRUE(owner.unlock());

    // Another process attaches, reads the record, cannot create it again, and detaches.
    pid_t child = spawnChild([&] {
        ASharedMemory other(cleanup.key);
        char record[16];
        if (!other.attach(ASharedMemory::ReadWrite) || !other.lock() || !other.read(record, 16) ||
            !other.unlock())
            return 1;
        if (std::memcmp(record, "0123456789abcdef", 16) != 0)
            return 2;
        ASharedMemory second(cleanup.key);
        // A second handle's create on a live key must fail with AlreadyExists instead of reusing
        // the segment.
        if (second.create(16, ASharedMemory::ReadWrite) || second.error() != ASharedMemory::AlreadyExists)
            return 3;
        if (!fileExists(file))
            return 4;
        return other.detach() ? 0 : 5;
    });
    EXPECT_EQ(waitChild(child), 0);
    // After the child detaches, only the owner's attachment remains and the key file survives.
    EXPECT_EQ(attachCount(id), 1);
    EXPECT_TRUE(fileExists(file));

    {
        ASharedMemory reader(cleanup.key); // destroying a second handle leaves the segment to the owner
        ASSERT_TRUE(reader.attach(ASharedMemory::ReadOnly));
        // A read-only attach refuses writes.
        EXPECT_FALSE(reader.write("x", 1));
    }
    EXPECT_EQ(attachCount(id), 1);

    EXPECT_TRUE(owner.detach());
    // The owner's detach is the last one, so the segment and its key file are removed and a later
    // attach finds nothing.
    EXPECT_EQ(attachCount(id), -1);
    EXPECT_FALSE(fileExists(file));
    EXPECT_FALSE(owner.attach(ASharedMemory::ReadWrite));
}

TEST(ASharedMemory, ASegmentLeftByADeadProcessGoesWithTheNextDetach)
{
    IpcCleanup cleanup{uniqueKey("shmcrash")};
    const AString file = shmFile(cleanup.key);
    pid_t child = spawnChild([&] {
        ASharedMemory m(cleanup.key);
        _exit(m.create(16, ASharedMemory::ReadWrite) ? 0 : 1); // dies attached: no destructor runs
        return 1;
    });
    ASSERT_EQ(waitChild(child), 0);
    const int id = shmId(file);
    // The kernel drops the dead child's attachment, leaving a count of zero while the segment
    // still exists.
    EXPECT_EQ(attachCount(id), 0);
    {
        ASharedMemory probe(cleanup.key);
        EXPECT_TRUE(probe.attach(ASharedMemory::ReadWrite));
    }
    // The probe's attach and destruction make it the last detacher, so it removes the orphaned
    // segment and its file.
    EXPECT_EQ(attachCount(id), -1);
    EXPECT_FALSE(fileExists(file));
}

TEST(ASharedMemory, LockCountsOncePerObject)
{
    IpcCleanup cleanup{uniqueKey("shmlock")};
    const AString lockFile = ASystemSemaphore::makeKeyFileName(cleanup.key, "qipc_systemsem_");
    ASharedMemory m(cleanup.key);
    // Unlocking before any lock fails.
    EXPECT_FALSE(m.unlock());
    ASSERT_TRUE(m.create(16, ASharedMemory::ReadWrite));
    EXPECT_EQ(semValue(lockFile), 1);
    EXPECT_TRUE(m.lock());
    // A second lock on the same object does not decrement the semaphore again, and one unlock
    // restores it. A further unlock fails.
    EXPECT_TRUE(m.lock());
    EXPECT_EQ(semValue(lockFile), 0);
    EXPECT_TRUE(m.unlock());
    EXPECT_EQ(semValue(lockFile), 1);
    EXPECT_FALSE(m.unlock());
}

// A segment of someone else's under our key, smaller than our record: reads and writes stop at its end.
TEST(ASharedMemory, AForeignSegmentIsNeverOverrun)
{
    IpcCleanup cleanup{uniqueKey("shmforeign")};
    const AString file = shmFile(cleanup.key);
    int fd = open(file.c_str(), O_RDWR | O_CREAT | O_EXCL, 0640);
    ASSERT_GE(fd, 0);
    close(fd);
    // Makes a 4-byte segment with shmget directly, under the IPC key derived from the key file.
    ASSERT_GE(shmget(keyOf(file), 4, IPC_CREAT | IPC_EXCL | 0600), 0);

    ASharedMemory m(cleanup.key);
    ASSERT_TRUE(m.attach(ASharedMemory::ReadWrite)) << m.errorString();
    // size reports the segment's real 4 bytes, not the 16-byte record size.
    EXPECT_EQ(m.size(), 4);
    char record[16] = {};
    EXPECT_FALSE(m.read(record, 16));
    EXPECT_EQ(m.error(), ASharedMemory::KeyError);
    EXPECT_FALSE(m.write(record, 16));
    // The third argument is an offset. One byte at offset 4 lies past the end, and an offset of
    // size_t(-1) must be rejected instead of wrapping around.
    EXPECT_FALSE(m.read(record, 1, 4));
    EXPECT_FALSE(m.read(record, 2, size_t(-1)));
    EXPECT_TRUE(m.write("abcd", 4));
    // Two bytes from offset 2 of "abcd" give "cd".
    EXPECT_TRUE(m.read(record, 2, 2));
    EXPECT_EQ(std::string(record, 2), "cd");
    EXPECT_TRUE(m.detach());
    // This object's detach removes the segment and the file even though it created neither.
    EXPECT_FALSE(fileExists(file));
}

TEST(ASharedMemory, AnotherUserIsRefused)
{
    if (getuid() != 0)
        GTEST_SKIP() << "needs root to switch to another user";
    IpcCleanup cleanup{uniqueKey("shmuser")};
    ASharedMemory m(cleanup.key);
    ASSERT_TRUE(m.create(16, ASharedMemory::ReadWrite));
    pid_t child = spawnChild([&] {
        // Drops the child to another uid and gid; exit code 100 flags that the switch failed.
        if (setgid(65534) != 0 || setuid(65534) != 0)
            return 100;
        ASharedMemory other(cleanup.key);
        int first = other.attach(ASharedMemory::ReadWrite) ? 99 : other.error();
        int second = other.attach(ASharedMemory::ReadOnly) ? 99 : other.error();
        // Packs both results into one exit code, with 99 marking an unexpected success. The parent
        // expects PermissionDenied times 11, meaning both the read-write and the read-only attach
        // reported PermissionDenied.
        return first * 10 + second;
    });
    EXPECT_EQ(waitChild(child), ASharedMemory::PermissionDenied * 11);
}

} // namespace
