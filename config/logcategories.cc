#include "config/logcategories.h"

#include "config/conf.h"
#include "vlib/logging.h"

// Writes text at level when the switch key (if any) reads true; it is read on every call, so an edited
// configuration takes effect at once.
static void category(const char* level, const char* key, bool def, const AString& text)
{
    if (key && !Conf::instance()->getBool(key, def))
        return;
    vlog(level, "{}", text);
}

void logProto(const AString& text)
{
    category("proto", "logstratum", false, text);
}
void logStratum(const AString& text)
{
    category("stratum", "logstratum", false, text);
}
void logDevice(const AString& text)
{
    category("device", "logdevice", false, text);
}
void logWww(const AString& text)
{
    category("www", "logwww", false, text);
}
void logDog(const AString& text)
{
    category("dog", "logwatchdog", true, text);
}
void logMm(const AString& text)
{
    category("mm", nullptr, false, text);
}
void logProfit(const AString& text)
{
    category("profit", nullptr, false, text);
}
void logPerf(const AString& text)
{
    category("perf", nullptr, false, text);
}
