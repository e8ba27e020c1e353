// printable: outside text (a pool's, a board's, a web server's) made safe to show on a terminal.
#pragma once

#include <cstddef>

#include "vlib/astring.h"

// The text with every control byte (below 0x20, and 0x7F) written as "\xNN", so no escape sequence
// or line break from outside reaches the console; cut to maxBytes first (0: no cut), "..." marking a cut.
AString printable(const AString& text, size_t maxBytes = 0);
