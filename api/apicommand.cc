#include "api/apicommand.h"

#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <exception>
#include <mutex>
#include <set>
#include <stdexcept>

#include "utils/appstate.h"
#include "config/conf.h"
#include "devices/firmware.h"
#include "devices/programmer.h"
#include "mining/miningmanager.h"
#include "pools/stratummanager.h"
#include "version.h"
#include "vlib/comm/icommrequest.h"
#include "vlib/logging.h"
#include "vlib/stopwatch.h"

namespace {

using vtjs::members;
using vtjs::value;

// The longest a channel stays open for a "stop" or "restart" reply that has not left it yet: both
// servers write a reply within one pass of their loop, so only a requester whose socket takes no
// more bytes waits it out.
constexpr auto finalReplyGrace = std::chrono::milliseconds(250);

// Monotonic time (ns) of the last "stop" or "restart" reply; 0 when there was none.
std::atomic<int64_t> finalReplyAt{0};

// The "stop" and "restart" replies handed to a channel that have not left it yet.
std::mutex finalMutex;
std::condition_variable finalSentChanged;
int finalUnsent = 0;

// Whether the API's server exists, for the threads that answer commands: only its start and stop set it.
std::atomic<bool> listening{false};
// Where that server listens, for the same threads.
std::mutex addressMutex;
api::Address listenedAt;

void finalReplySent()
{
    std::lock_guard lock(finalMutex);
    --finalUnsent;
    finalSentChanged.notify_all();
}

// What one request asked for beyond its reply text.
struct RunContext
{
    bool watched = false; // a channel reports when the reply has left (finalReplySent)
    bool final = false;   // the reply is a "stop" or "restart" reply
};

// The reply goes out first, the main loop's shutdown follows the flags; a watched reply counts as
// unsent before the main loop can see the flags.
void requestQuit(bool restart, RunContext& context)
{
    context.final = true;
    if (context.watched) {
        std::lock_guard lock(finalMutex);
        ++finalUnsent;
    }
    finalReplyAt = monotonicNs();
    if (restart)
        AppState::restartRequested = true;
    AppState::quitRequested = true;
}

std::string write(const value& v)
{
    return vtjs::stringify(v, 0);
}

std::string envelopeWith(const value& object)
{
    return write(replyEnvelope({object}));
}

value stringArray(const std::vector<std::string>& texts)
{
    std::vector<value> out;
    out.reserve(texts.size());
    for (const auto& t : texts)
        out.emplace_back(t);
    return value(out);
}

std::string runCommand(const CommandRequest& request, RunContext& context)
{
    const std::string& cmd = request.cmd;
    if (cmd == "status")
        return APICommand::status();
    if (cmd == "stop") {
        std::string reply = APICommand::stop();
        requestQuit(false, context);
        return reply;
    }
    if (cmd == "restart") {
        requestQuit(true, context);
        return APICommand::restartReply;
    }
    if (cmd == "enablepool")
        return APICommand::setPoolsEnabled(true, request.params);
    if (cmd == "disablepool")
        return APICommand::setPoolsEnabled(false, request.params);
    if (cmd == "listfirmware")
        return Firmware::toJson();
    if (cmd == "listpool")
        return APICommand::listPools();
    if (cmd == "listdevice")
        return APICommand::listDevices();
    if (cmd == "infosystem")
        return APICommand::systemInfo();
    if (cmd == "purgecache")
        return APICommand::purgeCache();
    if (cmd == "log")
        return APICommand::logHistory(request.params);
    return std::string();
}

} // namespace

value replyEnvelope(std::vector<value> response)
{
    return value(members{{"result", true}, {"error", nullptr}, {"response", value(std::move(response))}});
}

CommandRequest APICommand::parseRequest(const std::string& request)
{
    value document;
    try {
        document = vtjs::parse(request);
    } catch (const vtjs::exception&) {
        throw std::invalid_argument("the request is not JSON");
    }
    if (!document.isObject())
        throw std::invalid_argument("the request is no JSON object");
    // A scalar word is taken as its text (and is then unknown unless it is a command's).
    const value word = document.has("cmd") ? document["cmd"] : value();
    if (word.isUndefined() || word.isObject() || word.isArray())
        throw std::invalid_argument("the request has no \"cmd\" word");
    // "params" is read for every command, so a request without it is refused whatever its word.
    if (!document.has("params") || !document["params"].isArray())
        throw std::invalid_argument("the request has no \"params\" array");
    return CommandRequest{word.asString(), document["params"].elements()};
}

