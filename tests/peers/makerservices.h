// MakerServices: starts tests/peers/makerservices.py on loopback for one test and drives its control route.
#pragma once

#include <fcntl.h>
#include <poll.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <string>
#include <vector>

#include "config/maker.h"
#include "vlib/web.h"

extern char** environ;

class MakerServices
{
public:
    // Starts the double; images and content are optional folders (see the script's help).
    explicit MakerServices(const std::string& images = {}, const std::string& content = {})
    {
        int in[2], out[2];
        if (pipe2(in, O_CLOEXEC) != 0 || pipe2(out, O_CLOEXEC) != 0)
            return;
        posix_spawn_file_actions_t actions;
        posix_spawn_file_actions_init(&actions);
        posix_spawn_file_actions_adddup2(&actions, in[0], 0);
        posix_spawn_file_actions_adddup2(&actions, out[1], 1);
        std::vector<std::string> args = {"/usr/bin/python3",
                                         VELTRA_SOURCE_DIR "/tests/peers/makerservices.py"};
        if (!images.empty())
            args.insert(args.end(), {"--images", images});
        if (!content.empty())
            args.insert(args.end(), {"--content", content});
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
        std::string line;
        char c;
        pollfd p{out[0], POLLIN, 0};
        auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
        while (pid_ > 0 && line.find('\n') == std::string::npos &&
               std::chrono::steady_clock::now() < deadline)
            if (poll(&p, 1, 100) > 0 && read(out[0], &c, 1) == 1)
                line += c;
        close(out[0]);
        port_ = std::atoi(line.c_str());
    }
    ~MakerServices()
    {
        if (toChild_ >= 0)
            close(toChild_); // the double ends when its standard input closes
        if (pid_ > 0)
            waitpid(pid_, nullptr, 0);
    }
    MakerServices(const MakerServices&) = delete;
    MakerServices& operator=(const MakerServices&) = delete;

    // The listening port; 0 when the double did not start.
    int port() const { return port_; }
    // The address of a service route under the maker's domain, e.g. url("pool/v2").
    std::string url(const std::string& route) const
    {
        return "http://127.0.0.1:" + std::to_string(port_) + "/" + makerDomain + "/" + route;
    }
    // Changes a route's answer; spec holds the members of the JSON control object but "route" (members
    // not given keep their value).
    bool set(const std::string& route, const std::string& specMembers) const
    {
        std::string body =
            "{\"route\":\"" + route + "\"" + (specMembers.empty() ? "" : "," + specMembers) + "}";
        return control("route", body) == 200;
    }
    // Serves text as the route's body, without a fault.
    bool serve(const std::string& route, const std::string& text) const
    {
        std::string escaped;
        for (unsigned char ch : text) {
            char hex[8];
            if (ch < 0x20) {
                std::snprintf(hex, sizeof hex, "\\u%04x", ch);
                escaped += hex;
                continue;
            }
            if (ch == '"' || ch == '\\')
                escaped += '\\';
            escaped += static_cast<char>(ch);
        }
        return set(route, "\"body\":\"" + escaped + "\",\"fault\":\"none\"");
    }
    // Makes the route answer with a fault ("invalid", "500", "empty", "slow", "huge", "stall").
    bool fault(const std::string& route, const std::string& kind, const std::string& extra = {}) const
    {
        return set(route, "\"fault\":\"" + kind + "\"" + (extra.empty() ? "" : "," + extra));
    }
    bool setTag(const std::string& tag) const { return control("tag", tag) == 200; }
    bool reset() const { return control("reset", "") == 200; }
    // The JSON array of the service requests received so far.
    std::string requests() const { return web::get(base() + "/_control/requests"); }

private:
    std::string base() const { return "http://127.0.0.1:" + std::to_string(port_); }
    int control(const std::string& what, const std::string& body) const
    {
        std::string reply;
        return web::postStatus(base() + "/_control/" + what, body, &reply);
    }

    pid_t pid_ = -1;
    int toChild_ = -1;
    int port_ = 0;
};
