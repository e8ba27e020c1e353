// Test helpers that look at processes: this one's threads and descriptors, an outside command's output,
// and waiting for a condition with a deadline.
#pragma once

#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <functional>
#include <string>
#include <thread>

// Threads of this process whose name is exactly name.
inline int threadsNamed(const std::string& name)
{
    int n = 0;
    for (const auto& task : std::filesystem::directory_iterator("/proc/self/task")) {
        std::ifstream comm(task.path() / "comm");
        std::string line;
        if (std::getline(comm, line) && line == name)
            ++n;
    }
    return n;
}

inline int openDescriptors()
{
    int n = 0;
    for ([[maybe_unused]] const auto& fd : std::filesystem::directory_iterator("/proc/self/fd"))
        ++n;
    return n;
}

// Polls the condition every 5 ms until it holds or the deadline passes; returns its last value. The
// default deadline only ends a failing test, so it leaves a loaded host (a sanitizer build) its time.
inline bool waitFor(const std::function<bool()>& condition,
                    std::chrono::milliseconds limit = std::chrono::seconds(20))
{
    auto deadline = std::chrono::steady_clock::now() + limit;
    while (!condition()) {
        if (std::chrono::steady_clock::now() >= deadline)
            return condition();
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    return true;
}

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

// The id of a child process that has ended and been reaped: an id no process runs under (until the system
// gives it again); 0 when no child could be made.
inline pid_t endedProcessId()
{
    const pid_t child = fork();
    if (child == 0)
        _exit(0);
    int status = 0;
    return child > 0 && waitpid(child, &status, 0) == child ? child : 0;
}

// The command prefix that gives a child its own network and IPC namespaces (its loopback up is the
// child's to do); empty when none works.
inline std::string isolation()
{
    for (const char* prefix : {"/usr/bin/unshare -n -i", "/usr/bin/unshare -r -n -i"})
        if (commandOutput(std::string(prefix) + " -- /bin/sh -c 'ip link set lo up && echo ok' 2>/dev/null") ==
            "ok\n")
            return prefix;
    return "";
}

