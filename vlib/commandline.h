// CommandLine: the process arguments, matched without regard to case, and the executable's folder.
#pragma once

#include <vector>

#include "vlib/astring.h"

class CommandLine
{
public:
    // Stores the arguments as typed, the program's own name first, replacing any earlier list.
    static void init(int argc, const char* const* argv);

    // True when a stored argument equals the option, ignoring case.
    static bool has(const AString& option);
    // True when has() is true for at least one option; false for an empty list.
    static bool hasAny(const std::vector<AString>& options);
    // Position of the first argument equal to the option (ignoring case); -1 when there is none.
    static int indexOf(const AString& option);

    // With a separator: the value of the first argument "OPTION<sep>VALUE" or "-OPTION<sep>VALUE" with a
    // non-empty VALUE (the option matched without regard to case), cut at the next separator; the value
    // keeps its case. With separator 0: the argument after the first one that holds the option followed by
    // more characters. Empty text when there is none.
    static AString value(const AString& option, char separator);
    // The value of the same argument as value() with a separator, taken to the end of the argument: a
    // path may hold the separator.
    static AString valueToEnd(const AString& option, char separator);

    // Every stored argument as typed, the program's own name first.
    static std::vector<AString> arguments() { return args; }

    // The folder of the running executable, without a trailing "/"; empty when it cannot be read.
    static AString applicationDir();

private:
    static inline std::vector<AString> args;
};
