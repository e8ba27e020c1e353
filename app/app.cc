#include "app/app.h"

#include <unistd.h>

#include <cstdio>
#include <cstdlib>

void App::terminateHandler()
{
    std::fputs("Unhandled exception\n", stdout);
    std::fflush(stdout);
    cleanup();
    std::_Exit(29);
}

void App::cleanup()
{
    // Nothing yet holds resources that outlive the process.
}
