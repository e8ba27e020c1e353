/*
 * Runs a counting semaphore shared between processes on one System V semaphore. A text key becomes
 * a file name under /tmp, ftok turns that file's inode into an IPC key, and semget finds or
 * creates the semaphore under it. setKey resets the object through cleanup and then calls handle;
 * acquire and release both go through modify, which retries interrupted waits and rebuilds a
 * vanished semaphore once. _createdFile and _createdSemaphore decide what cleanup deletes, and
 * fail keeps an error readable across the cleanup that would otherwise clear it.
 */
#include "vlib/asystemsemaphore.h"

#include <fcntl.h>
#include <sys/ipc.h>
#include <sys/sem.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <climits>
#include <ctime>

#include "vlib/stopwatch.h"

// Only the key's letters follow this prefix, so key "my-lock 1" names
// "/tmp/qipc_systemsem_mylock", and keys that differ only in other characters share one semaphore.
static const char* const keyFilePrefix = "qipc_systemsem_";

bool ASemaphore::release(int n)
{
    if (n == 0)
        return true;
    if (n < 0)
        return false;
    // A positive n adds units and does not wait, so no time limit is passed.
    return modify(n, -1);
}

void setIpcError(const int (&codes)[6], const char* prefix, const AString& operation, int& code,
                 AString& text)
{
    // Every failure maps its own errno, also when the previous failure had the same one.
    static const char* const reasons[] = {": permission denied", ": already exists",       ": does not exist",
                                          ": out of resources",  ": invalid semaphore ID", ": Unknown error"};
    // row indexes both reasons and the caller's codes, so both tables must keep this order; errno
    // EIDRM, for example, gives row 4, InvalidId and ": invalid semaphore ID".
    int row;
    switch (errno) {
    case EPERM:
    case EACCES:
        row = 0;
        break;
    case EEXIST:
        row = 1;
        break;
    case ENOENT:
        row = 2;
        break;
    case ERANGE:
    case ENOSPC:
        row = 3;
        break;
    case EINVAL:
    case EIDRM:
        row = 4;
        break;
    default:
        row = 5;
    }
    code = codes[row];
    text = prefix + operation + reasons[row];
}

void ASemaphore::setErrorString(const AString& operation)
{
    // Listed in the row order setIpcError uses; reordering these pairs errors with the wrong
    // codes.
    static const int codes[6] = {PermissionDenied, AlreadyExists, NotFound,
                                 OutOfResources,   InvalidId,     UnknownError};
    setIpcError(codes, "SystemSemaphore ", operation, _error, _errorString);
}

ASystemSemaphore::ASystemSemaphore(const AString& key, int initialValue, Mode mode)
{
    setKey(key, initialValue, mode);
}

