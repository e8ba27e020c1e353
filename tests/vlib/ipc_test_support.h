// Helpers for the inter-process tests: unique keys, outside views of System V objects, child processes.
#pragma once

#include <sys/types.h>

#include <functional>

#include "vlib/astring.h"

// A key of letters only (digits are dropped from key file names), unique to this process and call.
AString uniqueKey(const char* base);

// The System V key of a key file; -1 when the file is missing.
key_t keyOf(const AString& keyFile);
// Value, waiter count and permission bits of the semaphore named by a key file; -1 when there is none.
int semValue(const AString& keyFile);
int semWaiters(const AString& keyFile);
int semMode(const AString& keyFile);
// Id of the segment named by a key file; -1 when there is none.
int shmId(const AString& keyFile);
bool fileExists(const AString& path);
int fileMode(const AString& path);

// Removes whatever a test left of the semaphore and segment of key, and their key files.
struct IpcCleanup
{
    AString key;
    ~IpcCleanup();
};

// Runs body in a forked child that ends with body's result as exit code; returns the child's pid.
pid_t spawnChild(const std::function<int()>& body);
// Waits for the child; its exit code, or 128 + signal.
int waitChild(pid_t pid);
