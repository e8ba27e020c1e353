// cliclient: the texts the command-line client builds from a running miner's replies and prints (the
// client commands themselves are CliCommands::rpc*, cli/clicommands.h).
#pragma once

#include <cstdint>

#include "vlib/astring.h"

// "for 01:02:05", "for 1 day 01:01:01", "for 2 days 00:00:00" for an uptime in seconds.
AString uptimeText(int64_t seconds);

// The marker of a firmware image's status: R (verified), I (failed), D:xx.xx% (downloading, progress
// in hundredths of a percent), U (anything else).
AString firmwareMarker(int status, int progress);

// One line of a command's own output (a reply as it came, the board list): text and a line end straight
// to standard output, flushed, waiting for as long as the reader does. Not through the log, whose sink
// would cut a long reply (a long image or pool list) and leave a script broken JSON. The command-line
// commands print through it; the miner never does. The first line that cannot be written (a full disk,
// /dev/full) is said once on standard error; a reader that closed the pipe (EPIPE) is no failure.
void printOutput(const AString& text);
// False once a line of printOutput, or a console line (the replies printed as lines), did not reach
// standard output for a reason other than a reader that closed the pipe: the command then ends with exit
// code 1. The console's loss is said on standard error here, once, as printOutput says its own.
bool commandOutputWritten();
