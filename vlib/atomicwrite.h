// Files replaced as a whole, so a crash, a power cut or a full disk never leaves half of one under the name.
#pragma once

#include <sys/types.h>

#include <cstdio>
#include <string>

#include "vlib/astring.h"

struct Folder;

// A new file made to replace another once written whole. It holds the file's lock until it goes, after
// the file is renamed or removed, so no clean-up removes the file meanwhile (closing file keeps the lock).
// It holds its folder too: the rename and the removal act there, whatever becomes of the folder's path.
struct TemporaryFile
{
    FILE* file = nullptr; // open for reading and writing, empty; null when none could be made
    AString path;         // stem + ".tmp." + process id + "." + a serial number (for what is shown)
    AString name;         // the file's name in folder
    int folder = -1;      // the folder that holds it (owned), -1 without file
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
// createTemporaryFile of stem, a name in the open folder (shown as folder.path + stem): made, locked,
// cleaned up and later renamed or removed relative to folder's descriptor, never by a path.
TemporaryFile createTemporaryFile(const Folder& folder, const AString& stem, mode_t perms);
// Renames the temporary file over name in its own folder (relative to the descriptor it holds; a link at
// name is replaced, never followed), then flushes that folder so that the new name survives a power cut (a
// folder that cannot be flushed leaves the rename as it is). False, with nothing renamed, when the rename
// fails.
bool renameTemporaryFile(const TemporaryFile& made, const AString& name);
// Removes the temporary file's name from its folder, relative to the descriptor it holds.
void removeTemporaryFile(const TemporaryFile& made);

// Writes data to a new temporary file beside path (never one found at its name), flushes it to disk and
// renames it over path. False, with path untouched and the temporary file removed, when any step fails.
bool writeFileAtomically(const AString& path, const std::string& data);
// writeFileAtomically of name (one word) in the open folder, every step relative to its descriptor: a
// folder removed meanwhile gets nothing, and nothing is written where its path leads now.
bool writeFileAtomically(const Folder& folder, const AString& name, const std::string& data);

// Writes the file's buffered data and flushes it to disk; false when either step fails.
bool flushToDisk(FILE* file);
