// PeerProcess: runs a test double (a Python script) as a child whose first output line announces it.
#pragma once

#include <fcntl.h>
#include <poll.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <string>
#include <vector>

extern char** environ;

// Starts /usr/bin/python3 with the script and arguments; the child ends when its standard input
// closes, which the destructor does before waiting for it.
class PeerProcess
{
public:
    PeerProcess(const std::string& script, const std::vector<std::string>& arguments)
    {
        int in[2], out[2];
        if (pipe2(in, O_CLOEXEC) != 0)
            return;
        if (pipe2(out, O_CLOEXEC) != 0) {
            close(in[0]);
            close(in[1]);
            return;
        }
        posix_spawn_file_actions_t actions;
        posix_spawn_file_actions_init(&actions);
        posix_spawn_file_actions_adddup2(&actions, in[0], 0);
        posix_spawn_file_actions_adddup2(&actions, out[1], 1);
        std::vector<std::string> args = {"/usr/bin/python3", script};
        args.insert(args.end(), arguments.begin(), arguments.end());
        std::vector<char*> argv;
        for (auto& a : args)
            argv.push_back(a.data());
        argv.push_back(nullptr);
        if (posix_spawn(&pid_, argv[0], &actions, nullptr, argv.data(), environ) != 0)
            pid_ = -1;
        posix_spawn_file_actions_destroy(&actions);
        close(in[0]);
        close(out[1]);
        toChild_ = in[1];
        readFirstLine(out[0]);
        close(out[0]);
    }
    ~PeerProcess()
    {
        if (toChild_ >= 0)
            close(toChild_);
        if (pid_ > 0)
            waitpid(pid_, nullptr, 0);
    }
    PeerProcess(const PeerProcess&) = delete;
    PeerProcess& operator=(const PeerProcess&) = delete;

    // The child's first output line (without its line end); empty when it did not start within 20 s.
    const std::string& firstLine() const { return firstLine_; }

private:
    void readFirstLine(int fd)
    {
        pollfd p{fd, POLLIN, 0};
        char c;
        auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
        while (pid_ > 0 && std::chrono::steady_clock::now() < deadline)
            if (poll(&p, 1, 100) > 0) {
                if (read(fd, &c, 1) != 1 || c == '\n')
                    return;
                firstLine_ += c;
            }
    }

    pid_t pid_ = -1;
    int toChild_ = -1;
    std::string firstLine_;
};
