// ASystemSemaphore: a counting semaphore shared between processes, one System V semaphore named by a text
// key; every operation is undone by the kernel when the process ends, so a holder that dies releases it.
#pragma once

#include <sys/types.h>

#include "vlib/astring.h"

// Describes the System V failure in errno: code = codes[row] for the rows permission denied, already
// exists, does not exist, out of resources, invalid id, anything else; text = prefix + operation + reason.
void setIpcError(const int (&codes)[6], const char* prefix, const AString& operation, int& code,
                 AString& text);

// ASemaphore: what every inter-process semaphore shares: its key, its last error, acquire and release.
// Failures are reported by result, with a code and a text left on the object; nothing throws.
class ASemaphore
{
public:
    enum Error
    {
        NoError = 0,
        PermissionDenied = 1,
        KeyError = 2,
        AlreadyExists = 3,
        NotFound = 4,
        OutOfResources = 5,
        InvalidId = 6,
        UnknownError = 7,
        TimedOut = 8,
    };

    virtual ~ASemaphore() = default;

    // Takes one unit, waiting while none is free: at most limitMs when that is 0 or more, after which it
    // is false with error() TimedOut; a negative limit waits as long as it takes.
    bool acquire(int limitMs = -1) { return modify(-1, limitMs); }
    // Gives n units back; n == 0 is true at once, a negative n false at once.
    bool release(int n = 1);

    const AString& key() const { return _key; }
    int error() const { return _error; }
    const AString& errorString() const { return _errorString; }

protected:
    // Adds n to the value; a negative n waits while the value is below -n, at most limitMs when that is
    // 0 or more.
    virtual bool modify(int n, int limitMs) = 0;
    // Sets the code and "SystemSemaphore " + operation + reason from errno.
    void setErrorString(const AString& operation);

    AString _key;
    AString _errorString;
    int _error = NoError;
};

class ASystemSemaphore : public ASemaphore
{
public:
    // Open: use the semaphore if it exists, else create it with the initial value.
    // Create: create it or take over an existing one; either way it is set to the initial value.
    enum Mode
    {
        Open = 0,
        Create = 1
    };

    ASystemSemaphore(const AString& key, int initialValue, Mode mode);
    ASystemSemaphore(const ASystemSemaphore&) = delete;
    ASystemSemaphore& operator=(const ASystemSemaphore&) = delete;
    // Leaves the semaphore and its key file in the system for the next process.
    ~ASystemSemaphore() override = default;

    // Moves to key, first removing what this object created. An empty key, or the same key in open mode,
    // changes nothing. On failure key() is empty and error() tells why.
    void setKey(const AString& key, int initialValue, Mode mode);

    // "/tmp/" + prefix + the key's ASCII letters: the key's text alone names it, so every process, from any
    // working directory, finds the same file, and nothing is read to build the name.
    static AString makeKeyFileName(const AString& key, const AString& prefix);

    // The key file whose inode names the System V semaphore.
    const AString& fileName() const { return _fileName; }
    // The user id that owns the semaphore; -1 when this object has none or its owner cannot be read.
    long ownerUid() const;

protected:
    bool modify(int n, int limitMs) override;

private:
    bool handle(Mode mode, int initialValue);
    void cleanup();
    bool fail(const AString& operation);

    key_t _unixKey = -1;
    int _semaphoreId = -1;
    bool _createdFile = false;      // cleanup deletes the key file
    bool _createdSemaphore = false; // cleanup removes the semaphore
    AString _fileName;
    int _initialValue = 0; // a semaphore rebuilt after it vanished starts here
};
