// Files replaced as a whole, so a crash, a power cut or a full disk never leaves half of one under the name.
#pragma once

#include <sys/types.h>

#include <cstdio>
#include <string>

#include "vlib/astring.h"

// A new file made to replace another once written whole.
struct TemporaryFile
{
    FILE* file = nullptr; // open for reading and writing, empty; null when none could be made
    AString path;         // stem + ".tmp." + process id + "." + a serial number
    int error = 0;        // errno when file is null
};

// Creates a new file at the first free name stem + ".tmp.PID.N" of this process: whatever stands at a name
// (a file, a link, a folder, a device) is passed over for the next one, never opened. First removes the
// regular files at stem's temporary names whose process no longer runs (what a crash left); those of a
// live process stay.
TemporaryFile createTemporaryFile(const AString& stem, mode_t perms);

// Writes data to a new temporary file beside path (never one found at its name), flushes it to disk and
// renames it over path. False, with path untouched and the temporary file removed, when any step fails.
bool writeFileAtomically(const AString& path, const std::string& data);

// Writes the file's buffered data and flushes it to disk; false when either step fails.
bool flushToDisk(FILE* file);

// Renames from over to, then flushes to's folder so that the new name survives a power cut (a folder that
// cannot be flushed leaves the rename as it is). False, with nothing renamed, when the rename fails.
bool renameDurably(const AString& from, const AString& to);
