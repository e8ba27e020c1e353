#include "config/logcategories.h"

#include "config/conf.h"
#include "vlib/logging.h"

// Writes text at level when the switch key reads true; it is read on every call, so an edited
// configuration takes effect at once.
static void category(const char* level, FlagKey key, const AString& text)
{
    if (Conf::instance()->getBool(key))
        vlog(level, "{}", text);
}

void logProto(const AString& text)
{
    category("proto", "logstratum", text);
}
void logStratum(const AString& text)
{
    category("stratum", "logstratum", text);
}
void logDevice(const AString& text)
{
    category("device", "logdevice", text);
}
void logWww(const AString& text)
{
    category("www", "logwww", text);
}
void logDog(const AString& text)
{
    category("dog", "logwatchdog", text);
}
void logMm(const AString& text)
{
    vlog("mm", "{}", text);
}
void logProfit(const AString& text)
{
    vlog("profit", "{}", text);
}
void logPerf(const AString& text)
{
    vlog("perf", "{}", text);
}
