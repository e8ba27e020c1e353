// commandOutput: what a shell command prints, for the tests and benchmarks that drive an outside program.
#pragma once

#include <cstdio>
#include <string>

// Everything the command writes to its standard output; empty when it cannot be started.
inline std::string commandOutput(const std::string& command)
{
    std::string out;
    if (FILE* p = popen(command.c_str(), "r")) {
        char buf[4096];
        size_t n;
        while ((n = fread(buf, 1, sizeof(buf), p)) > 0)
            out.append(buf, n);
        pclose(p);
    }
    return out;
}
