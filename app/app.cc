#include "app/app.h"

#include <unistd.h>

void App::cleanup()
{
    // A file of this name was the channel of old versions; the channel now lives in the abstract
    // socket namespace, so nothing is lost when the file is missing.
    const AString stale = "/tmp/" + appName() + ".ipc";
    unlink(stale.c_str());
}
