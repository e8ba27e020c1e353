// MakerServices: starts tests/peers/makerservices.py on loopback for one test and drives its control route.
#pragma once

#include <cstdio>
#include <cstdlib>
#include <memory>
#include <string>
#include <vector>

#include "config/maker.h"
#include "tests/peers/peerprocess.h"
#include "vlib/web.h"

class MakerServices
{
public:
    // Starts the double; images and content are optional folders (see the script's help).
    explicit MakerServices(const std::string& images = {}, const std::string& content = {})
    {
        std::vector<std::string> args;
        if (!images.empty())
            args.insert(args.end(), {"--images", images});
        if (!content.empty())
            args.insert(args.end(), {"--content", content});
        process_ = std::make_unique<PeerProcess>(VELTRA_SOURCE_DIR "/tests/peers/makerservices.py", args);
        port_ = std::atoi(process_->firstLine().c_str());
    }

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

    std::unique_ptr<PeerProcess> process_; // ends the double when released
    int port_ = 0;
};
