// The connection side of Stratum: connect, line transport, teardown and the connection loop.
#include "pools/stratum.h"

#include <curl/curl.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <ctime>

#include "config/conf.h"
#include "config/logcategories.h"
#include "devices/firmware.h"
#include "pools/jobsink.h"
#include "pools/stratummessages.h"
#include "utils/format.h"
#include "vlib/logging.h"

using std::chrono::milliseconds;
using std::chrono::steady_clock;

namespace {

int toPollMs(milliseconds wait)
{
    return int(std::clamp<int64_t>(wait.count(), 0, 24 * 3600 * 1000));
}

// A line for the log: without its line end, control bytes escaped.
AString shown(const AString& line)
{
    AString s = line;
    while (!s.empty() && (s.back() == '\n' || s.back() == '\r'))
        s.pop_back();
    return printableText(s);
}

} // namespace

milliseconds ReconnectBackoff::wait(milliseconds delay, milliseconds cap) const
{
    milliseconds d = delay;
    for (int i = 1; i < failures && d < cap; ++i)
        d *= 2;
    return std::min(d, cap);
}

Stratum::Stratum(const AString& algorithm, const AString& symbol, const AString& host, int32_t port,
                 bool alien)
    : IStratum(algorithm, symbol, host, port, alien), loginDialect_(algorithm == "k12"), pingEnabled_(!alien)
{
}

Stratum::~Stratum()
{
    Stratum::stop(); // joins the thread, tears the connection down, closes the wake-up descriptor
}

void Stratum::start()
{
    std::unique_lock lock(lifecycleMutex_);
    awaitNoJoin(lock); // the descriptor of a connection still being stopped is about to be closed
    {
        // Only a running connection holds a descriptor: thousands of idle pool objects hold none.
        std::lock_guard wake(wakeMutex_);
        if (wakeFd_ < 0)
            wakeFd_ = eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
        if (wakeFd_ < 0) {
            // Without it nothing could wake the thread: a stop would wait out a whole read.
            const AString why =
                fmt::format("Cannot start the connection: no wake-up descriptor ({})", std::strerror(errno));
            if (lastError() != why) // the pool manager asks again on every pass
                logError("[{}] {}", symbol_, why);
            setLastError(why);
            return;
        }
    }
    startThread(lock);
}

void Stratum::stop()
{
    // Held again once the join ends, until the teardown is done: no start slips in between.
    std::unique_lock lock(lifecycleMutex_);
    joinThread(lock);
    _disconnect();
    std::lock_guard wake(wakeMutex_);
    if (wakeFd_ >= 0)
        close(wakeFd_);
    wakeFd_ = -1;
}

void Stratum::interrupt()
{
    std::lock_guard wake(wakeMutex_);
    if (wakeFd_ >= 0) {
        uint64_t one = 1;
        [[maybe_unused]] ssize_t n = write(wakeFd_, &one, sizeof one);
    }
}

void Stratum::threadFailed()
{
    _disconnect();
    setLastError("Pool connection failed");
}

void Stratum::drainWake()
{
    if (timings_.beforeDrain)
        timings_.beforeDrain(wakeFd_);
    uint64_t count;
    if (wakeFd_ >= 0) [[maybe_unused]]
        ssize_t n = read(wakeFd_, &count, sizeof count);
}

void Stratum::requestDisconnect()
{
    disconnectRequested_ = true;
    interrupt();
}

bool Stratum::hasValidJob() const
{
    auto job = IStratum::currentJob();
    return connected_ && job && job->valid;
}

std::shared_ptr<StratumJob> Stratum::currentJob() const
{
    return authorized_ ? IStratum::currentJob() : nullptr;
}

AString Stratum::sessionId() const
{
    std::lock_guard lock(fieldsMutex_);
    return sessionId_;
}

double Stratum::profitability() const
{
    if (conf().getString("profit_model").toLower() == "d1" && !alien_)
        return profitability_ * double(int64_t(Firmware::maxExpected(algorithm_))) / 1000000;
    return profitability_;
}

