// Files replaced as a whole, so a crash, a power cut or a full disk never leaves half of one under the name.
#pragma once

#include <cstdio>
#include <string>

#include "vlib/astring.h"

// Writes data to a new temporary file beside path (never one found at its name), flushes it to disk and
// renames it over path. False, with path untouched and the temporary file removed, when any step fails.
bool writeFileAtomically(const AString& path, const std::string& data);

// Writes the file's buffered data and flushes it to disk; false when either step fails.
bool flushToDisk(FILE* file);

// Renames from over to, then flushes to's folder so that the new name survives a power cut (a folder that
// cannot be flushed leaves the rename as it is). False, with nothing renamed, when the rename fails.
bool renameDurably(const AString& from, const AString& to);
