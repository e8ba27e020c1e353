// TestPool: starts tests/peers/testpool.py (Stratum pools of both dialects) and drives its control port.
#pragma once

#include <string>
#include <vector>

#include "tests/peers/peerprocess.h"
#include "vlib/json/vtjs.h"
#include "vlib/web.h"

class TestPool
{
public:
    // One pool port per spec "mining:sha256", "login:k12", ...
    explicit TestPool(const std::vector<std::string>& pools = {"mining:sha256"})
        : process_(VELTRA_SOURCE_DIR "/tests/peers/testpool.py", arguments(pools))
    {
        if (vtjs::isValid(process_.firstLine()) && !process_.firstLine().empty()) {
            vtjs::value v = vtjs::parse(process_.firstLine());
            control_ = v["control"].asInt();
            for (const auto& p : v["pools"].elements())
                ports_.push_back(p.asInt());
        }
    }

    bool started() const { return control_ != 0; }
    int port(int pool = 0) const { return ports_.at(size_t(pool)); }

    // Posts a control command; members are the JSON members of the body besides "pool".
    vtjs::value command(const std::string& name, const std::string& members = {}, int pool = 0) const
    {
        std::string body = "{\"pool\":" + std::to_string(pool) + (members.empty() ? "" : "," + members) + "}";
        std::string reply;
        web::postStatus("http://127.0.0.1:" + std::to_string(control_) + "/" + name, body, &reply);
        return vtjs::isValid(reply) ? vtjs::parse(reply) : vtjs::value();
    }
    vtjs::value state(int pool = 0) const { return command("state", {}, pool); }
    std::string transcript(int pool = 0) const { return state(pool)["transcript"].asString(); }
    size_t accepts(int pool = 0) const { return state(pool)["accepts"].elements().size(); }
    int clients(int pool = 0) const { return state(pool)["clients"].asInt(); }
    // Raw pieces written one by one to the newest client of the pool.
    bool sendPieces(const std::vector<std::string>& pieces, int pool = 0, int gapMs = 0) const
    {
        std::vector<vtjs::value> list(pieces.begin(), pieces.end());
        return command("send", "\"pieces\":" + vtjs::stringify(list) + ",\"gap_ms\":" + std::to_string(gapMs),
                       pool)
            .has("ok");
    }

private:
    static std::vector<std::string> arguments(const std::vector<std::string>& pools)
    {
        std::vector<std::string> args;
        for (const auto& p : pools)
            args.insert(args.end(), {"--pool", p});
        return args;
    }

    PeerProcess process_;
    int control_ = 0;
    std::vector<int> ports_;
};
