// The mining dialect of Stratum: subscribe, authorize, ping, the pool's requests and the share answers.
#include <cmath>

#include "config/conf.h"
#include "config/logcategories.h"
#include "pools/jobcheck.h"
#include "pools/jobsink.h"
#include "pools/poollist.h"
#include "pools/stratum.h"
#include "pools/stratummessages.h"
#include "vlib/logging.h"
#include "utils/format.h"

namespace {

// Read from the configuration on every call, so a change of "logdebug" affects the next failure
// that is logged; it gates the warnings of failed subscribe steps.
bool logDebugOn()
{
    return conf().getBool("logdebug");
}

// Gates the logging of errors that the pool itself sends back, such as a non-null error member in
// the subscribe answer.
bool reportErrors()
{
    return conf().getBool("report_connection_errors");
}

// The text of an error member: itself when scalar, element 1 of an array.
AString errorText(const vtjs::value& error)
{
    // Pools send the error either as plain text or as an array with the message at element 1, e.g.
    // [21,"Job not found",null] gives "Job not found".
    if (error.isArray())
        return error[1].asString();
    return error.asString();
}

} // namespace

// One parsed pool line, handed from handleMessage to the on... handlers. line refers to the
// caller's text, so a view must not outlive it. params holds the elements of "params" when
// present, id stays 0 when the id is missing or not a number, and method stays empty when it is
// missing or not a string.
struct Stratum::MessageView
{
    const AString& line;
    vtjs::value doc;
    std::vector<vtjs::value> params;
    int64_t id = 0;
    AString method;
};

// Sends the subscribe request, waits for the first line, and takes the session id, extranonce1 and
// extranonce2 size from its result. Returns false on a failed send, an end request, a timeout, a
// closed connection, an error answer or any malformed result.
bool Stratum::_subscribe()
{
    logStratum("Stratum::_subscribe()");
    if (!send(stratummsg::subscribe())) {
        if (logDebugOn())
            logWarning("{} - {} Stratum subscribe failed", symbol_, algorithm_);
        return false;
    }
    // The first line must be the answer; it may take the whole wait to arrive, in any number of pieces.
    AString line;
    // One deadline covers the whole wait, so a partial read does not restart the timer; left is
    // recomputed on each pass.
    const auto deadline = std::chrono::steady_clock::now() + timings_.subscribeWait;
    for (;;) {
        auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline -
                                                                          std::chrono::steady_clock::now());
        // Checked before the timeout, so a shutdown ends the wait even with time left.
        if (endRequested())
            return false;
        if (left.count() <= 0) {
            if (logDebugOn())
                logWarning("{} - {} Stratum subscribe timed out", symbol_, algorithm_);
            return false;
        }
        // Any result other than Line or Closed loops back and reads again with the time that is
        // left.
        Read r = readLine(line, left);
        if (r == Read::Line)
            break;
        if (r == Read::Closed) {
            if (logDebugOn())
                logWarning("No response from stratum");
            return false;
        }
    }
    try {
        vtjs::value answer = vtjs::parse(line);
        // Both members must be present; success also needs error to be null.
        if (!answer.has("result") || !answer.has("error")) {
            if (logDebugOn())
                logWarning("[{}] Wrong subscribe response", symbol_);
            return false;
        }
        if (!answer["error"].isNull()) {
            if (reportErrors())
                vlog("", "[{}] Stratum subscribe failed: {}", symbol_,
                     printableText(vtjs::stringify(answer["error"])));
            return false;
        }
        // Expected layout: [subscription, extranonce1, extranonce2 size]. For example,
        // [["mining.notify","s1"],"08000002",4] gives session "s1", extranonce1 "08000002" and
        // size 4.
        std::vector<vtjs::value> result = answer["result"].elements();
        if (result.size() < 3) {
            if (logDebugOn())
                logWarning("[{}] Wrong subscribe response", symbol_);
            return false;
        }
        AString session;
        // When the subscription is nested, e.g. [["mining.notify","s1"]], first[0] is no string,
        // so the session stays empty; this is accepted only if the line mentions mining.notify
        // anywhere, and otherwise the throw ends in the catch below.
        if (result[0].isArray()) {
            std::vector<vtjs::value> first = result[0].elements();
            if (!first.empty() && first[0].isString() && first[0].asString() == "mining.notify")
                session = first.at(1).asString();
            else if (!line.contains("mining.notify"))
                throw vtjs::invalid_index();
        }
        AString extranonce1 = result[1].isString() ? AString(result[1].asString()) : AString();
        // A size that is not a number becomes 0, which passes the 0..16 range check; extranonce1
        // must also pass hexBytes.
        int size = result[2].isNumber() ? result[2].asInt() : 0;
        size_t bytes;
        if (size < 0 || size > 16 || !hexBytes(extranonce1, bytes)) {
            logWarning("[{}] Invalid extranonce in subscribe response: {} {}", symbol_,
                       printableText(extranonce1), size);
            return false;
        }
        {
            // Only the session id is written under fieldsMutex_; the two extranonce fields are set
            // after the lock is released.
            std::lock_guard lock(fieldsMutex_);
            sessionId_ = session;
        }
        extranonce1_ = extranonce1;
        extranonce2Size_ = size;
        return true;
    } catch (const std::exception&) {
        if (logDebugOn() && reportErrors())
            vlog("", "Stratum subscribe failed.");
        return false;
    }
}

