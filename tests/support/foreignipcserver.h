// ForeignIpcServer: a channel server in a child process that runs as another user, for the tests of who
// a client sends to.
#pragma once

#include <sys/types.h>

#include <string>

// Forks a child that takes uid (user, group and no supplementary groups), binds the channel name and
// answers the first request on one connection with reply; it ends on its own within 15 s. A silent
// one fills its own connection queue and accepts nothing.
class ForeignIpcServer
{
public:
    enum Mode
    {
        Answers,
        Silent
    };
    ForeignIpcServer(const std::string& name, uid_t uid, const std::string& reply, Mode mode = Answers);
    // Ends the child, if it still runs, and reaps it.
    ~ForeignIpcServer();
    ForeignIpcServer(const ForeignIpcServer&) = delete;
    ForeignIpcServer& operator=(const ForeignIpcServer&) = delete;

    // The child holds the name.
    bool ready() const { return ready_; }
    // Whether a request reached the child on its connection; waits up to 5 s for it to say so.
    bool gotRequest();

private:
    pid_t child_ = -1;
    int report_ = -1; // the child writes 'r' once bound, then 'y' or 'n' for its connection
    bool ready_ = false;
};
