// startup: the whole life of the process on its main thread: start-up, the main loop, shutdown.
#pragma once

// Runs the process as the miner or as a command-line request and returns its exit code: 0 (handled
// request, normal shutdown), 1 (bad configuration, an empty path option, second instance, failed command, no data folder,
// HTTP client unusable) or 29 (restart requested).
int runProcess(int argc, char** argv);
