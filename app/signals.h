// signals: the process's handlers for signals and for exceptions nobody caught.
#pragma once

// Builds the console's state (which the handlers use and may not build), then installs App::signalHandler
// for SIGINT, SIGTERM, SIGABRT, SIGSEGV and SIGQUIT (interrupted calls restart), ignores SIGPIPE and makes
// App::terminateHandler the terminate handler.
void installProcessHandlers();
