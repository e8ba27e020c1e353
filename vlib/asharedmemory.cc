/*
 * Implements the System V segment behind ASharedMemory: the key string becomes a key-file path,
 * ftok turns that file into a System V key, and shmget, shmat, shmdt and shmctl create, attach and
 * remove the segment. ASharedMemoryCommon holds the shared state (key, native key, address, size,
 * access, error) and the embedded semaphore used as the lock. The derived class supplies the
 * native key, the cached System V key and its check. create and attach both begin with prepareKey,
 * which clears the cached key and keys the semaphore, and valid then derives the key again. read
 * and write go through checkRange against the size that attach takes from IPC_STAT.
 */
#include "vlib/asharedmemory.h"

#include <fcntl.h>
#include <sys/ipc.h>
#include <sys/shm.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

// The semaphore starts without a key; prepareKey gives it the segment's key before any create or
// attach.
ASharedMemoryCommon::ASharedMemoryCommon() : _semaphore(AString(), 0, ASystemSemaphore::Open) {}

void ASharedMemoryCommon::setKey(const AString& key)
{
    // Returns early only when both the key and the native key derived from it are unchanged.
    // Otherwise the old attachment is dropped and the cached System V key cleared, so none of it
    // carries over to the new name.
    if (key == _key && makeNativeKey(key) == _nativeKey)
        return;
    if (isAttached())
        detach();
    resetHandle();
    _key = key;
    _nativeKey = makeNativeKey(key);
}

bool ASharedMemoryCommon::prepareKey()
{
    // Clearing the cached key makes valid run ftok again on the key file as it is now.
    if (!resetHandle())
        return false;
    _semaphore.setKey(_key, 1, ASystemSemaphore::Open);
    if (_semaphore.error() != ASemaphore::NoError) {
        _error = SemaphoreError;
        _errorString = _semaphore.errorString();
        return false;
    }
    _error = NoError;
    _errorString.clear();
    return true;
}

bool ASharedMemoryCommon::lock(int limitMs)
{
    // Holding the lock is tracked per object, so a second lock does not acquire the semaphore
    // again and one unlock releases it.
    if (_lockedByMe)
        return true;
    if (!_semaphore.acquire(limitMs)) {
        _error = LockError;
        _errorString = "Failed to obtain memlock";
        return false;
    }
    _lockedByMe = true;
    return true;
}

bool ASharedMemoryCommon::unlock()
{
    if (!_lockedByMe)
        return false;
    // The flag is cleared even when the release fails, so a later lock acquires again instead of
    // assuming it still holds the lock.
    _lockedByMe = false;
    if (!_semaphore.release(1)) {
        _error = LockError;
        _errorString = "Failed to unlock mem";
        return false;
    }
    return true;
}

bool ASharedMemoryCommon::checkRange(size_t n, size_t offset, const char* what)
{
    // Written as n <= size - offset, not offset + n <= size, so a huge n cannot wrap around.
    // Example: size 100, offset 90, n 20 gives 20 > 10, so the range is refused.
    if (isAttached() && offset <= size_t(_size) && n <= size_t(_size) - offset)
        return true;
    _error = KeyError;
    _errorString = AString("ASharedMemory::") + what + " outside the attached segment";
    return false;
}

bool ASharedMemoryCommon::read(void* out, size_t n, size_t offset)
{
    if (!checkRange(n, offset, "read"))
        return false;
    std::memcpy(out, static_cast<const char*>(_address) + offset, n);
    return true;
}

bool ASharedMemoryCommon::write(const void* in, size_t n, size_t offset)
{
    if (!checkRange(n, offset, "write"))
        return false;
    if (_access != ReadWrite) {
        _error = PermissionDenied;
        _errorString = "ASharedMemory::write on a read-only attachment";
        return false;
    }
    std::memcpy(static_cast<char*>(_address) + offset, in, n);
    return true;
}

void ASharedMemoryCommon::setErrorString(const AString& operation)
{
    static const int codes[6] = {PermissionDenied, AlreadyExists, NotFound,
                                 OutOfResources,   InvalidId,     UnknownError};
    setIpcError(codes, "ASharedMemoryCommon ", operation, _error, _errorString);
}

ASharedMemory::ASharedMemory(const AString& key)
{
    setKey(key);
}

ASharedMemory::~ASharedMemory()
{
    if (isAttached())
        detach();
    setKey(AString());
}

AString ASharedMemory::makeNativeKey(const AString& key) const
{
    return ASystemSemaphore::makeKeyFileName(key, "qipc_sharedmemory_");
}

bool ASharedMemory::resetHandle()
{
    _unixKey = 0;
    return true;
}

