// Plain socket clients for the server tests that need what no HTTP library sends: idle, pipelined,
// malformed or vanishing connections, and descriptors counted one by one.
#pragma once

#include <chrono>
#include <cstdint>
#include <string>
#include <vector>

// A connected loopback TCP socket to port (blocking), or -1.
int connectLoopback(uint16_t port);
// Connects a TCP socket made earlier (so that connecting takes no new descriptor).
bool connectLoopback(int fd, uint16_t port);
// A connected socket to the IPC channel name, or -1.
int connectChannel(const std::string& name);
// Connects a local stream socket made earlier.
bool connectChannel(int fd, const std::string& name);
// Sends every byte; false on any failure.
bool sendText(int fd, const std::string& text);

struct Received {
    std::string data;
    bool closed = false; // the peer closed (or reset) the connection
};
// Reads until the peer closes, until the data ends with until (when not empty), or until the limit passes.
Received receiveFor(int fd, std::chrono::milliseconds limit, const std::string& until = "");

// The CPU time of this process's threads of the given names, read through files opened at
// construction, so that it can still be read when the process has no descriptor left.
class ThreadCpu
{
public:
    explicit ThreadCpu(const std::vector<std::string>& names);
    ~ThreadCpu();
    ThreadCpu(const ThreadCpu&) = delete;
    ThreadCpu& operator=(const ThreadCpu&) = delete;

    // Milliseconds used so far by all of them together.
    long ms() const;

private:
    std::vector<int> stats_;
};
