// Category loggers: diagnostics that the configuration switches on and off while the program runs.
#pragma once

#include "vlib/astring.h"

// Each writes one ready text (braces need no doubling) at its category's level, when its switch allows.
void logProto(const AString& text);   // "logstratum" (off): raw pool protocol lines
void logStratum(const AString& text); // "logstratum" (off): pool connection diagnostics
void logDevice(const AString& text);  // "logdevice" (off): board and programming diagnostics
void logWww(const AString& text);     // "logwww" (off): HTTP API requests
void logDog(const AString& text);     // "logwatchdog" (on): the configuration reload message
void logMm(const AString& text);      // always: miner core messages
void logProfit(const AString& text);  // always
void logPerf(const AString& text);    // always (muted unless "logperf"): programming timings