// Builds the worker name, stores it in worker_ for submitText, and sends the request; the answer
// arrives later through handleMessage with id authorizeId. For example, user "w1" and rig "r2"
// give "w1;r2". An empty user() returns false even for the alien pool, because the alien
// credentials replace the name only after that check.
bool Stratum::authorize()
{
    AString name = user();
    if (name.empty())
        return false;
    AString rig = conf().rigName();
    if (!rig.empty())
        name += ";" + rig;
    // Cleared before the request goes out, so publish holds back jobs until onAuthorizeAnswer sees
    // the pool's reply.
    authorized_ = false;
    AString password = poolPassword();
    if (alien_) {
        name = conf().alienUser;
        password = conf().alienPass;
    }
    {
        std::lock_guard lock(fieldsMutex_);
        worker_ = name;
    }
    // The second text, with the password masked, is the copy meant for logging.
    bool sent = send(stratummsg::authorize(name, password), stratummsg::authorize(name, passwordMask));
    if (!sent)
        logWarning("Error sending authorization");
    return sent;
}

void Stratum::ping()
{
    const uint64_t connection = connectionNumber(); // a session that ends after the check gets no ping
    // handleMessage clears pingEnabled_ when the pool answers a ping with null or false.
    if (!pingEnabled_ || !online_)
        return;
    logStratum(fmt::format("[{}] > ping", symbol_));
    send(stratummsg::ping(), {}, connection);
}

// Parses one pool line under connMutex_ and routes it. A line without a method is an answer to one
// of our requests and is matched by id: pingId, authorizeId, or otherwise an outstanding share. A
// line with a method is a request from the pool. Blank lines are skipped. Any parse error, type
// error or missing element logs the line as an invalid command.
void Stratum::handleMessage(const AString& line)
{
    std::lock_guard lock(connMutex_);
    if (line.find_first_not_of(" \t\r\n") == std::string::npos)
        return;
    try {
        MessageView m{line, vtjs::parse(line), {}, 0, {}};
        if (!m.doc.isObject())
            throw vtjs::invalid_type_cast();
        if (m.doc.has("params"))
            m.params = m.doc["params"].elements();
        if (m.doc.has("id") && m.doc["id"].isNumber())
            m.id = m.doc["id"].asInt64();
        if (m.doc.has("method") && m.doc["method"].isString())
            m.method = m.doc["method"].asString();
        // The test is on the member's presence, so {"method":null} counts as a request with an
        // empty method and matches no handler.
        if (!m.doc.has("method")) { // an answer to one of our requests
            if (m.id == pingId) {
                const vtjs::value result = m.doc.has("result") ? m.doc["result"] : vtjs::value();
                // Any other result, such as true or a text, keeps pings enabled.
                if (result.isNull() || (result.isBool() && !result.asBool()))
                    pingEnabled_ = false;
            } else if (m.id == authorizeId) {
                onAuthorizeAnswer(m);
            } else if (std::optional<int> shareId = takeShare(m.id)) {
                onShareAnswer(m, *shareId);
            }
            return;
        }
        if (m.method == "mining.notify")
            onNotify(m);
        else if (m.method == "mining.set_difficulty")
            onSetDifficulty(m);
        else if (m.method == "mining.set_extranonce")
            onSetExtranonce(m);
        else if (m.method == "mining.ping")
            send(stratummsg::pong(m.id));
        else if (m.method == "client.reconnect")
            onReconnect(m);
        else if (m.method == "client.show_message")
            vlog("", "{}", printableText(m.params.at(0).asString()));
    } catch (const std::exception&) {
        logWarning("[{}] Internal err: Invalid cmd: {}", symbol_, printableText(line));
    }
}

