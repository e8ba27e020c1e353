// Reply bytes that tell their sender when they have left a server's libevent buffer.
#pragma once

#include "vlib/astring.h"

#include <functional>

struct evbuffer;

// Appends a copy of text to out and calls sent() once those bytes have left the buffer: drained
// after the socket took them, or dropped with the buffer. sent runs exactly once, on the thread
// that drains or frees the buffer; at once when text is empty, or when out is null or refuses the
// bytes (then the result is false).
bool appendWatched(evbuffer* out, const AString& text, std::function<void()> sent);