AString Stratum::poolPassword() const
{
    return conf().getString("pool_pass");
}

int Stratum::openSocket(void* clientp, int /*purpose*/, void* address)
{
    auto* a = static_cast<curl_sockaddr*>(address);
    int fd = socket(a->family, a->socktype | SOCK_CLOEXEC, a->protocol);
    *static_cast<int*>(clientp) = fd;
    return fd;
}

bool Stratum::_connect()
{
    std::lock_guard lock(connMutex_);
    extranonce2Size_ = 0;
    extranonce1_.clear();
    // A session of the mining dialect is mined at the dialect's difficulty until the pool sets one; the
    // login dialect's comes with each job's target.
    if (!loginDialect_)
        difficulty_ = defaultDifficulty;
    setStatus("Connecting...");
    logStratum("Stratum::_connect()");
    CURL* h = curl_easy_init();
    if (h == nullptr) {
        logError("CURL initialization failed");
        return false;
    }
    buffer_.clear();
    PoolHost host = nextHost();
    AString url = host.port != 0 ? host.host + ":" + std::to_string(host.port) : host.host;
    logStratum(fmt::format("[{}] Connecting to {}", symbol_, printableText(url)));
    const AString proxy = conf().getString("proxy");
    int fd = -1;
    curlError_[0] = '\0';
    curl_easy_setopt(h, CURLOPT_URL, url.c_str());
    curl_easy_setopt(h, CURLOPT_FRESH_CONNECT, 1L);
    curl_easy_setopt(h, CURLOPT_CONNECTTIMEOUT, timings_.connectTimeoutS);
    curl_easy_setopt(h, CURLOPT_ERRORBUFFER, curlError_);
    curl_easy_setopt(h, CURLOPT_NOSIGNAL, 1L);
    curl_easy_setopt(h, CURLOPT_TCP_NODELAY, 1L);
    curl_easy_setopt(h, CURLOPT_IPRESOLVE, long(CURL_IPRESOLVE_V4));
    curl_easy_setopt(h, CURLOPT_FAILONERROR, 1L);
    curl_easy_setopt(h, CURLOPT_FOLLOWLOCATION, 1L);
    curl_easy_setopt(h, CURLOPT_MAXREDIRS, 5L);
    if (!proxy.empty())
        curl_easy_setopt(h, CURLOPT_PROXY, proxy.c_str());
    curl_easy_setopt(h, CURLOPT_HTTPPROXYTUNNEL, 1L);
    curl_easy_setopt(h, CURLOPT_OPENSOCKETFUNCTION, &Stratum::openSocket);
    curl_easy_setopt(h, CURLOPT_OPENSOCKETDATA, &fd);
    curl_easy_setopt(h, CURLOPT_CONNECT_ONLY, 1L);
    CURLcode rc = curl_easy_perform(h);
    curl_socket_t active = CURL_SOCKET_BAD;
    if (rc == CURLE_OK)
        rc = curl_easy_getinfo(h, CURLINFO_ACTIVESOCKET, &active);
    if (rc != CURLE_OK || active == CURL_SOCKET_BAD) {
        AString error = curlError_[0] != '\0' ? AString(curlError_) : AString(curl_easy_strerror(rc));
        if (!proxy.empty())
            error.replaceAll(proxy, "(proxy)"); // the proxy text may carry a password
        if (conf().getBool("report_connection_errors"))
            logError("{} Stratum connection failed: {}", symbol_, error);
        setLastError(error);
        curl_easy_cleanup(h);
        setStatus("Error connecting");
        return false;
    }
    {
        std::lock_guard w(writeMutex_);
        curl_ = h;
        socket_ = int(active);
        ++connection_;
    }
    setLastError("");
    connected_ = true;
    setStatus("Connected");
    lastActivity_ = timings_.now();
    return true;
}

