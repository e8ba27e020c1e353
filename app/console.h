// console: keys typed at the miner's terminal, read without waiting while in its foreground, and its mode.
#pragma once

// Puts standard input back into the mode it had before the keys were read, when this process holds
// the terminal's foreground (else the shell's mode stays); safe in a signal handler (terminal calls and
// the signal mask only) and harmless when nothing was changed.
void restoreConsole();
