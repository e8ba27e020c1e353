/*
 * Support for the inter-process tests: it names System V semaphores and segments by key files
 * through ftok, reads their state from outside with semctl and shmget, tears down what a test left
 * behind, and runs test bodies in forked children.
 */
#include "ipc_test_support.h"

#include <sys/ipc.h>
#include <sys/sem.h>
#include <sys/shm.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>

#include "vlib/asystemsemaphore.h"

AString uniqueKey(const char* base)
{
    static int calls = 0;
    AString key = AString(base) + "-";
    // Spells pid * 100 + call count in base 26, lowest digit first: pid 1234 on the first call
    // gives 123400, written "eoah" (digits 4, 14, 0, 7).
    for (long v = long(getpid()) * 100 + calls++; v > 0; v /= 26)
        key += char('a' + v % 26);
    return key;
}

key_t keyOf(const AString& keyFile)
{
    return ftok(keyFile.c_str(), 'Q');
}

static int semIdOf(const AString& keyFile)
{
    key_t k = keyOf(keyFile);
    // Flags 0 only look the set up and create nothing, so a missing semaphore gives -1.
    return k == -1 ? -1 : semget(k, 1, 0);
}

int semValue(const AString& keyFile)
{
    int id = semIdOf(keyFile);
    return id < 0 ? -1 : semctl(id, 0, GETVAL);
}

int semWaiters(const AString& keyFile)
{
    int id = semIdOf(keyFile);
    return id < 0 ? -1 : semctl(id, 0, GETNCNT);
}

int semMode(const AString& keyFile)
{
    int id = semIdOf(keyFile);
    struct semid_ds ds = {};
    return id < 0 || semctl(id, 0, IPC_STAT, &ds) < 0 ? -1 : int(ds.sem_perm.mode & 0777);
}

int shmId(const AString& keyFile)
{
    key_t k = keyOf(keyFile);
    return k == -1 ? -1 : shmget(k, 0, 0);
}

bool fileExists(const AString& path)
{
    struct stat st = {};
    return stat(path.c_str(), &st) == 0;
}

int fileMode(const AString& path)
{
    struct stat st = {};
    return stat(path.c_str(), &st) == 0 ? int(st.st_mode & 0777) : -1;
}

IpcCleanup::~IpcCleanup()
{
    AString semFile = ASystemSemaphore::makeKeyFileName(key, "qipc_systemsem_");
    AString shmFile = ASystemSemaphore::makeKeyFileName(key, "qipc_sharedmemory_");
    // The objects are removed before their key files are unlinked, because ftok needs the file to
    // find them.
    if (int id = semIdOf(semFile); id >= 0)
        semctl(id, 0, IPC_RMID);
    if (int id = shmId(shmFile); id >= 0)
        shmctl(id, IPC_RMID, nullptr);
    unlink(semFile.c_str());
    unlink(shmFile.c_str());
}

pid_t spawnChild(const std::function<int()>& body)
{
    pid_t pid = fork();
    if (pid == 0)
        _exit(body()); // no destructors, no test framework teardown in the child
    return pid;
}

int waitChild(pid_t pid)
{
    int status = 0;
    // A signal during the wait restarts it; any other failure gives -1.
    while (waitpid(pid, &status, 0) < 0)
        if (errno != EINTR)
            return -1;
    return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
}
