// APICommand: the one executor of the JSON commands the IPC channel and the HTTP API receive.
// The report builders behind the list commands and the report routes live in api/reports.cc.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "vlib/astring.h"
#include "vlib/json/vtjs.h"

class ICommRequest;
class IStratum;

// A request after the one validation step every command goes through: a JSON object whose "cmd" is
// a scalar (its text) and whose "params" is an array.
struct CommandRequest
{
    std::string cmd;
    std::vector<vtjs::value> params;
};

namespace api {

struct Address
{
    AString bind;
    uint16_t port = 0;
};
// The HTTP API's server hands down where it listens at each start, and {"", 0} at its stop; the status
// reply shows it.
void setListeningAddress(const Address& address);
// A server exists (started and not stopped), so the API listens; from any thread.
bool isRunning();
// Where the running server listens (the chosen port after a start with port 0); {"", 0} when stopped.
// From any thread.
Address listeningAddress();

} // namespace api

class APICommand
{
public:
    // The reply every unknown command and every failure gets.
    static constexpr const char* unknownCommandReply = "{\"result\":false,\"error\":\"Unknown command\"}";
    // The reply of "restart".
    static constexpr const char* restartReply = "{\"result\":true,\"error\":null}";

    // The reply text of one request text; never throws. "stop" and "restart" set the quit flags
    // before they return.
    static std::string process(const std::string& request);

    // process, the reply handed to channel: a "stop" or "restart" reply is watched until it has left
    // the channel, which ends awaitFinalReplies.
    static void answer(ICommRequest& channel, const std::string& request);

    // Parses and checks a request; throws std::invalid_argument naming the fault for anything else.
    static CommandRequest parseRequest(const std::string& request);

    // The status object in the envelope: process, version, whether the API listens, its settings and uptime.
    static std::string status();
    // Logs the stop line and returns the envelope with the process id (the caller sets the flag).
    static std::string stop();
    // Empties the image cache and the two managers' caches; the envelope with the bytes dropped.
    static std::string purgeCache();
    // Enables or disables the pools of the symbols in params (strings only); "ok", "fail", "unknown".
    static std::string setPoolsEnabled(bool enable, const std::vector<vtjs::value>& params);
    // The same with the pool switch given (the pool manager's setEnabled in the program).
    using PoolSwitch = std::function<bool(const AString& symbol, bool enable)>;
    static std::string setPoolsEnabled(bool enable, const std::vector<vtjs::value>& params,
                                       const PoolSwitch& setEnabled);
    // The log history newer than the id in params[0] (all when none), newest first; a bare array.
    static std::string logHistory(const std::vector<vtjs::value>& params);
    // The envelope holding one empty object.
    static std::string emptyReply();

    // Report builders: whole JSON texts, in the envelope (list*, systemInfo) or bare.
    // The open VT01 boards with their allocations, in the envelope.
    static std::string listDevices();
    // Every pool of the pool manager (alien, disabled and offline ones too), in the envelope.
    static std::string listPools();
    // The host object in the envelope ("sw" is the version).
    static std::string systemInfo();
    // The bare host object ("sw" is the program name and version).
    static std::string sysinfoReport();
    // The bare status summary: open boards, uptime, the coins mined, the process's memory and CPU.
    static std::string stats();

    // Called by a channel before it closes: waits until every "stop" or "restart" reply handed to a
    // channel by answer has left it, so the requester gets it; at most a short, fixed time after
    // the last such reply.
    static void awaitFinalReplies();
};

// The symbol of the first non-alien pool that the given symbol names: the same text, else the same
// text without regard to case; the given text when no pool matches.
AString poolSymbolFor(const AString& given, const std::vector<std::shared_ptr<IStratum>>& pools);

// {"result":true,"error":null,"response":[...]} around the given elements.
vtjs::value replyEnvelope(std::vector<vtjs::value> response);
