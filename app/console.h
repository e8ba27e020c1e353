// console: the keys typed at the miner's terminal, read without waiting, and the terminal mode they need.
#pragma once

// Puts standard input back into the mode it had before the first key read; safe in a signal handler
// (tcsetattr only) and harmless when nothing was changed.
void restoreConsole();
