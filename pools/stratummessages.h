// The texts a pool connection writes, in both dialects, byte for byte, and the escaping of pool texts.
#pragma once

#include <cstdint>

#include "vlib/astring.h"

// Request ids of the mining dialect; shares carry the miner core's share id instead.
constexpr int subscribeId = 1;
constexpr int authorizeId = 2;
constexpr int pingId = 6;
// The alien pool's shares go out with the share id plus this.
constexpr int alienShareOffset = 8;
// Written in place of a password wherever a message text is logged.
inline constexpr const char* passwordMask = "******";

namespace stratummsg {

// Every inserted value is JSON-escaped; the fixed parts keep their spacing.
// The subscribe request, carrying the program's user agent.
AString subscribe();
// The authorization request with the login name and password.
AString authorize(const AString& name, const AString& password);
// Carries its own line feed, so each ping is followed by an empty line on the wire.
AString ping();
// The answer to a pool's "mining.ping" with the request's id.
AString pong(int64_t id);
// A share of a pool from the list; did is the board's serial.
AString submit(const AString& worker, const AString& jobId, const AString& extranonce2, uint32_t ntime,
               uint32_t nonce, int64_t id, const AString& did);
// A share of the alien pool.
AString submitAlien(const AString& worker, const AString& jobId, const AString& extranonce2, uint32_t ntime,
                    uint32_t nonce, int64_t id);
// The login request of the login dialect, carrying the user agent.
AString login(const AString& name, const AString& password);
// A share of the login dialect: session id, job id, nonce and result hex, and the share id.
AString loginSubmit(const AString& sessionId, const AString& jobId, const AString& nonceHex,
                    const AString& resultHex, int64_t id);

} // namespace stratummsg
