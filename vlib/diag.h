// Diag: the registry of named groups of diagnostic callbacks that the main loop's "d" key dumps.
#pragma once

#include <functional>
#include <string>

class Diag
{
public:
    // Registers nothing: the groups stay empty, so a dump writes nothing.
    static void add(const std::string& group, const std::function<void()>& callback);
    // Logs a header line per group and runs its callbacks; every group for the empty name.
    // Log time stamps are off during the dump and restored afterwards.
    static void dump(const std::string& group);
};
