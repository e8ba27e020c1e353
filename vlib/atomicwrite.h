// Files replaced as a whole, so a crash, a power cut or a full disk never leaves half of one under the name.
#pragma once

#include <sys/types.h>

#include <cstdio>
#include <string>

#include "vlib/astring.h"

// A new file made to replace another once written whole. It holds the file's lock until it goes, after
// the file is renamed or removed, so no clean-up removes the file meanwhile (closing file keeps the lock).
struct TemporaryFile
{
    FILE* file = nullptr; // open for reading and writing, empty; null when none could be made
    AString path;         // stem + ".tmp." + process id + "." + a serial number
    int error = 0;        // errno when file is null
    int held = -1;        // another descriptor of file's open file description, keeping its lock; -1 without file

    TemporaryFile() = default;
    TemporaryFile(TemporaryFile&& other) noexcept;
    TemporaryFile& operator=(TemporaryFile&&) = delete;
    ~TemporaryFile();
};

// Creates a new file at the first free name stem + ".tmp.PID.N" of this process: whatever stands at a name
// (a file, a link, a folder, a device) is passed over for the next one, never opened.
// First removes the regular files at stem's temporary names that no writer holds (what a crash or a kill
// left, whatever process id the name carries: ids repeat in a container and differ across pid
// namespaces). A writer holds its file by an exclusive lock of its own open file description, taken right
// after the exclusive create; the clean-up removes a file only while it holds that file's lock itself and
// the name still leads to the file it locked. A file just made, not yet locked, may be taken and removed
// that way: its writer then finds the lock taken or the name no longer its file, and moves to the next
// name, so no writer's file is removed while it writes. Where the file system refuses locks, nothing is
// removed.
TemporaryFile createTemporaryFile(const AString& stem, mode_t perms);

// Writes data to a new temporary file beside path (never one found at its name), flushes it to disk and
// renames it over path. False, with path untouched and the temporary file removed, when any step fails.
bool writeFileAtomically(const AString& path, const std::string& data);

// Writes the file's buffered data and flushes it to disk; false when either step fails.
bool flushToDisk(FILE* file);

// Renames from over to, then flushes to's folder so that the new name survives a power cut (a folder that
// cannot be flushed leaves the rename as it is). False, with nothing renamed, when the rename fails.
bool renameDurably(const AString& from, const AString& to);
