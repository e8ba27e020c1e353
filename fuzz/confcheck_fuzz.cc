// Fuzz target: the same file given to the configuration check and to the loader gets the same verdict.
// The check refuses the file exactly when the load fails; on a file that loads, it names a key exactly
// when the getters read that key as its default in place of the value written, names "alien_enable"
// exactly when the alien pool the miner reads lacks a part, and finds no account exactly when "user" is
// missing or empty.
#include <unistd.h>

#include <cstdint>
#include <cstdlib>
#include <fstream>
#include <memory>
#include <string>

#include "config/conf.h"
#include "config/confcheck.h"
#include "vlib/logging.h"

namespace {

// A line of the check begins with start and holds within.
bool names(const ConfCheck& check, const std::string& start, const std::string& within = "")
{
    for (const AString& line : check.problems)
        if (line.starts_with(start) && line.find(within) != std::string::npos)
            return true;
    return false;
}

// The member as the getters take it when it is taken: whole numbers as the number they are.
std::string asTaken(const vtjs::value& v, const Setting& row)
{
    return vtjs::stringify(row.type == SettingType::Whole && v.isNumber() && v.wholeInt() ? vtjs::value(*v.wholeInt())
                                                                                        : v);
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    static const std::string file = [] {
        char name[] = "/tmp/confcheck_fuzz.XXXXXX";
        const int fd = mkstemp(name);
        if (fd < 0)
            abort();
        close(fd);
        logQuiet = true;
        return std::string(name);
    }();
    std::ofstream(file, std::ios::binary | std::ios::trunc).write(reinterpret_cast<const char*>(data), long(size));

    const ConfCheck check = checkConfFile(file);
    auto conf = std::make_shared<Conf>();
    conf->systemPath = file; // no fallback to another file
    const bool loaded = conf->load(file);
    if (names(check, "Error loading config") == loaded)
        abort();
    if (!loaded)
        return 0;
    vtjs::value document;
    if (!Conf::readDocument(file, document).empty())
        abort();
    vtjs::object& settings = document.asObject();
    for (const Setting& row : settingsTable) {
        if (row.type == SettingType::Objects)
            continue;
        const vtjs::value* written = settings.find(std::string(row.key));
        const bool defaultRead = written && asTaken(*written, row) != vtjs::stringify(conf->valueOf(row));
        const bool named = names(check, "Configuration \"" + std::string(row.key) + "\" in ", ": the value is ");
        // A refused value equal to the default reads the same: named, yet no difference to see.
        if (defaultRead && !named)
            abort();
        if (named && !defaultRead && (!written || asTaken(*written, row) != vtjs::stringify(settingDefault(row))))
            abort();
    }
    const bool alienLacks = conf->getBool("alien_enable") &&
                            (conf->getString("alien_pool").empty() || conf->getString("alien_user").empty() ||
                             conf->getString("alien_algo").empty());
    if (alienLacks != names(check, "Configuration \"alien_enable\"", ": true needs"))
        abort();
    const vtjs::value* user = settings.find("user");
    if (check.noAccount != (!user || (user->isString() && user->asString().empty())))
        abort();
    WatchdogFile::removeListener(file, conf);
    return 0;
}
