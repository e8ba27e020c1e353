// settings: the table of the configuration's keys, the one list the getters, the check and the help read.
#pragma once

#include <climits>
#include <cstddef>
#include <iterator>
#include <string>
#include <string_view>
#include <vector>

#include "config/maker.h"
#include "vlib/json/vtjs.h"

// The JSON type a key's reading takes.
enum class SettingType
{
    Text,
    Flag,
    Whole,   // a whole number within a range
    Objects, // an array of objects, read element by element (no getter; "wallets")
};

// The texts a Text key takes besides any text.
enum class SettingChoices
{
    Any,
    Algorithm,   // empty, or a name of the algorithm table, exactly
    ProfitModel, // "generic" or "d1", in any case
};

struct Setting
{
    std::string_view key;
    SettingType type;
    // The default: text for Text, 0 or 1 for Flag, the number for Whole; Objects has none.
    std::string_view text;
    long long number;
    long long min, max; // Whole: the range taken
    SettingChoices choices;
    bool atStart; // read once at start; otherwise at each reading, so an edit applies at the next
    std::string_view help;
};

namespace settingrows {

constexpr Setting text(std::string_view key, std::string_view def, bool atStart, std::string_view help,
                       SettingChoices choices = SettingChoices::Any)
{
    return {key, SettingType::Text, def, 0, 0, 0, choices, atStart, help};
}
constexpr Setting flag(std::string_view key, bool def, bool atStart, std::string_view help)
{
    return {key, SettingType::Flag, {}, def ? 1 : 0, 0, 1, SettingChoices::Any, atStart, help};
}
constexpr Setting whole(std::string_view key, int def, long long min, long long max, std::string_view help)
{
    return {key, SettingType::Whole, {}, def, min, max, SettingChoices::Any, false, help};
}

constexpr bool start = true, each = false;

} // namespace settingrows

// Every key of the configuration file, once.
inline constexpr Setting settingsTable[] = {
    // User and pools
    settingrows::text("user", donationUser, settingrows::each,
                      "the pool user (wallet) for every coin without an entry in wallets"),
    {"wallets", SettingType::Objects, {}, 0, 0, 0, SettingChoices::Any, settingrows::each,
     "per-coin users: [{\"KCN\": \"kcn-wallet\"}]; what is not a string of a coin is skipped"},
    settingrows::text("coin_filter", "*", settingrows::each, "the coins that may be mined: \"*\", \"KCN SKN\", \"!BTC\""),
    settingrows::text("rigname", "", settingrows::each, "the rig's name at the pools' login: letters, digits, - and _"),
    settingrows::text("pool_pass", "qz", settingrows::each, "the password given to the pools of the maker's list"),
    settingrows::text("proxy", "", settingrows::each, "proxy for every HTTP(S) request and the pool connections"),
    settingrows::text("profit_model", "generic", settingrows::each, "how the pools are ranked by profitability",
                      SettingChoices::ProfitModel),
    settingrows::flag("alien_enable", false, settingrows::start,
                      "adds a pool of one's own; needs alien_pool, alien_user and alien_algo"),
    settingrows::text("alien_algo", "", settingrows::start, "the own pool's algorithm", SettingChoices::Algorithm),
    settingrows::text("alien_pool", "", settingrows::start, "the own pool's host:port"),
    settingrows::text("alien_user", "", settingrows::start, "the user at the own pool"),
    settingrows::text("alien_pass", "", settingrows::start, "the password at the own pool"),
    settingrows::flag("user_override_disabled", false, settingrows::each,
                      "true: /boot/vtuser.override is not read (null reads as false, silently)"),
    // Boards and firmware
    settingrows::flag("nodownload", false, settingrows::each, "no download of images and no update check"),
    settingrows::whole("download_limit", 0, INT_MIN, INT_MAX, "image download speed limit in KiB/s; 0 or less: none"),
    settingrows::flag("smartconfig", true, settingrows::each, "boards that need the same image are programmed together"),
    settingrows::whole("smartconfig_limit", 8, INT_MIN, INT_MAX, "the largest batch of boards; 0 or less: no limit"),
    settingrows::flag("slowconfig", false, settingrows::each, "configuration data goes to the boards in small chunks"),
    settingrows::whole("reset_data_threshold", 100, INT_MIN, INT_MAX,
                       "bad status reads before a reset; under 100 counts as 100; 0 never resets"),
    settingrows::flag("report_hashrate", true, settingrows::each, "the periodic per-board hash-rate lines"),
    // HTTP API
    settingrows::flag("api", false, settingrows::each, "the HTTP JSON API on or off"),
    settingrows::text("apibind", "0.0.0.0", settingrows::each, "the address the API listens on"),
    settingrows::whole("apiport", 9123, 1, 65535, "the port the API listens on"),
    settingrows::text("apiuser", "", settingrows::each, "the API's Basic user; with apipass empty too, none"),
    settingrows::text("apipass", "", settingrows::each, "the API's Basic password"),
    // Logging
    settingrows::flag("logtofile", false, settingrows::start, "lines of level error also go to log/error.log"),
    settingrows::flag("logperf", false, settingrows::start, "programming timings are shown"),
    settingrows::flag("logipc", false, settingrows::start, "the IPC channel's lines about its clients are shown"),
    settingrows::flag("logwatchdog", true, settingrows::each, "the line about a reloaded configuration"),
    settingrows::flag("logstratum", false, settingrows::each, "raw pool protocol lines and connection diagnostics"),
    settingrows::flag("logdevice", false, settingrows::each, "periodic board status and board diagnostics"),
    settingrows::flag("logwww", false, settingrows::each, "one line per HTTP API request"),
    settingrows::flag("logcloud", false, settingrows::each, "the cloud client's requests"),
    settingrows::flag("loglibusb", false, settingrows::each, "the USB library's own debug output"),
    settingrows::flag("logdebug", true, settingrows::each, "several pool-connection and programming error messages"),
    settingrows::flag("report_connection_errors", false, settingrows::each, "failed pool connections and pool errors"),
    settingrows::flag("deepdebug", false, settingrows::each, "very detailed mining and board diagnostics"),
    settingrows::flag("logdebug_device_work", false, settingrows::each, "one line per job sent to a board"),
};