// Success needs a boolean result and an error that is null or missing. True marks the session
// authorized and publishes the current job. False clears authorized_ but keeps the connection. Any
// other shape drops the connection and counts the attempt as failed.
void Stratum::onAuthorizeAnswer(const MessageView& m)
{
    const vtjs::value result = m.doc.has("result") ? m.doc["result"] : vtjs::value();
    const vtjs::value error = m.doc.has("error") ? m.doc["error"] : vtjs::value(nullptr);
    if (result.isBool() && error.isNull()) {
        if (!result.asBool()) {
            authorized_ = false;
            logWarning("[{}] Authorization refused", symbol_);
            return;
        }
        sessionAuthorized();
        // onNotify publishes only once authorized_ is set, so a job that arrived before this
        // answer reaches the sink here.
        publish(IStratum::currentJob());
        return;
    }
    if (error.isNull())
        logWarning("[{}] Wrong authorization response", symbol_);
    else
        logWarning("[{}] Authorization failed: {}", symbol_, printableText(errorText(error)));
    _disconnect();
    setLastError("Authorization failed");
    attemptFailed();
}

// A share is accepted only when result is exactly true. The reason comes from a scalar error[1],
// else from a scalar "reject-reason", else stays "Unknown reason". For example,
// {"result":null,"error":[23,"Low difficulty share",null]} gives "Low difficulty share".
void Stratum::onShareAnswer(const MessageView& m, int shareId)
{
    bool accepted = m.doc.has("result") && m.doc["result"].isBool() && m.doc["result"].asBool();
    AString reason = "Unknown reason";
    if (!accepted) {
        const vtjs::value error = m.doc.has("error") ? m.doc["error"] : vtjs::value(nullptr);
        if (error.isArray() && error.elements().size() > 1 && !error[1].isArray() && !error[1].isObject())
            reason = error[1].asString();
        else if (m.doc.has("reject-reason") && !m.doc["reject-reason"].isArray() &&
                 !m.doc["reject-reason"].isObject())
            reason = m.doc["reject-reason"].asString();
    }
    settleShare(shareId, accepted, reason);
}

void Stratum::settleShare(int shareId, bool accepted, const AString& reason)
{
    if (accepted) {
        ++accepted_;
        // Counts are loaded after the increment, so the line already includes this share; the
        // escape codes colour the verdict.
        vlog("", "[{}] Share A/R {}/{} \x1b[32mAccepted", symbol_, accepted_.load(), rejected_.load());
    } else {
        ++rejected_;
        vlog("", "[{}] Share A/R {}/{} \x1b[31mRejected: {}", symbol_, accepted_.load(), rejected_.load(),
             printableText(reason));
    }
    if (IJobSink* sink = jobSink())
        sink->onShareResult(this, shareId, accepted);
}

// True when the notify carries exactly the job already held in this session. For "zp", only the
// job id and blob are compared. Otherwise every field is compared, together with the current
// extranonce values, so an extranonce change in between makes a resend count as a new job.
bool Stratum::repeatsJob(const MessageView& m, StratumJob& job) const
{
    auto text = [&](size_t i, const AString& field) {
        return i < m.params.size() && m.params[i].isString() && m.params[i].asString() == field;
    };
    if (!job.valid || job.connection != connectionNumber() || !text(0, job.jobId))
        return false;
    if (algorithm_ == "zp")
        return text(1, job.blob);
    // By the time params[4] is read, text(7, ...) has already shown that at least eight params
    // exist.
    if (!text(1, job.prevHash) || !text(2, job.coinbase1) || !text(3, job.coinbase2) ||
        !text(5, job.version) || !text(6, job.nbits) || !text(7, job.ntime) ||
        job.extranonce1 != extranonce1_ || job.extranonce2Size != extranonce2Size_ || !m.params[4].isArray())
        return false;
    const std::vector<vtjs::value> branches = m.params[4].elements();
    // The branches are compared under the job's merkleMutex, one by one and in order.
    std::lock_guard lock(job.merkleMutex);
    if (branches.size() != job.merkleBranches.size())
        return false;
    for (size_t i = 0; i < branches.size(); ++i)
        if (!branches[i].isString() || branches[i].asString() != job.merkleBranches[i])
            return false;
    return true;
}

