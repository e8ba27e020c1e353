// The login dialect of Stratum ("k12" pools): login, job messages and share answers.
#include "config/conf.h"
#include "pools/jobcheck.h"
#include "pools/stratum.h"
#include "pools/stratummessages.h"
#include "vlib/byteorder.h"
#include "vlib/logging.h"
#include "utils/format.h"

namespace {

// The text of a login-dialect error: a text, or an object's text "message".
AString loginErrorText(const vtjs::value& error)
{
    // A text error is used as it stands; an object counts only when its "message" is a text, and
    // every other form (number, null, an object without such a message) gets the generic text.
    if (error.isString())
        return error.asString();
    if (error.isObject() && error.has("message") && error["message"].isString())
        return error["message"].asString();
    return "Unknown stratum error";
}

} // namespace

// Some pools answer a share, accepted or rejected, by the session id, which names no share: such an answer
// settles the oldest one waiting, the one the pool most likely answered. With none waiting it settles
// nothing, so no share is counted twice (one given up to the bound already counts as dropped).
bool Stratum::answersBySession(const vtjs::value& answer) const
{
    // Only a text id equal to the current session id matches; a numeric id never does, so share
    // answers by wire id take the other path.
    return answer.has("id") && answer["id"].isString() && answer["id"].asString() == sessionId();
}

bool Stratum::login()
{
    AString name = user();
    AString password = poolPassword();
    // Cleared before the request goes out, so the next result carrying "id" is taken as this
    // login's answer.
    authorized_ = false;
    // A lent (alien) connection logs in with the configured alien name and password, without the
    // rig name and without needing a user.
    if (alien_) {
        name = conf().alienUser;
        password = conf().alienPass;
    } else {
        if (name.empty())
            return false;
        AString rig = conf().rigName();
        if (!rig.empty())
            name += ";" + rig;
    }
    // The log copy is built with passwordMask in place of the password, so the log never shows it.
    send(stratummsg::login(name, password), stratummsg::login(name, passwordMask));
    return true;
}

void Stratum::handleLoginMessage(const AString& line)
{
    // Lines of only blanks are ignored without a warning.
    if (line.find_first_not_of(" \t\r\n") == std::string::npos)
        return;
    try {
        vtjs::value doc = vtjs::parse(line);
        if (!doc.has("id") && !doc.has("result") && !doc.has("error") && !doc.has("params")) {
            logWarning("Received unknown command from stratum");
            if (conf().getBool("logdebug") && conf().getBool("report_connection_errors"))
                logDebug("{}", printableText(line));
            return;
        }
        // A missing or non-numeric id becomes -1 here and is never looked up as a share.
        const bool numericId = doc.has("id") && doc["id"].isNumber();
        const int64_t id = numericId ? doc["id"].asInt64() : -1;
        // An error settles a share as rejected when one is found by wire id, or by the session id
        // as the oldest waiting. An error before authorisation is a refused login: the connection
        // is torn down and the attempt counts as failed, so the next connect backs off.
        if (doc.has("error") && !doc["error"].isNull()) {
            AString text = loginErrorText(doc["error"]);
            std::optional<int> shareId = numericId ? takeShare(id) : std::nullopt;
            if (!shareId && authorized_ && answersBySession(doc))
                shareId = takeOldestShare();
            if (shareId) {
                settleShare(*shareId, false, text);
            } else if (authorized_) {
                vlog("", "[{}] Stratum error: {}", symbol_, printableText(text));
            } else {
                vlog("", "[{}] Stratum error: {}", symbol_, printableText(text));
                _disconnect();
                setLastError(text);
                attemptFailed();
            }
            return;
        }
        if (doc.has("result")) {
            // Ids above pingId are share wire ids: a result settles that share as accepted, and an
            // id no share waits under is ignored.
            if (numericId && id > pingId) {
                if (std::optional<int> shareId = takeShare(id))
                    settleShare(*shareId, true, {});
                return;
            }
            const vtjs::value& result = doc["result"];
            // The throw lands in the catch below, which drops the line and logs only with both
            // debug settings on.
            if (!result.isObject() || !doc.has("id")) // an answer to nothing cannot be decoded
                throw vtjs::invalid_type_cast();
            if (answersBySession(doc)) {
                if (std::optional<int> shareId = takeOldestShare())
                    settleShare(*shareId, true, {});
                return;
            }
            // The first result with an "id" before authorisation is the login answer; a non-text
            // id leaves the session id empty and nothing is logged.
            if (result.has("id") && !authorized_) {
                sessionAuthorized();
                AString session = result["id"].isString() ? AString(result["id"].asString()) : AString();
                {
                    std::lock_guard lock(fieldsMutex_);
                    sessionId_ = session;
                }
                if (!session.empty())
                    vlog("", "[{}] Stratum Auth: {}", symbol_, printableText(session));
            }
            if (result.has("job") && result["job"].isObject())
                onLoginJob(result["job"], line);
            else if (authorized_)
                logWarning("[{}] Job expected. received NULL", symbol_);
            return;
        }
        // A line without "method" but with object "params" is taken as a job notification too.
        if (doc.has("method") && !(doc["method"].isString() && doc["method"].asString() == "job")) {
            const vtjs::value& method = doc["method"];
            logWarning("[{}] Received unknown method '{}': {}", symbol_,
                       printableText(method.isString() ? method.asString() : vtjs::stringify(method)),
                       printableText(line));
            return;
        }
        if (doc.has("params") && doc["params"].isObject())
            onLoginJob(doc["params"], line);
        else
            logWarning("[{}] Received malformed command: {}", symbol_, printableText(line));
    } catch (const std::exception&) {
        if (conf().getBool("logdebug") && conf().getBool("report_connection_errors")) {
            logError("Stratum failed to decode command.");
            logDebug("{}", printableText(line));
        }
    }
}

void Stratum::onLoginJob(const vtjs::value& params, const AString& line)
{
    // All three fields are needed; a missing one drops the job with a debug line only.
    if (!params.has("blob") || !params.has("job_id") || !params.has("target")) {
        logDebug("[{}] Received Job in incorrect format: {}", symbol_, printableText(line));
        return;
    }
    auto job = std::make_shared<StratumJob>();
    job->algorithm = algorithm_;
    job->connection = connectionNumber();
    job->jobId = params["job_id"].asString();
    job->blob = params["blob"].asString();
    job->extranonce2Length = 4;
    // The first four counter bytes are zeroed, so a login job's extranonce starts at 0, not at the
    // struct's 1.
    std::fill(job->extranonce2Counter, job->extranonce2Counter + 4, 0);
    job->sessionId = sessionId();
    uint64_t target = 0;
    // The job is checked for defects only once the target parses; bad names the faulty part.
    const char* bad = loginTarget(params["target"].asString(), target) ? jobDefect(*job) : "target";
    if (bad != nullptr) {
        logWarning("[{}] Job {} refused: bad {}", symbol_, printableText(job->jobId), bad);
        return;
    }
    if (target != loginTarget_) {
        loginTarget_ = target;
        // For example, a target of 4294967296 gives about 4295, logged as "4295M". The difficulty
        // is recomputed only when the target changes.
        double d = 18446744073709.55 / double(target);
        vlog("", "[{}] Mining difficulty is set to {:.0f}M", symbol_, d);
        difficulty_ = d;
    }
    job->difficulty = difficulty_.load();
    job->nonceBase = 0;
    job->target64 = byteorder::bswap(target);
    job->valid = true;
    // The job is made current before publish, so currentJob() already returns it when the miner
    // core receives it.
    setCurrentJob(job);
    publish(job);
}