void Stratum::_disconnect()
{
    if (connected_ && !user().empty())
        logStratum("Stratum::_disconnect()");
    std::shared_ptr<StratumJob> ended;
    {
        std::lock_guard lock(fieldsMutex_);
        ended = std::move(currentJob_);
        sessionId_.clear();
        worker_.clear();
        status_ = "Disconnected";
    }
    // The session's job goes with it, also where the miner core holds it.
    if (ended) {
        ended->valid = false;
        if (IJobSink* sink = jobSink())
            sink->onSessionEnded(this);
    }
    if (sessionLasted())
        failures_.lasted();
    // The session's waiting shares are taken with its queue, in one step with the new connection number:
    // a share queued later belongs to no session that ends here.
    size_t queued = 0;
    std::deque<WaitingShare> waiting;
    int givenUp = 0;
    {
        std::lock_guard w(writeMutex_);
        if (curl_ != nullptr)
            curl_easy_cleanup(curl_);
        curl_ = nullptr;
        socket_ = -1;
        ++connection_;
        for (const QueuedLine& q : queue_)
            queued += q.share;
        queue_.clear();
        queueOffset_ = queueBytes_ = 0;
        std::lock_guard lock(sharesMutex_);
        waiting.swap(outstanding_);
        givenUp = std::exchange(givenUp_, 0);
    }
    // Every waiting share ends dropped: the queued ones, the newest, were not written; the others, and
    // those given up earlier in the session, got no answer, which one line tells.
    const size_t unwritten = std::min(queued, waiting.size());
    const int unanswered = int(waiting.size() - unwritten);
    droppedShares_ += unanswered;
    dropShares(ShareDrop::SessionEnded, int(unwritten));
    if (unanswered + givenUp > 0)
        logWarning("[{}] {} share(s) got no answer in this session: counted as dropped", symbol_,
                   unanswered + givenUp);
    std::vector<int> endedShares;
    for (const WaitingShare& w : waiting)
        endedShares.push_back(w.shareId);
    notAccepted(endedShares);
    buffer_.clear();
    disconnectRequested_ = false;
    connected_ = false;
    online_ = false;
    authorized_ = false;
    ++disconnects_;
}

bool Stratum::send(const AString& text, const AString& logText, uint64_t connection,
                   std::optional<WaitingShare> share)
{
    bool gone = false, full = false, failed = false, rest = false;
    uint64_t current = 0;
    std::optional<int> givenUp;
    {
        std::lock_guard lock(writeMutex_);
        gone = socket_ < 0 || (connection != 0 && connection != connection_);
        AString wire = text + "\n";
        // One line always fits, however long: only lines behind unwritten ones are refused.
        full = !gone && !queue_.empty() && queueBytes_ + wire.size() > maxQueuedBytes;
        if (!gone && !full) {
            if (queue_.empty())
                queueProgress_ = steady_clock::now();
            queueBytes_ += wire.size();
            queue_.push_back({std::move(wire), share.has_value()});
            if (share) // before any byte leaves, so its answer finds it
                givenUp = trackShare(*share);
            failed = !flushLocked();
            rest = !queue_.empty();
            current = connection_;
        }
    }
    if (gone || full) {
        if (share)
            dropShare(gone ? ShareDrop::SessionEnded : ShareDrop::QueueFull, share->shareId);
        return false;
    }
    if (givenUp) {
        ++droppedShares_;
        notAccepted({*givenUp});
    }
    logProto(fmt::format("[{}] > {}", symbol_, shown(logText.empty() ? text : logText)));
    if (failed) {
        // The connection thread ends the session as one the pool lost.
        brokenConnection_ = current;
        interrupt();
        return false;
    }
    if (rest)
        interrupt(); // the connection thread writes the rest once the socket takes it
    return true;
}

bool Stratum::flushLocked()
{
    while (!queue_.empty() && socket_ >= 0) {
        const AString& wire = queue_.front().wire;
        ssize_t n = ::send(socket_, wire.data() + queueOffset_, wire.size() - queueOffset_,
                           MSG_NOSIGNAL | MSG_DONTWAIT);
        if (n < 0)
            return errno == EAGAIN || errno == EWOULDBLOCK || errno == EINTR;
        queueProgress_ = steady_clock::now();
        queueOffset_ += size_t(n);
        queueBytes_ -= size_t(n);
        if (queueOffset_ == wire.size()) {
            queue_.pop_front();
            queueOffset_ = 0;
        }
    }
    return true;
}

