/*
 * Turns rows of the settings table into words and verdicts: a row's type name, what it takes, its
 * default as JSON, and why a read value is refused. settingRefusal gives the short reason or
 * nullptr, and settingRefusalLine wraps that reason with the key, the file, what is taken and the
 * default, so every refused value is reported in one wording. alienMissingLine checks the keys
 * alien_enable needs, and settingsExplained prints the whole table; all of them read only the
 * constexpr table.
 */
#include "config/settings.h"

#include <fmt/format.h>

#include <charconv>

#include "utils/algotable.h"
#include "utils/format.h"

namespace {

// What a value is, as the warning about a refused value names it.
const char* kindOf(const vtjs::value& v)
{
    switch (v.type) {
    case vtjs::value::String:
        return "a string";
    case vtjs::value::Number:
        return "a number";
    case vtjs::value::Boolean:
        return "a boolean";
    case vtjs::value::Object:
        return "an object";
    case vtjs::value::Array:
        return "an array";
    default:
        return "null";
    }
}

// Why a number is no int: beyond int's range, or not whole. A literal past double's range is huge
// unless its exponent is negative.
const char* numberRefusal(const std::string& text)
{
    double d = 0;
    // The literal is parsed as a double, so a range error means overflow or underflow: "1e400" and
    // "-1e400" are out of range, while "1e-400" counts as not whole. Within double's range the int
    // bounds decide: "3000000000" is out of range, "2.5" is not a whole number.
    const auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), d);
    const bool huge = error == std::errc::result_out_of_range
                          ? text.find("e-") == std::string::npos && text.find("E-") == std::string::npos
                          : d < INT_MIN || d > INT_MAX;
    return huge ? "out of range" : "not a whole number";
}

// The text is one of the row's choices.
bool chosen(const Setting& row, const AString& text)
{
    switch (row.choices) {
    case SettingChoices::Algorithm:
        // Empty passes, as does any text for which algoId returns a non-negative id.
        return text.empty() || algoId(text.c_str()) >= 0;
    case SettingChoices::ProfitModel:
        return text.toLower() == "generic" || text.toLower() == "d1";
    case SettingChoices::Any:
        break;
    }
    return true;
}

} // namespace

const char* settingTypeName(const Setting& row)
{
    switch (row.type) {
    case SettingType::Text:
        return "string";
    case SettingType::Flag:
        return "bool";
    case SettingType::Whole:
        return "int";
    case SettingType::Objects:
        break;
    }
    return "array of objects";
}

std::string settingTakes(const Setting& row)
{
    switch (row.type) {
    case SettingType::Flag:
        return "true or false";
    case SettingType::Whole:
        // The full int range reads as unbounded: download_limit gives "a whole number", apiport "a
        // whole number from 1 to 65535".
        return row.min == INT_MIN && row.max == INT_MAX ? "a whole number"
                                                         : fmt::format("a whole number from {} to {}", row.min, row.max);
    case SettingType::Objects:
        return "an array of objects";
    case SettingType::Text:
        break;
    }
    switch (row.choices) {
    case SettingChoices::Algorithm: {
        std::string names;
        // The algorithm table ends at a row with id 0; each name carries a trailing ", ", so names
        // "a" and "b" give: one of "a", "b", or "".
        for (const AlgoRow* algo = AlgoTable; algo->id != 0; ++algo)
            names += fmt::format("\"{}\", ", algo->name);
        return "one of " + names + "or \"\"";
    }
    case SettingChoices::ProfitModel:
        return "\"generic\" or \"d1\" (any case)";
    case SettingChoices::Any:
        break;
    }
    return "a string";
}

vtjs::value settingDefault(const Setting& row)
{
    switch (row.type) {
    case SettingType::Text:
        return vtjs::value(std::string(row.text));
    case SettingType::Flag:
        return vtjs::value(row.number != 0);
    case SettingType::Whole:
        return vtjs::value(int(row.number));
    case SettingType::Objects:
        break;
    }
    return {};
}

const char* settingRefusal(const vtjs::value& v, const Setting& row)
{
    switch (row.type) {
    case SettingType::Text:
        if (!v.isString())
            return kindOf(v);
        return chosen(row, v.asString()) ? nullptr : "not one of the choices";
    case SettingType::Flag:
        // The override's switch reads null as false, silently.
        if (v.isNull() && row.key == "user_override_disabled")
            return nullptr;
        return v.isBool() ? nullptr : kindOf(v);
    case SettingType::Whole: {
        if (!v.isNumber())
            return kindOf(v);
        // A number with no int value is refused by its literal text, which tells overflow apart
        // from a fraction.
        const std::optional<int> n = v.wholeInt();
        if (!n)
            return numberRefusal(v.text);
        // The range is inclusive: apiport 65535 passes, 70000 is out of range.
        return *n < row.min || *n > row.max ? "out of range" : nullptr;
    }
    case SettingType::Objects:
        break;
    }
    return nullptr;
}

namespace {

// " in FILE" for a check's line naming its file; empty for the start's, which names none.
std::string inFile(const std::string& file)
{
    return file.empty() ? std::string() : " in " + std::string(printableText(file));
}

} // namespace

std::string settingRefusalLine(const Setting& row, const char* wrong, const std::string& file)
{
    // apiport set to 70000 in FILE gives: Configuration "apiport" in FILE: the value is out of
    // range, where a whole number from 1 to 65535 is read; 9123 is used.
    return fmt::format("Configuration \"{}\"{}: the value is {}, where {} is read; {} is used", row.key, inFile(file),
                       wrong, settingTakes(row), printableText(vtjs::stringify(settingDefault(row)), 64));
}

std::string alienMissingLine(const vtjs::value& document, const std::string& file)
{
    // A non-object document, or alien_enable that is absent, not a boolean or false, yields no
    // line.
    if (!document.isObject())
        return {};
    vtjs::object& settings = document.asObject();
    const vtjs::value* enable = settings.find("alien_enable");
    if (!enable || !enable->isBool() || !enable->asBool())
        return {};
    std::string missing;
    for (const char* key : {"alien_pool", "alien_user", "alien_algo"}) {
        const vtjs::value* v = settings.find(key);
        // Missing means absent, not a string, empty, or refused by its row, as alien_algo is for a
        // name outside the algorithm table; all three keys have rows, so settingRow never returns
        // the table's end here.
        if (!v || !v->isString() || v->asString().empty() || settingRefusal(*v, *settingRow(key)))
            missing += (missing.empty() ? "\"" : ", \"") + std::string(key) + "\"";
    }
    if (missing.empty())
        return {};
    return fmt::format("Configuration \"alien_enable\"{}: true needs \"alien_pool\", \"alien_user\" and "
                       "\"alien_algo\", and {} is missing or refused; the pool list alone is used",
                       inFile(file), missing);
}

std::vector<std::string> settingsExplained()
{
    std::vector<std::string> lines = {"key\ttype\ttakes\tdefault\tread\thelp"};
    for (const Setting& row : settingsTable) {
        const std::string def =
            row.type == SettingType::Objects ? std::string("none") : vtjs::stringify(settingDefault(row));
        lines.push_back(fmt::format("{}\t{}\t{}\t{}\t{}\t{}", row.key, settingTypeName(row), settingTakes(row), def,
                                    row.atStart ? "at start" : "each reading", row.help));
    }
    return lines;
}