// The row of a key; the end of the table when no row has it.
constexpr const Setting* settingRow(std::string_view key)
{
    for (const Setting& row : settingsTable)
        if (row.key == key)
            return &row;
    return std::end(settingsTable);
}

// A key of the table, of the type T, named at compile time: a name that is not in the table, or is of
// another type, does not compile ("not a constant expression").
template <SettingType T> struct SettingKey
{
    const Setting* row;
    consteval SettingKey(const char* key) : row(settingRow(key))
    {
        if (row == std::end(settingsTable) || row->type != T)
            throw "no key of that name and type in the settings table";
    }
};
using TextKey = SettingKey<SettingType::Text>;
using FlagKey = SettingKey<SettingType::Flag>;
using WholeKey = SettingKey<SettingType::Whole>;

// The JSON type's name as the README's tables give it: "string", "bool", "int", "array of objects".
const char* settingTypeName(const Setting& row);
// What the row takes, in words: "true or false", "a whole number from 1 to 65535", the choices.
std::string settingTakes(const Setting& row);
// The row's default as a JSON value (null for Objects).
vtjs::value settingDefault(const Setting& row);
// What is wrong with the value, as the warning says ("a string", "out of range", "not one of the
// choices"); nullptr when the row takes it. Objects rows take anything (their reader skips the rest).
const char* settingRefusal(const vtjs::value& value, const Setting& row);
// The one line, at the start's reading and at the check alike, for a value the row refuses: the key,
// what is wrong, what is taken and the default used, never the value; file (when not empty) named after
// the key.
std::string settingRefusalLine(const Setting& row, const char* wrong, const std::string& file = {});
// The line for "alien_enable" true without one of the keys it needs (named); empty when nothing is missing
// or it is not true.
std::string alienMissingLine(const vtjs::value& document, const std::string& file = {});
// The table, one line a key: key, type, what it takes, default, "start" or "each reading", and its help,
// separated by tabs, after a header line.
std::vector<std::string> settingsExplained();
