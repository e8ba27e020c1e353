/*
 * Builds each test message in C++ and has a python3 process hash the same messages with hashlib,
 * so both sides must use the one byte formula; the SHA tests then compare against this independent
 * implementation.
 */
#include "python_digests.h"

#include <cstdio>
#include <cstring>
#include <memory>

std::string digestTestMessage(size_t n)
{
    std::string m(n, '\0');
    for (size_t i = 0; i < n; ++i)
        m[i] = char((n * 31 + i * 7) % 256);
    return m;
}

std::vector<std::string> pythonDigests(const std::string& algorithm, size_t maxLen)
{
    std::string cmd = "/usr/bin/python3 -c 'import hashlib\nfor n in range(" + std::to_string(maxLen + 1) +
                      "): print(hashlib." + algorithm +
                      "(bytes((n * 31 + i * 7) % 256 for i in range(n))).hexdigest())'";
    std::unique_ptr<FILE, int (*)(FILE*)> pipe(popen(cmd.c_str(), "r"), pclose);
    std::vector<std::string> out;
    char line[256];
    // A failed popen yields an empty vector, and each kept line has its newline cut off.
    while (pipe && fgets(line, sizeof line, pipe.get()))
        out.emplace_back(line, strcspn(line, "\n"));
    return out;
}