void Stratum::onNotify(const MessageView& m)
{
    // Pools with variable difficulty send the current job again after a new difficulty, so that miners
    // go on with it: the job keeps its record, and so its extranonce2 counter, and takes the difficulty.
    // A new record would start the counter over and hand the boards work they already did.
    auto old = IStratum::currentJob();
    if (old && repeatsJob(m, *old)) {
        old->difficulty = difficulty_.load();
        publish(old);
        return;
    }
    auto job = std::make_shared<StratumJob>();
    job->algorithm = algorithm_;
    job->connection = connectionNumber();
    // at() throws on short params; the exception reaches handleMessage's catch before the current
    // job is touched.
    job->jobId = m.params.at(0).asString();
    job->difficulty = difficulty_.load();
    if (algorithm_ == "zp") {
        job->blob = m.params.at(1).asString();
    } else {
        job->prevHash = m.params.at(1).asString();
        job->coinbase1 = m.params.at(2).asString();
        job->coinbase2 = m.params.at(3).asString();
        for (const vtjs::value& branch : m.params.at(4).elements())
            job->addBranch(branch.asString());
        job->version = m.params.at(5).asString();
        job->nbits = m.params.at(6).asString();
        job->ntime = m.params.at(7).asString();
        job->extranonce2Size = extranonce2Size_;
        job->extranonce2Length = extranonce2Size_;
        job->extranonce1 = extranonce1_;
    }
    // jobDefect gives the name of the bad field, or null when the job passes.
    if (const char* bad = jobDefect(*job)) {
        logWarning("[{}] Job {} refused: bad {}", symbol_, printableText(job->jobId), bad);
        return; // the current job stays current and valid
    }
    // Only a job that passed its check replaces the current one.
    if (old)
        old->valid = false;
    job->valid = true;
    setCurrentJob(job);
    // Before authorization the job is only stored; onAuthorizeAnswer publishes it later.
    if (authorized_)
        publish(job);
}

void Stratum::onSetDifficulty(const MessageView& m)
{
    // A number beyond the double range reads as 0, so zero is refused with NaN, infinities and negatives.
    double d = m.params.at(0).asDouble();
    if (!std::isfinite(d) || d <= 0) {
        logWarning("[{}] Invalid difficulty: {}", symbol_, printableText(m.params.at(0).asString(), 64));
        return;
    }
    vlog("", "[{}] Mining difficulty is set to {}", symbol_, d);
    // For "odo", 0.01 is added after logging, e.g. 0.5 is stored as 0.51.
    if (algorithm_ == "odo")
        d += 0.01;
    // onNotify copies this into each job it builds or repeats.
    difficulty_ = d;
}

// Changes only the values later notifies copy into new jobs; the current job keeps its own
// extranonce values. The accepted size range is 2..16, narrower than the 0..16 of subscribe.
void Stratum::onSetExtranonce(const MessageView& m)
{
    if (m.params.size() < 2) {
        logWarning("[{}] Invalid mining.set_extranonce: {}", symbol_, printableText(m.line));
        return;
    }
    int size;
    try {
        size = m.params[1].asInt();
    } catch (const std::exception&) {
        return; // a size that is no number is ignored
    }
    if (size < 2 || size > 16) {
        logWarning("[{}] Invalid extranonce size: {}", symbol_, size);
        return;
    }
    AString extranonce1 = m.params[0].isString() ? AString(m.params[0].asString()) : AString();
    size_t bytes;
    if (!hexBytes(extranonce1, bytes)) {
        logWarning("[{}] Invalid mining.set_extranonce: {}", symbol_, printableText(m.line));
        return;
    }
    extranonce1_ = extranonce1;
    extranonce2Size_ = size;
}

// Adds the requested host to the host list and drops the connection. An invalid target, a host
// already listed or a full list changes nothing, and the connection stays up.
void Stratum::onReconnect(const MessageView& m)
{
    if (m.params.size() < 2)
        return;
    AString host = m.params[0].asString();
    // For example, both 3334 and "3334" give port 3334.
    int port = m.params[1].asIntLenient(); // a whole number, as a number or a text
    vlog("", "[{}] Stratum requested reconnect to: {}:{}", symbol_, printableText(host), port);
    if (!isValidPoolHost(host, port)) {
        logWarning("[{}] Reconnect target refused: {}:{}", symbol_, printableText(host), port);
        return;
    }
    if (hasHost(host, port))
        return;
    if (!addHost(host, port)) {
        logWarning("[{}] Reconnect target refused: host list is full", symbol_);
        return;
    }
    _disconnect();
}