bool ASharedMemory::valid()
{
    // A nonzero key is the cached ftok result; resetHandle zeroes it to force a new derivation.
    if (_unixKey != 0)
        return true;
    _error = KeyError;
    if (_nativeKey.empty()) {
        _errorString = "ASharedMemory::valid native key empty";
        return false;
    }
    struct stat st = {};
    // ftok needs an existing file; checking with stat first gives a distinct message when the file
    // is missing.
    if (stat(_nativeKey.c_str(), &st) != 0) {
        _errorString = "ASharedMemory::valid native keyfile does not exist";
        return false;
    }
    _unixKey = ftok(_nativeKey.c_str(), 'Q');
    // ftok gives -1 on failure; setting the key back to 0 keeps the cache empty.
    if (_unixKey < 0) {
        _unixKey = 0;
        _errorString = "ASharedMemory::valid (ftok)";
        return false;
    }
    _error = NoError;
    return true;
}

bool ASharedMemory::create(int size, Access access)
{
    if (!prepareKey())
        return false;
    // The lock of a new segment starts free, whatever a vanished one left behind.
    _semaphore.setKey(_key, 1, ASystemSemaphore::Create);
    if (size <= 0)
        return false;

    // O_EXCL tells a key file made by this call from one that already exists. EEXIST is accepted
    // because an existing file serves ftok equally; createdFile records whether this call may
    // unlink the file on failure.
    int fd = open(_nativeKey.c_str(), O_RDWR | O_CREAT | O_EXCL, 0640);
    if (fd < 0 && errno != EEXIST) {
        _error = KeyError;
        _errorString = "ASharedMemory::create failed to create Qt mem ID file";
        return false;
    }
    bool createdFile = fd >= 0;
    if (fd >= 0)
        close(fd);
    if (!valid()) {
        if (createdFile)
            unlink(_nativeKey.c_str());
        return false;
    }
    // IPC_EXCL makes shmget fail when a segment already exists under the key, so create never
    // takes over another process's segment.
    if (shmget(_unixKey, size_t(size), IPC_CREAT | IPC_EXCL | 0600) < 0) {
        setErrorString("ASharedMemory::create");
        // A key file that another process's segment still needs stays.
        if (createdFile && _error != AlreadyExists)
            unlink(_nativeKey.c_str());
        return false;
    }
    return attach(access);
}

bool ASharedMemory::attach(Access access)
{
    // Refuses a second attachment through the same object. prepareKey keys the lock, and valid
    // derives the System V key.
    if (isAttached() || !prepareKey() || !valid()) {
        setErrorString("ASharedMemory::attach (init)");
        return false;
    }
    // Size 0 looks up an existing segment without creating one; the permission bits asked for
    // match the access.
    int id = shmget(_unixKey, 0, access == ReadWrite ? 0600 : 0400);
    if (id < 0) {
        setErrorString("ASharedMemory::attach (shmget)");
        return false;
    }
    void* address = shmat(id, nullptr, access == ReadWrite ? 0 : SHM_RDONLY);
    // shmat reports failure as (void*)-1, not as null.
    if (address == reinterpret_cast<void*>(-1)) {
        _size = 0;
        _address = nullptr;
        setErrorString("ASharedMemory::attach (shmat)");
        return false;
    }
    _address = address;
    _access = access;
    struct shmid_ds ds = {};
    // An attach learns the segment's size only here; checkRange depends on it, and the address
    // stays set, so the object counts as attached.
    if (shmctl(id, IPC_STAT, &ds) < 0) {
        _size = 0; // attached, but nothing of it may be read before its size is known
        setErrorString("ASharedMemory::attach (shmctl)");
        return false;
    }
    _size = int64_t(ds.shm_segsz);
    return true;
}

bool ASharedMemory::detach()
{
    if (!isAttached())
        return true;
    if (shmdt(_address) < 0) {
        setErrorString("ASharedMemory::detach (shmdt)");
        return false;
    }
    _size = 0;
    _address = nullptr;

    // Must run before resetHandle, which zeroes the key used here. If the segment is gone, shmget
    // gives -1 and shmctl then fails with EINVAL, which counts as success.
    int id = shmget(_unixKey, 0, 0400);
    resetHandle();
    struct shmid_ds ds = {};
    if (shmctl(id, IPC_STAT, &ds) < 0)
        return errno == EINVAL; // already gone
    // shm_nattch counts the attachments that remain; removal is left to the last process.
    if (ds.shm_nattch != 0)
        return true; // another process still uses it
    if (shmctl(id, IPC_RMID, nullptr) < 0) {
        setErrorString("ASharedMemory::detach (shmctl)");
        return errno == EINVAL;
    }
    // The key file goes only together with the segment, so other processes keep deriving the same
    // key while the segment lives.
    unlink(_nativeKey.c_str());
    return true;
}
