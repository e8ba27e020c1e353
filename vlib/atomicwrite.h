// writeFileAtomically: replaces a small file as a whole, so a crash or a full disk never leaves half of it.
#pragma once

#include <string>

#include "vlib/astring.h"

// Writes data to a temporary file beside path, flushes it to disk and renames it over path. False, with
// path untouched and the temporary file removed, when any step fails.
bool writeFileAtomically(const AString& path, const std::string& data);
