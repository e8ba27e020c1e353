// ASharedMemory: a named System V shared-memory segment for small records that processes of the program
// exchange, with its own cross-process lock; the last process to detach removes the segment.
#pragma once

#include <sys/types.h>

#include <cstddef>
#include <cstdint>

#include "vlib/astring.h"
#include "vlib/asystemsemaphore.h"

// ASharedMemoryCommon: what every shared-memory variant shares: key, lock, error state and the checked
// access to the attached bytes. Failures are reported by result plus error() and errorString().
class ASharedMemoryCommon
{
public:
    enum Access
    {
        ReadOnly = 0,
        ReadWrite = 1
    };
    enum Error
    {
        NoError = 0,
        PermissionDenied = 1,
        KeyError = 3,
        AlreadyExists = 4,
        NotFound = 5,
        LockError = 6,
        OutOfResources = 7,
        InvalidId = 8,
        SemaphoreError = 9,
        UnknownError = 10,
    };

    ASharedMemoryCommon();
    ASharedMemoryCommon(const ASharedMemoryCommon&) = delete;
    ASharedMemoryCommon& operator=(const ASharedMemoryCommon&) = delete;
    virtual ~ASharedMemoryCommon() = default;

    // Creates the segment with size bytes and attaches it; false when it exists already or size < 1.
    virtual bool create(int size, Access access) = 0;
    // Attaches a segment that some process created; false when there is none.
    virtual bool attach(Access access) = 0;
    // Detaches; the last process to detach also removes the segment.
    virtual bool detach() = 0;
    bool isAttached() const { return _address != nullptr; }

    // Moves to another key, detaching first; the same key changes nothing.
    void setKey(const AString& key);

    // The cross-process lock around reads and writes of the segment, waited for at most limitMs when that
    // is 0 or more. A second lock through the same object succeeds without waiting; unlock without lock
    // is false.
    bool lock(int limitMs = -1);
    bool unlock();
    // The semaphore behind lock(): why it was not had (ASemaphore::TimedOut), its key and owner.
    const ASystemSemaphore& lockSemaphore() const { return _semaphore; }

    // Copy n bytes at offset out of or into the attached segment. False (KeyError) unless the segment is
    // attached and holds offset + n bytes, so a foreign segment under the same key cannot make a reader or
    // writer run past its end; write is also false on a read-only attachment.
    bool read(void* out, size_t n, size_t offset = 0);
    bool write(const void* in, size_t n, size_t offset = 0);

    const AString& key() const { return _key; }
    const AString& nativeKey() const { return _nativeKey; }
    int64_t size() const { return _size; }
    int error() const { return _error; }
    const AString& errorString() const { return _errorString; }

protected:
    virtual AString makeNativeKey(const AString& key) const = 0;
    virtual bool resetHandle() = 0;
    virtual bool valid() = 0;
    // Keys the embedded lock like the segment; runs at the start of every attach and create.
    bool prepareKey();
    // Sets the code and "ASharedMemoryCommon " + operation + reason from errno.
    void setErrorString(const AString& operation);
    bool checkRange(size_t n, size_t offset, const char* what);

    AString _key;
    AString _nativeKey;
    int64_t _size = 0;
    int _error = NoError;
    AString _errorString;
    ASystemSemaphore _semaphore;
    void* _address = nullptr;
    Access _access = ReadOnly;
    bool _lockedByMe = false;
};

class ASharedMemory : public ASharedMemoryCommon
{
public:
    // Computes the native key only: nothing is created in the system.
    explicit ASharedMemory(const AString& key = AString());
    // Detaches (removing the segment when no other process is attached); the lock stays in the system.
    ~ASharedMemory() override;

    bool create(int size, Access access) override;
    bool attach(Access access) override;
    bool detach() override;

protected:
    // "/tmp/qipc_sharedmemory_" + the key's letters.
    AString makeNativeKey(const AString& key) const override;
    bool resetHandle() override;
    // Derives the System V key from the key file.
    bool valid() override;

private:
    key_t _unixKey = 0;
};