bool Stratum::writeQueued()
{
    std::lock_guard lock(writeMutex_);
    return flushLocked() && (queue_.empty() || steady_clock::now() - queueProgress_ <= timings_.writeWait);
}

std::optional<milliseconds> Stratum::writeTimeLeft()
{
    std::lock_guard lock(writeMutex_);
    if (queue_.empty())
        return std::nullopt;
    auto left =
        std::chrono::duration_cast<milliseconds>(queueProgress_ + timings_.writeWait - steady_clock::now());
    return std::max(left, milliseconds(0)) + milliseconds(1);
}

bool Stratum::waitReadable(milliseconds wait)
{
    short events = POLLIN;
    if (auto left = writeTimeLeft()) {
        events |= POLLOUT; // queued lines: wake when the socket takes more
        wait = std::min(wait, *left);
    }
    pollfd p[2] = {{socket_, events, 0}, {wakeFd_, POLLIN, 0}};
    int n = poll(p, 2, toPollMs(wait));
    if (n <= 0)
        return false;
    if (p[1].revents != 0) {
        drainWake();
        return false;
    }
    return (p[0].revents & ~POLLOUT) != 0;
}

bool Stratum::pause(milliseconds wait)
{
    if (stopRequested())
        return false;
    if (timings_.sleep) {
        timings_.sleep(wait);
        return !stopRequested();
    }
    pollfd p{wakeFd_, POLLIN, 0};
    if (poll(&p, 1, toPollMs(wait)) > 0)
        drainWake();
    return !stopRequested();
}

Stratum::Read Stratum::readLine(AString& line, milliseconds wait)
{
    if (buffer_.takeLine(line)) {
        logProto(fmt::format("[{}] < {}", symbol_, shown(line)));
        return Read::Line;
    }
    if (socket_ < 0)
        return Read::Idle;
    if (!writeQueued()) {
        closeReason_ = "Connection interrupted";
        return Read::Closed;
    }
    if (!waitReadable(wait))
        return Read::Idle;
    char piece[2048];
    ssize_t n = recv(socket_, piece, sizeof piece, MSG_DONTWAIT);
    if (n == 0) {
        closeReason_ = "Connection closed by pool";
        return Read::Closed;
    }
    if (n < 0) {
        if (errno == EAGAIN || errno == EWOULDBLOCK || errno == EINTR)
            return Read::Idle;
        closeReason_ = "Connection interrupted";
        return Read::Closed;
    }
    lastActivity_ = timings_.now();
    switch (buffer_.feed(piece, size_t(n))) {
    case LineBuffer::Fed::Nul:
        closeReason_ = "Pool sent a NUL byte";
        return Read::Closed;
    case LineBuffer::Fed::TooLong:
        closeReason_ = "Pool line too long";
        return Read::Closed;
    case LineBuffer::Fed::Ok:
        break;
    }
    if (!buffer_.takeLine(line))
        return Read::Idle;
    logProto(fmt::format("[{}] < {}", symbol_, shown(line)));
    return Read::Line;
}

void Stratum::hostFailed()
{
    if (++failedInRound_ >= std::max<size_t>(hostCount(), 1)) {
        failedInRound_ = 0;
        attemptFailed();
    }
}

void Stratum::attemptFailed()
{
    failures_.failed();
    backoff_ = true;
}

void Stratum::loginFailed(const char* logText, const char* error)
{
    vlog("", "[{}] {}", symbol_, logText);
    _disconnect();
    setLastError(error);
    attemptFailed();
}

