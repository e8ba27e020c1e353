// cliclient: the texts the command-line client builds from a running miner's replies (the client
// commands themselves are App::rpc*, declared with App).
#pragma once

#include <cstdint>

#include "vlib/astring.h"

// "for 01:02:05", "for 1 day 01:01:01", "for 2 days 00:00:00" for an uptime in seconds.
AString uptimeText(int64_t seconds);

// The marker of a firmware image's status: R (verified), I (failed), D:xx.xx% (downloading, progress
// in hundredths of a percent), U (anything else).
AString firmwareMarker(int status, int progress);
