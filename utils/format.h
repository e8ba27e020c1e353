// Unit formatting: the texts of sizes, hash rates and large numbers in log lines and tables.
#pragma once

#include <cstddef>

#include <cstdint>

#include "vlib/astring.h"

// "0kB" for 0; otherwise two decimals and the unit, dividing by 1024 while above 1100 ("1.08kB").
AString formatBytes(uint64_t bytes);
// Two decimals, the prefix and "h/s", dividing by 1000 while above 1100 ("600.00Mh/s").
AString formatHashrate(double rate);
// Every significant digit: the shortest text that reads back as the value ("9.313e-06", "1024",
// "0.5"), as JSON writes a number; "0" for a value without one (NaN, infinity).
AString exactNumber(double value);
// The text with every control byte (below 0x20, and 0x7F), every C1 control (U+0080-U+009F, bytes
// C2 80-C2 9F) and every byte outside well-formed UTF-8 written as "\xNN" per byte, so text from a
// board, a pool or a web server cannot move the cursor, recolour or split a log line; other UTF-8
// stays as it is. Cut to at most maxBytes of the text first (0: no cut), never inside a character,
// "..." marking a cut.
AString printableText(const AString& text, size_t maxBytes = 0);
