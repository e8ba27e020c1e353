// The settings that Conf derives from several keys or checks before handing them out.
#include <algorithm>
#include <regex>

#include "config/conf.h"
#include "config/maker.h"
#include "vlib/afile.h"
#include "vlib/logging.h"

AString Conf::getUser(const AString& symbol) const
{
    {
        // The lock covers only the wallets walk; it is released before user(), whose getString
        // takes configMutex itself.
        std::shared_lock lock(configMutex);
        const vtjs::value* wallets = member("wallets");
        if (wallets && wallets->isArray())
            for (const vtjs::value& element : wallets->asArray()) {
                if (!element.isObject())
                    continue;
                // The first matching string wins, in array and member order, and empty strings are
                // skipped: with "wallets": [{"BTC": ""}, {"BTC": "a"}], "BTC" gives "a".
                for (const auto& [name, value] : element.asObject())
                    if (name == symbol && value.isString() && !value.asString().empty())
                        return value.asString();
            }
    }
    // An empty "user", whether set or defaulted, gives way to the donation account.
    AString configured = user();
    return configured.empty() ? AString(donationUser) : configured;
}

// The pieces of text between runs of white space.
static std::vector<AString> words(const AString& text)
{
    std::vector<AString> found;
    AString word;
    for (char c : text) {
        // '\t' through '\r' takes in tab, newline, vertical tab, form feed and carriage return.
        if (c == ' ' || (c >= '\t' && c <= '\r')) {
            if (!word.empty())
                found.push_back(std::move(word));
            word.clear();
        } else {
            word += c;
        }
    }
    // The last word has no white space after it to push it.
    if (!word.empty())
        found.push_back(word);
    return found;
}

AString Conf::coinFilter() const
{
    const AString filter = getString("coin_filter").toUpper();
    if (filter.empty())
        return "*";
    bool onlyExclusions = true;
    // Any word "*" returns the filter as it is; otherwise a filter of exclusions only, such as
    // "!BTC !ETH", becomes "!BTC !ETH *", while "BTC !ETH" stays.
    for (const AString& word : words(filter)) {
        if (word == "*")
            return filter;
        onlyExclusions = onlyExclusions && word.startsWith("!");
    }
    return onlyExclusions ? AString(filter + " *") : filter;
}

// Letters, digits, "-" and "_", at least one.
static bool isSafeName(const AString& name)
{
    auto safe = [](char c) {
        return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-' ||
               c == '_';
    };
    return !name.empty() && std::all_of(name.begin(), name.end(), safe);
}

AString Conf::rigName()
{
    const AString name = getString("rigname");
    if (isSafeName(name))
        return name;
    // The exchange lets one reading warn; load clears the flag, so each load warns again at most
    // once.
    if (!name.empty() && !rigNameWarned.exchange(true))
        logWarning("[Conf] rigname field contains invalid characters. Only (^[A-Za-z0-9-_]+) are allowed.");
    return {};
}

bool Conf::overrideDisabled(const vtjs::value& document)
{
    const vtjs::value* disabled =
        document.isObject() ? document.asObject().find("user_override_disabled") : nullptr;
    // Only a JSON true disables: the string "true" does not.
    return disabled && disabled->isBool() && disabled->asBool();
}

void Conf::putUser(vtjs::value& document, const AString& user)
{
    vtjs::object& settings = document.asObject();
    // An existing "user" is replaced where it stands; a missing one is appended at the end.
    if (vtjs::value* member = settings.find("user"))
        *member = vtjs::value(std::string(user));
    else
        settings.emplace_back("user", vtjs::value(std::string(user)));
}

void Conf::applyUserOverride(const AString& file)
{
    {
        std::shared_lock lock(configMutex);
        if (!config.isObject())
            return; // nothing loaded yet: there is no configuration to change
        if (overrideDisabled(config)) {
            // load reads this file at the first later document that no longer disables the
            // override.
            unreadOverride = file; // read when an edit enables it
            return;
        }
        const Setting& row = *settingRow("user_override_disabled");
        const vtjs::value* disabled = member(AString(row.key));
        // A value that is no boolean does not disable the override; it is warned about here at
        // every call, not through refuse's once-only set.
        if (const char* wrong = disabled ? settingRefusal(*disabled, row) : nullptr)
            logWarning("{}", settingRefusalLine(row, wrong));
    }
    // The file is read with no lock held; the write lock is taken only to put the address in.
    const AString user = overrideAddress(file);
    if (user.empty())
        return;
    std::unique_lock lock(configMutex);
    putUser(config, user);
    overrideUser = user; // a reload replaces the document, not the user the override gave
}

AString Conf::overrideAddress(const AString& file)
{
    int64_t size = 0;
    try {
        // 1024 bytes or more, a missing file or a failing size gives no address.
        if (!AFile::exists(file) || (size = AFile::size(file)) >= 1024)
            return {};
    } catch (const std::exception&) {
        return {};
    }
    logWarning("vtuser.override found");
    AFile in(file);
    ByteArray bytes;
    if (in.openRegular(AFile::ReadOnly, FollowLink))
        in.readAll(bytes);
    AString text(bytes.begin(), bytes.end());
    if (text.empty())
        return {};
    // Trimmed first, so a trailing newline does not spoil the match.
    text.trim(" \n\r\t");
    static const std::regex email(R"((\w+)(\.|_)?(\w*)@(\w+)(\.(\w+))+)");
    if (!std::regex_match(text, email)) {
        logWarning("No valid email found in vtuser.override");
        return {};
    }
    logWarning("Using '{}' as user from vtuser.override", text);
    return text;
}