namespace {

// The causes of failed requests already logged: anyone who reaches a channel can repeat one endlessly.
std::mutex reportedMutex;
std::set<std::string> reportedCauses;

// Logs the error line of a failed request once per cause.
void reportFailure(const std::string& cause)
{
    {
        std::lock_guard lock(reportedMutex);
        if (!reportedCauses.insert(cause).second)
            return;
    }
    logError("APICommand::process {} (answered \"Unknown command\"; not logged again)", cause);
}

std::string respond(const std::string& request, RunContext& context)
{
    std::string reply;
    try {
        reply = runCommand(APICommand::parseRequest(request), context);
    } catch (const std::exception& e) {
        reply.clear();
        try {
            reportFailure(e.what());
        } catch (...) {
        }
    } catch (...) {
        reply.clear();
    }
    return reply.empty() ? std::string(APICommand::unknownCommandReply) : reply;
}

} // namespace

std::string APICommand::process(const std::string& request)
{
    RunContext context;
    return respond(request, context);
}

void APICommand::answer(ICommRequest& channel, const std::string& request)
{
    RunContext context{.watched = true};
    const AString reply = respond(request, context);
    if (context.final)
        channel.replyThen(reply, finalReplySent);
    else
        channel.reply(reply);
}

void api::setListeningAddress(const Address& address)
{
    listening = address.port != 0;
    std::lock_guard lock(addressMutex);
    listenedAt = address;
}

bool api::isRunning()
{
    return listening;
}

api::Address api::listeningAddress()
{
    std::lock_guard lock(addressMutex);
    return listenedAt;
}

std::string APICommand::status()
{
    Conf* conf = Conf::instance();
    // The status page is served by the API: where the API listens, the page is.
    const api::Address page = api::listeningAddress();
    return envelopeWith(value(members{
        {"status", "Running"},
        {"running", true},
        {"pid", int32_t(getpid())},
        {"version", VELTRA_VERSION_TEXT},
        {"api", api::isRunning()},
        {"api_port", conf->getInt("apiport")},
        {"api_bind", std::string(conf->getString("apibind"))},
        {"www", page.port != 0},
        {"www_port", int32_t(page.port)},
        {"www_bind", std::string(page.bind)},
        {"uptime", AppState::status().uptime},
    }));
}

std::string APICommand::stop()
{
    logPlain("Received STOP command. Exiting...");
    return envelopeWith(value(members{{"pid", int32_t(getpid())}}));
}

std::string APICommand::purgeCache()
{
    const int64_t firmware = int64_t(Programmer::clearCache());
    const int64_t mining = int64_t(MininngManager::instance()->purgeCache());
    const int64_t stratum = int64_t(StratumManager::purgeCache());
    return envelopeWith(
        value(members{{"firmware", firmware}, {"miningmanager", mining}, {"stratummanager", stratum}}));
}

AString poolSymbolFor(const AString& given, const std::vector<std::shared_ptr<IStratum>>& pools)
{
    const IStratum* loose = nullptr;
    for (const auto& pool : pools) {
        if (!pool || pool->isAlien())
            continue;
        if (pool->symbol() == given)
            return given;
        if (!loose && pool->symbol().toLower() == given.toLower())
            loose = pool.get();
    }
    return loose ? loose->symbol() : given;
}

std::string APICommand::setPoolsEnabled(bool enable, const std::vector<value>& params)
{
    // The command line hands its words over lower-cased; pool symbols are upper case.
    return setPoolsEnabled(enable, params, [](const AString& symbol, bool on) {
        return StratumManager::setEnabled(poolSymbolFor(symbol, StratumManager::connections()), on);
    });
}

std::string APICommand::setPoolsEnabled(bool enable, const std::vector<value>& params,
                                        const PoolSwitch& setEnabled)
{
    std::vector<std::string> ok;
    for (const value& p : params) {
        if (!p.isString())
            continue;
        if (setEnabled(p.text, enable)) {
            logPlain(fmt::format("[{}] {} via API call", p.text, enable ? "enabled" : "disabled"));
            ok.push_back(p.text);
        }
    }
    std::vector<std::string> unknown;
    for (const value& p : params)
        if (p.isString() && std::find(ok.begin(), ok.end(), p.text) == ok.end())
            unknown.push_back(p.text);
    return envelopeWith(value(members{
        {"ok", stringArray(ok)}, {"fail", value(std::vector<value>{})}, {"unknown", stringArray(unknown)}}));
}

std::string APICommand::logHistory(const std::vector<value>& params)
{
    AString since;
    if (!params.empty() && params[0].isString())
        since = params[0].text;
    LogHistory history = logHistorySince(since);
    std::vector<value> entries;
    entries.reserve(history.entries.size());
    for (const LogEntry& e : history.entries)
        entries.emplace_back(members{
            {"tag", std::string(e.level)}, {"message", std::string(e.text)}, {"hash", std::string(e.id)}});
    return write(value(entries));
}

std::string APICommand::emptyReply()
{
    return envelopeWith(value(members{}));
}

void APICommand::awaitFinalReplies()
{
    const int64_t left = finalReplyAt + std::chrono::nanoseconds(finalReplyGrace).count() - monotonicNs();
    std::unique_lock lock(finalMutex);
    finalSentChanged.wait_for(lock, std::chrono::nanoseconds(std::max<int64_t>(left, 0)),
                              [] { return finalUnsent == 0; });
}
