// Reply bytes that tell their sender when they have left a server's libevent buffer.
#pragma once

#include "vlib/astring.h"

#include <functional>
#include <memory>
#include <string>

struct evbuffer;

// Appends text to out without copying its bytes (out refers to the string, moved in) and calls sent()
// once those bytes have left the buffer: drained after the socket took them, or dropped with the
// buffer. sent, when given, runs exactly once, on the thread that drains or frees the buffer; at once
// when text is empty, or when out is null or refuses the bytes (then the result is false).
bool appendWatched(evbuffer* out, AString text, std::function<void()> sent);
// The same for a text that others may hold too: out refers to its bytes and keeps it alive until they
// have left the buffer; a null text is empty.
bool appendWatched(evbuffer* out, std::shared_ptr<const std::string> text, std::function<void()> sent);