void Stratum::sessionLost(const AString& reason)
{
    const bool wasAuthorized = authorized_;
    const bool lasted = sessionLasted();
    logWarning("[{}] {}. Reconnecting...", symbol_, reason);
    _disconnect();
    setLastError(reason);
    if (!wasAuthorized) // a failed attempt at this host
        hostFailed();
    else if (!lasted) // a kicked worker, an overloaded pool, a stream spoilt at once
        attemptFailed();
}

void Stratum::sessionAuthorized()
{
    authorizedAt_ = timings_.now();
    authorized_ = true;
    failedInRound_ = 0;
    sessionBegan();
}

bool Stratum::sessionLasted() const
{
    return authorized_ && timings_.now() - authorizedAt_ >= timings_.reconnectDelay;
}

void Stratum::readPass()
{
    const auto silent = timings_.now() - lastActivity_;
    auto wait = std::min<milliseconds>(
        timings_.readWait, std::chrono::duration_cast<milliseconds>(timings_.silenceLimit - silent));
    AString line;
    switch (readLine(line, std::max(wait, milliseconds(1)))) {
    case Read::Line:
        lastActivity_ = timings_.now();
        handleLine(line);
        return;
    case Read::Closed:
        sessionLost(AString(closeReason_));
        return;
    case Read::Idle:
        break;
    }
    if (timings_.now() - lastActivity_ > timings_.silenceLimit)
        sessionLost("Connection timeout");
}

bool Stratum::logIn()
{
    if (loginDialect_) {
        if (!login()) {
            loginFailed("Cant' login into stratum. Reconnecting...", "Cant' login into stratum");
            return false;
        }
        return true;
    }
    if (!_subscribe()) {
        if (endRequested()) { // cut short by the program: no failure of the pool, no wait
            _disconnect();
            return false;
        }
        vlog("", "[{}] Cant' subscribe to stratum notifications. Reconnecting...", symbol_);
        _disconnect();
        setLastError("Failed to subscribe to stratum notifications");
        hostFailed();
        return false;
    }
    if (!authorize()) {
        loginFailed("Authorization failed. Reconnecting...", "Authorization failed");
        return false;
    }
    online_ = true; // the ping below belongs to this session
    ping();
    return true;
}

void Stratum::connectPass()
{
    if (backoff_) {
        backoff_ = false;
        const milliseconds wait = failures_.wait(timings_.reconnectDelay, timings_.reconnectCap);
        vlog("", "[{}] Reconnect in {} seconds", symbol_,
             std::chrono::duration_cast<std::chrono::seconds>(wait).count());
        pause(wait);
        return;
    }
    if (conf().user().empty() && warnNoUser_) {
        vlog("", "[{}] No username or anonymous wallet provided. Waiting for username...", symbol_);
        warnNoUser_ = false;
        pause(timings_.noUserWait);
        return;
    }
    setStatus("Connecting to stratum...");
    if (!_connect()) {
        _disconnect();
        hostFailed();
        return;
    }
    if (!logIn())
        return;
    setLastError("");
    setStatus("Online");
    connected_ = true;
    online_ = true;
}

void Stratum::run()
{
    backoff_ = false; // a start connects at once: a pending wait belonged to the previous run
    for (;;) {
        // The wake-ups first, the flags they announce after: a request made in between leaves its wake-up
        // pending for the next wait instead of having it taken here unseen.
        drainWake();
        if (stopRequested())
            return;
        // Taken in one step, so a request made right now is seen on this pass or the next, never lost.
        const uint64_t broken = brokenConnection_.exchange(0);
        if (disconnectRequested_.exchange(false) && socket_ >= 0)
            _disconnect(); // the program ends this session: no failure of the pool
        else if (broken != 0 && broken == connection_ && socket_ >= 0)
            sessionLost("Connection interrupted");
        if (isDisabled()) {
            setStatus("Pool disabled");
            pause(timings_.disabledPoll);
        } else if (socket_ >= 0) {
            readPass();
        } else {
            connectPass();
        }
    }
}

void Stratum::handleLine(const AString& line)
{
    if (loginDialect_)
        handleLoginMessage(line);
    else
        handleMessage(line);
}
