/*
 * Builds the JSON texts of stratum requests and replies: subscribe, authorize, ping, pong and
 * share submits, plus login and submit for the login-style protocol. Every string argument passes
 * through esc before it is placed between quotes, while ids, ntime and nonce are formatted
 * directly. Only ping ends with a newline.
 */
#include "pools/stratummessages.h"

#include <fmt/format.h>

#include "version.h"
#include "vlib/json/vtjs.h"

namespace {

AString esc(const AString& text)
{
    return vtjs::escape(text);
}

} // namespace

namespace stratummsg {

AString subscribe()
{
    // Doubled braces are fmt's escapes for literal braces. The request id is fixed at 1.
    return fmt::format(R"({{"id": 1, "method": "mining.subscribe", "params": ["{}"]}})",
                       esc(VELTRA_USER_AGENT));
}

AString authorize(const AString& name, const AString& password)
{
    return fmt::format(R"({{"id": 2, "method": "mining.authorize", "params": ["{}", "{}"]}})", esc(name),
                       esc(password));
}

AString ping()
{
    return "{\"id\":6,\"method\":\"mining.ping\",\"params\":[]}\n";
}

AString pong(int64_t id)
{
    // id is echoed unquoted, so the reply answers the request that carried it.
    return fmt::format(R"({{"id":{},"result":"pong","error":null}})", id);
}

AString submit(const AString& worker, const AString& jobId, const AString& extranonce2, uint32_t ntime,
               uint32_t nonce, int64_t id, const AString& did)
{
    // ntime and nonce become eight zero-padded lowercase hex digits: nonce 0x1a2b gives
    // "00001a2b". did rides as an extra top-level field.
    return fmt::format(
        R"({{"method": "mining.submit", "params": ["{}", "{}", "{}", "{:08x}", "{:08x}"], "id":{}, "did":"{}"}})",
        esc(worker), esc(jobId), esc(extranonce2), ntime, nonce, id, esc(did));
}

AString submitAlien(const AString& worker, const AString& jobId, const AString& extranonce2, uint32_t ntime,
                    uint32_t nonce, int64_t id)
{
    // This is the same text as submit without the did field.
    return fmt::format(
        R"({{"method": "mining.submit", "params": ["{}", "{}", "{}", "{:08x}", "{:08x}"], "id":{} }})",
        esc(worker), esc(jobId), esc(extranonce2), ntime, nonce, id);
}

AString login(const AString& name, const AString& password)
{
    return fmt::format(
        R"({{"method": "login", "params": {{"login": "{}", "pass": "{}", "agent": "{}"}}, "id": 1}})",
        esc(name), esc(password), esc(VELTRA_USER_AGENT));
}

AString loginSubmit(const AString& sessionId, const AString& jobId, const AString& nonceHex,
                    const AString& resultHex, int64_t id)
{
    return fmt::format(
        R"({{"method": "submit", "params": {{ "id": "{}", "job_id": "{}", "nonce": "{}", "result": "{}" }}, "id":{} }})",
        esc(sessionId), esc(jobId), esc(nonceHex), esc(resultHex), id);
}

} // namespace stratummsg