AString ASystemSemaphore::makeKeyFileName(const AString& key, const AString& prefix)
{
    AString letters;
    for (char c : key)
        if ((c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z'))
            letters += c;
    return "/tmp/" + prefix + letters;
}

void ASystemSemaphore::setKey(const AString& key, int initialValue, Mode mode)
{
    // Create mode with the same key is not skipped, so it runs again and resets the value.
    if (key.empty() || (key == _key && mode == Open))
        return;
    _error = NoError;
    _errorString.clear();
    // Runs while _fileName still holds the old name, so a key file this object made is unlinked
    // under its own name.
    cleanup();
    _fileName = makeKeyFileName(key, keyFilePrefix);
    _key = key;
    _initialValue = initialValue;
    if (!handle(mode, initialValue))
        _key.clear();
}

// Records the failure of operation, then releases what this object owns; the failure stays readable.
bool ASystemSemaphore::fail(const AString& operation)
{
    setErrorString(operation);
    int code = _error;
    AString text = _errorString;
    cleanup();
    _error = code;
    _errorString = text;
    return false;
}

bool ASystemSemaphore::handle(Mode mode, int initialValue)
{
    cleanup();
    // O_EXCL shows whether this call made the file; EEXIST means another process made it, and it
    // is used as it stands.
    int fd = open(_fileName.c_str(), O_RDWR | O_CREAT | O_EXCL, 0640);
    if (fd < 0 && errno != EEXIST) {
        _error = KeyError;
        _errorString = "Can't create: " + _fileName;
        _semaphoreId = -1;
        return false;
    }
    // Only the inode matters to ftok, so the descriptor is closed at once; only a creator unlinks
    // the file later.
    _createdFile = fd >= 0;
    if (fd >= 0)
        close(fd);

    // Every process that finds the same file gets the same key; a file removed and made again has
    // a new inode and so a new key.
    _unixKey = ftok(_fileName.c_str(), 'Q');
    if (_unixKey == -1) {
        _error = KeyError;
        _errorString = "Can't create: " + _fileName;
        return false;
    }

    // The exclusive try shows whether this process made the semaphore; if it did, this object owns
    // both the semaphore and the file.
    _semaphoreId = semget(_unixKey, 1, IPC_CREAT | IPC_EXCL | 0600);
    if (_semaphoreId != -1) {
        _createdFile = _createdSemaphore = true;
    } else {
        if (errno != EEXIST)
            return fail("ASystemSemaphore::init");
        _semaphoreId = semget(_unixKey, 1, IPC_CREAT | 0600);
        if (_semaphoreId == -1)
            return fail("ASystemSemaphore::init");
    }
    // Create mode claims an existing semaphore, so cleanup removes it and the value below is set
    // even though it already existed.
    if (mode == Create)
        _createdFile = _createdSemaphore = true;

    // A negative initialValue leaves the value as it stands.
    if (_createdSemaphore && initialValue >= 0 && semctl(_semaphoreId, 0, SETVAL, initialValue) == -1)
        return fail("ASystemSemaphore::init");
    return true;
}

void ASystemSemaphore::cleanup()
{
    // Clears the error first, which is why fail saves and restores it around this call.
    _error = NoError;
    _errorString.clear();
    _unixKey = -1;
    if (_createdFile) {
        unlink(_fileName.c_str());
        _createdFile = false;
    }
    // IPC_RMID removes the semaphore for every process that uses it, not just this one.
    if (_createdSemaphore && _semaphoreId != -1 && semctl(_semaphoreId, 0, IPC_RMID) == -1)
        setErrorString("ASystemSemaphore::cleanup()");
    _createdSemaphore = false;
    _semaphoreId = -1;
}

// One semop with undo; with a limit, waits no longer than until deadlineMs on the monotonic clock.
static int semopUntil(int id, int n, int limitMs, int64_t deadlineMs)
{
    struct sembuf op = {};
    op.sem_num = 0;
    op.sem_op = short(n);
    op.sem_flg = SEM_UNDO;
    if (limitMs < 0)
        return semop(id, &op, 1);
    // The wait is recomputed from the deadline on each call, so retries never stretch the total
    // wait: with a 1500 ms limit and an interruption at 400 ms, the next wait is {1 s, 100000000
    // ns}. A deadline already past becomes a zero wait.
    const int64_t left = std::max<int64_t>(0, deadlineMs - monotonicMs());
    struct timespec wait = {time_t(left / 1000), long(left % 1000) * 1000000L};
    return semtimedop(id, &op, 1, &wait);
}

bool ASystemSemaphore::modify(int n, int limitMs)
{
    // A semaphore removed under us is rebuilt once, with the value this handle was made with (a rebuilt
    // lock at 0 would hang every later acquire); a second disappearance is reported, not chased.
    bool rebuilt = false;
    if (_semaphoreId != -1 && (n < SHRT_MIN || n > SHRT_MAX)) {
        errno = ERANGE; // cut to 16 bits, a large release would turn into a wait
        setErrorString("ASystemSemaphore::modify");
        return false;
    }
    // Interruptions and a rebuild take from the same limit.
    const int64_t deadlineMs = limitMs < 0 ? 0 : monotonicMs() + limitMs;
    // Ends when there is no semaphore, including when the rebuild in handle fails, which leaves
    // handle's error in place.
    while (_semaphoreId != -1) {
        if (semopUntil(_semaphoreId, n, limitMs, deadlineMs) == 0) {
            _error = NoError;
            _errorString.clear();
            return true;
        }
        if (errno == EINTR)
            continue;
        if (errno == EAGAIN && limitMs >= 0) {
            _error = TimedOut;
            _errorString = "SystemSemaphore ASystemSemaphore::modify: timed out";
            return false;
        }
        // EINVAL and EIDRM mean another process removed the semaphore under this id.
        if ((errno != EINVAL && errno != EIDRM) || rebuilt) {
            setErrorString("ASystemSemaphore::modify");
            return false;
        }
        rebuilt = true;
        // cleanup may unlink a key file this object made; handle then makes a new one, which gives
        // a new key.
        cleanup();
        handle(Open, _initialValue);
    }
    return false;
}

long ASystemSemaphore::ownerUid() const
{
    struct semid_ds ds = {};
    if (_semaphoreId == -1 || semctl(_semaphoreId, 0, IPC_STAT, &ds) == -1)
        return -1;
    return long(ds.sem_perm.uid);
}