void Stratum::publish(std::shared_ptr<StratumJob> job)
{
    // Called for new jobs, repeated jobs and after authorization; the checks decide whether the
    // sink gets anything.
    IJobSink* sink = jobSink();
    if (sink != nullptr && job && job->valid && authorized_) // a job a later notify replaced stays home
        sink->onNewJob(this, std::move(job));
}

// Records a sent share that waits for its answer. When maxOutstanding shares already wait, the
// oldest is given up and its share id returned for the caller to report. For example, with
// maxOutstanding 4 and shares 10..13 waiting, tracking 14 returns 10.
std::optional<int> Stratum::trackShare(const WaitingShare& share)
{
    std::lock_guard lock(sharesMutex_);
    std::optional<int> givenUp;
    if (outstanding_.size() >= maxOutstanding) {
        givenUp = outstanding_.front().shareId;
        outstanding_.pop_front();
        ++givenUp_;
    }
    outstanding_.push_back(share);
    return givenUp;
}

// Removes the match, so a second answer with the same id finds nothing and is ignored.
std::optional<int> Stratum::takeShare(int64_t wireId)
{
    std::lock_guard lock(sharesMutex_);
    // Answers come mostly in order: the share is near the front.
    for (auto it = outstanding_.begin(); it != outstanding_.end(); ++it) {
        if (it->wireId == wireId) {
            int shareId = it->shareId;
            outstanding_.erase(it);
            return shareId;
        }
    }
    return std::nullopt;
}

std::optional<int> Stratum::takeOldestShare()
{
    std::lock_guard lock(sharesMutex_);
    if (outstanding_.empty())
        return std::nullopt;
    int shareId = outstanding_.front().shareId;
    outstanding_.pop_front();
    return shareId;
}

// Tells the sink, one by one, that these shares will get no answer; without a sink nothing is
// reported.
void Stratum::notAccepted(const std::vector<int>& shareIds)
{
    IJobSink* sink = jobSink();
    if (sink == nullptr)
        return;
    for (int shareId : shareIds)
        sink->onShareDropped(this, shareId);
}

// Records the cause with dropShares, then reports the single share as not accepted.
void Stratum::dropShare(ShareDrop why, int shareId)
{
    dropShares(why);
    notAccepted({shareId});
}

AString Stratum::submitText(const DeviceJob& job, int64_t wireId) const
{
    // The login dialect is checked first, so it wins even on the alien pool.
    if (loginDialect_)
        return stratummsg::loginSubmit(job.sessionId, job.jobId, job.nonceHex, job.resultHex, wireId);
    AString worker;
    {
        std::lock_guard lock(fieldsMutex_);
        worker = worker_;
    }
    // The alien form carries no board serial.
    if (alien_)
        return stratummsg::submitAlien(worker, job.jobId, job.extranonce2, job.ntime, job.nonce, wireId);
    return stratummsg::submit(worker, job.jobId, job.extranonce2, job.ntime, job.nonce, wireId,
                              job.deviceSerial);
}

void Stratum::submit(DeviceJob* job)
{
    if (job == nullptr) {
        logWarning("[{}] Attempt to submit non-existent job", symbol_);
        return;
    }
    // Taken before the checks: when this session ends meanwhile, the write below goes nowhere rather
    // than into the next session.
    const uint64_t connection = connectionNumber();
    if (!online_) {
        dropShare(ShareDrop::NotConnected, job->shareId);
        return;
    }
    // A share belongs to the job the pool currently runs in this session; anything else is stale,
    // also a share of an earlier session whose job id the pool gave out again.
    auto current = IStratum::currentJob();
    if (!current || current->jobId != job->jobId || job->connection != connection) {
        job->accepted = false;
        job->answered = true;
        dropShare(ShareDrop::Stale, job->shareId);
        return;
    }
    // For "sha3" no submit text is built, so its shares are dropped with NoForm.
    if (algorithm_ == "sha3") {
        job->accepted = false;
        job->answered = true;
        dropShare(ShareDrop::NoForm, job->shareId);
        return;
    }
    // For example, share 40 goes out with id 48 on the alien pool and with id 40 elsewhere;
    // takeShare matches the answer by this wire id.
    const int64_t wireId = int64_t(job->shareId) + (alien_ ? alienShareOffset : 0);
    send(submitText(*job, wireId), {}, connection, WaitingShare{wireId, job->shareId});
}
