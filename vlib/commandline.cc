/*
 * Keeps the process arguments in one static list and matches options by lower-casing both sides;
 * before init every lookup finds nothing.
 */
#include "vlib/commandline.h"

#include <filesystem>
#include <system_error>

void CommandLine::init(int argc, const char* const* argv)
{
    args.clear();
    for (int i = 0; i < argc; ++i)
        args.emplace_back(argv[i] ? argv[i] : "");
}

bool CommandLine::has(const AString& option)
{
    return indexOf(option) >= 0;
}

bool CommandLine::hasAny(const std::vector<AString>& options)
{
    for (const AString& option : options)
        if (has(option))
            return true;
    return false;
}

int CommandLine::indexOf(const AString& option)
{
    const AString wanted = option.toLower();
    for (size_t i = 0; i < args.size(); ++i)
        if (args[i].toLower() == wanted)
            return int(i);
    return -1;
}

// The text after prefix when arg begins with it (compared lower-cased) and has more after it.
static bool valueAfter(const AString& arg, const AString& prefix, AString& value)
{
    // With prefix "--port=", "--PORT=80" yields "80", while a bare "--port=" is rejected because
    // nothing follows.
    if (arg.size() <= prefix.size() || arg.left(prefix.size()).toLower() != prefix)
        return false;
    value = arg.substr(prefix.size());
    return true;
}

AString CommandLine::value(const AString& option, char separator)
{
    const AString opt = option.toLower();
    if (separator == 0) {
        for (size_t i = 0; i < args.size(); ++i) {
            // find matches the option anywhere inside the argument, not only as the whole of it.
            size_t at = args[i].toLower().find(opt);
            if (!opt.empty() && at != AString::npos && at + opt.size() < args[i].size())
                return i + 1 < args.size() ? args[i + 1] : AString();
        }
        return {};
    }
    const AString whole = valueToEnd(option, separator);
    // With no further separator, find gives npos and the whole value stays.
    return AString(whole.substr(0, whole.find(separator)));
}

AString CommandLine::valueToEnd(const AString& option, char separator)
{
    const AString prefix = option.toLower() + separator;
    AString found;
    for (const AString& arg : args)
        if (valueAfter(arg, prefix, found) || valueAfter(arg, "-" + prefix, found))
            return found;
    return {};
}

AString CommandLine::applicationDir()
{
    std::error_code ec;
    // On failure ec is set and the path is empty, so no slash is found and an empty text is
    // returned.
    AString exe = std::filesystem::read_symlink("/proc/self/exe", ec).string();
    size_t slash = exe.rfind('/');
    return slash == AString::npos ? exe : AString(exe.substr(0, slash));
}
