// Stratum: one pool connection: the TCP transport, the connection loop and both wire dialects.
#pragma once

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <deque>
#include <functional>
#include <mutex>
#include <optional>
#include <utility>
#include <vector>

#include "pools/istratum.h"
#include "pools/linebuffer.h"
#include "vlib/json/vtjs.h"

typedef void CURL;

// The waits of a connection and the clock they are measured on; the defaults are the program's, tests
// shorten them or put a simulated clock in.
struct StratumTimings
{
    using ms = std::chrono::milliseconds;
    using Clock = std::chrono::steady_clock;
    ms reconnectDelay{10000}; // after a full round of failed hosts, a refused login or a short session
    ms reconnectCap{60000};   // the longest wait after failures in a row
    ms silenceLimit{180000};  // nothing received for longer: the connection is torn down
    ms readWait{90000};       // longest single wait for bytes
    ms subscribeWait{30000};  // for the answer to the subscribe request
    ms writeWait{5000};       // for a socket to take any of the queued lines
    ms disabledPoll{150};
    ms noUserWait{200};
    long connectTimeoutS = 2;
    // The loop's time (session lengths, silence) and its pauses. A simulated clock advances its time in
    // sleep and returns at once; empty sleep: the pauses wait on the real clock, cut short by a wake-up.
    std::function<Clock::time_point()> now = [] { return Clock::now(); };
    std::function<void(ms)> sleep;
    // Tests only: runs on the connection thread before each read of the wake-up descriptor (given), so a
    // test can hold the loop there until a wake-up is pending.
    std::function<void(int)> beforeDrain;
};

// The wait before reconnecting after failures in a row: a round of hosts that could not be reached, a
// refused login, or a session the pool ended before it had lasted the delay from its authorisation. Each
// failure doubles the wait, up to the cap; a session that lasted the delay starts the count over.
struct ReconnectBackoff
{
    int failures = 0;

    // Records a failure: the next attempt waits longer.
    void failed() { failures = std::min(failures + 1, 64); } // the wait stops growing at the cap long before
    // Records a session that lasted: the next failure waits the delay again.
    void lasted() { failures = 0; }
    // The wait before the next attempt: the delay, doubled per failure beyond the first, at most the cap.
    std::chrono::milliseconds wait(std::chrono::milliseconds delay, std::chrono::milliseconds cap) const;
};

class Stratum : public IStratum
{
public:
    // The share difficulty of the mining dialect while the pool has not set one.
    static constexpr double defaultDifficulty = 1.0;
    // Shares of a session awaiting an answer beyond this many: the oldest is given up and counted as
    // dropped. Over ten minutes of a stalled link at twenty shares a second, and about as many share ids
    // as the miner core gives out before it repeats one, when answers could no longer be told apart.
    static constexpr size_t maxOutstanding = 16384;
    // Bytes of lines the socket has not taken yet beyond which a further line is refused.
    static constexpr size_t maxQueuedBytes = 64 * 1024;

    // algorithm "k12" speaks the login dialect, every other the mining dialect.
    Stratum(const AString& algorithm, const AString& symbol, const AString& host, int32_t port, bool alien);
    ~Stratum() override;

    // Opens the wake-up descriptor and starts the connection thread; without the descriptor the thread
    // does not start and the last error says why.
    void start() override;
    // Joins the connection thread, then tears the connection down and closes the wake-up descriptor.
    void stop() override;
    // The connection thread tears down at the top of its next pass (it is woken from any wait).
    void requestDisconnect() override;
    // The keep-alive ping, when pinging is on and the pool is online.
    void keepAlive() override { ping(); }
    // Connected and holding a current job that no later job replaced.
    bool hasValidJob() const override;
    // From a successful connect to the next teardown.
    bool isConnected() const override { return connected_.load(); }
    // The newest job while the pool is authorised, else null.
    std::shared_ptr<StratumJob> currentJob() const override;
    // Every connect and every teardown changes it (never 0).
    uint64_t connectionNumber() const override { return connection_.load(); }
    // With "profit_model" "d1" (any case), the price scaled by the best verified image's rate.
    double profitability() const override;
    // Writes the share in this pool's form when the pool is online and the job is its current one;
    // a share not written counts as dropped, told to the miner core too, and a stale one is marked
    // answered and not accepted.
    void submit(DeviceJob* job) override;
    // The connection loop, until stop.
    void run() override;

    // Hands one received line (with or without its line feed) to the dialect's handler.
    void handleLine(const AString& line);
    // The pool accepted the authorization (or the login) of this session.
    bool isAuthorized() const { return authorized_.load(); }
    // Logged in during the current session: shares and pings may go out.
    bool isOnline() const { return online_.load(); }
    // The session id of the subscribe or login answer; empty after a teardown.
    AString sessionId() const;
    // Only before start().
    void setTimings(const StratumTimings& timings) { timings_ = timings; }

private:
    struct MessageView; // one parsed mining-dialect line

    enum class Read
    {
        Line,   // a whole line is in the out parameter
        Idle,   // nothing whole yet, or woken; the caller looks at its flags and comes back
        Closed, // the connection is unusable (closeReason_ says why)
    };

    void interrupt() override;
    // Tears the connection down, so that a failed loop leaves the pool offline, not half alive.
    void threadFailed() override;
    // A share whose line is queued or written to the pool, waiting for its answer.
    struct WaitingShare
    {
        int64_t wireId; // the id its line and its answer carry
        int shareId;    // the miner core's
    };

    // Transport (connection thread, except send).
    // Connects to the next host of the list; false (status "Error connecting") when that fails.
    bool _connect();
    // Tears the connection down: socket, session, current job and outstanding shares go; those shares
    // count as dropped, the ones that got no answer told in one line. A session that lasted the
    // reconnect delay from its authorisation starts the reconnect waits over.
    void _disconnect();
    // Queues the text and its line feed as one piece and writes what the socket takes without waiting;
    // the connection thread writes the rest. logText (if not empty) is what the log shows once the line
    // is queued. Given a connection number, writes only while that connection is still the current one.
    // A share's line waits for its answer from the moment it is queued (see trackShare). False when the
    // line cannot go out: no connection, a failed socket, or a full queue (a share is then counted as
    // dropped).
    bool send(const AString& text, const AString& logText = {}, uint64_t connection = 0,
              std::optional<WaitingShare> share = std::nullopt);
    // Writes queued lines until the socket would block; the caller holds writeMutex_. False when the
    // socket failed.
    bool flushLocked();
    // Writes what the socket takes of the queue; false when it failed or took nothing for writeWait.
    bool writeQueued();
    // The time left before a queue that makes no progress counts as stalled; none when it is empty.
    std::optional<std::chrono::milliseconds> writeTimeLeft();
    // One whole line from the buffer, or what one receive within wait brings (bounded by the buffer rules).
    Read readLine(AString& line, std::chrono::milliseconds wait);
    // True when the socket has bytes (or news); false on time-out or when woken.
    bool waitReadable(std::chrono::milliseconds wait);
    // Sleeps unless woken; false when a stop is requested.
    bool pause(std::chrono::milliseconds wait);
    // Consumes pending wake-ups (the flags they announced are read after this).
    void drainWake();
    // libcurl's socket opener: a close-on-exec socket whose descriptor is also stored at clientp.
    static int openSocket(void* clientp, int purpose, void* address);

    // The loop's steps: one read (or the silence rule) while connected; one connect attempt (or the wait
    // before it) while not; the dialect's login steps after a connect, false after tearing down.
    void readPass();
    void connectPass();
    bool logIn();
    // A stop or a disconnect request: the program itself ends the current attempt or session.
    bool endRequested() const { return stopRequested() || disconnectRequested_; }
    // Counts a failed host; a full round of failures is a failed attempt.
    void hostFailed();
    // Records a failed attempt: the next connect waits (see ReconnectBackoff).
    void attemptFailed();
    // Logs, tears down and records a login failure as a failed attempt.
    void loginFailed(const char* logText, const char* error);
    // Logs and tears down a session the pool ended, that fell silent or whose socket failed; a session
    // that ended before it lasted counts as a failed attempt.
    void sessionLost(const AString& reason);
    // The pool accepted this session's login: the session's length counts from now.
    void sessionAuthorized();
    // The current session was authorised at least the reconnect delay ago.
    bool sessionLasted() const;

    // Mining dialect. _subscribe writes the request and checks its answer (false too when the program ends
    // the attempt meanwhile, see endRequested); authorize and ping only write;
    // handleMessage handles one line under the connection lock.
    bool _subscribe();
    bool authorize();
    void ping();
    void handleMessage(const AString& line);
    void onAuthorizeAnswer(const MessageView& m);
    void onShareAnswer(const MessageView& m, int shareId);
    void onNotify(const MessageView& m);
    // The notification repeats the job, still valid, of this session: same id and the same fields.
    bool repeatsJob(const MessageView& m, StratumJob& job) const;
    void onSetDifficulty(const MessageView& m);
    void onSetExtranonce(const MessageView& m);
    void onReconnect(const MessageView& m);

    // Login dialect. login writes the request (false without a user); a job object becomes the current job
    // unless its target or blob is malformed.
    bool login();
    void handleLoginMessage(const AString& line);
    void onLoginJob(const vtjs::value& job, const AString& line);
    // Whether a share answer carries the session id for its id.
    bool answersBySession(const vtjs::value& answer) const;

    // Shared by both dialects.
    // The share line of this pool's form for the job, carrying wireId.
    AString submitText(const DeviceJob& job, int64_t wireId) const;
    // Hands a valid job to the miner core while the pool is authorised.
    void publish(std::shared_ptr<StratumJob> job);
    // Remembers a share queued in this session until its answer comes or the session ends; the caller
    // holds writeMutex_. The share given up to keep within maxOutstanding, if any, is returned.
    std::optional<int> trackShare(const WaitingShare& share);
    // The share id of an outstanding share by the id its answer carries, the oldest such, which is
    // forgotten; none when no share of ours waits under that id.
    std::optional<int> takeShare(int64_t wireId);
    // The share id of the oldest outstanding share, which is forgotten; none when no share waits.
    std::optional<int> takeOldestShare();
    // Tells the miner core that these shares (by its share ids) are counted as dropped.
    void notAccepted(const std::vector<int>& shareIds);
    // Counts one share handed to this pool as not written, for the reason why, and tells the miner core.
    void dropShare(ShareDrop why, int shareId);
    // Counts the verdict on the share, logs the share line and tells the miner core, whose board found it.
    void settleShare(int shareId, bool accepted, const AString& reason);
    // "pool_pass", by default "qz".
    AString poolPassword() const;

    const bool loginDialect_;
    StratumTimings timings_;
    std::mutex connMutex_;  // a whole connect; the handling of one mining-dialect line
    std::mutex writeMutex_; // every write, and the release of the connection
    CURL* curl_ = nullptr;  // non-null exactly while a connection exists
    int socket_ = -1;
    std::atomic<uint64_t> connection_{1}; // changed under writeMutex_, read by any thread
    struct QueuedLine
    {
        AString wire; // the line and its line feed
        bool share;
    };
    std::deque<QueuedLine> queue_; // under writeMutex_; the front is written from queueOffset_ on
    size_t queueOffset_ = 0;
    size_t queueBytes_ = 0;
    std::chrono::steady_clock::time_point queueProgress_{}; // the queue's last write or start
    std::mutex wakeMutex_;                                  // opening, closing and signalling wakeFd_
    char curlError_[256] = {};
    int wakeFd_ = -1; // open from start to stop
    LineBuffer buffer_;
    AString closeReason_;
    AString sessionId_; // under fieldsMutex_
    AString worker_;    // the name authorised on this connection; under fieldsMutex_
    AString extranonce1_;
    int extranonce2Size_ = 0;
    uint64_t loginTarget_ = 0;
    std::atomic<bool> disconnectRequested_{false};
    std::atomic<uint64_t> brokenConnection_{0}; // a write failed on this connection; the loop ends it
    std::atomic<bool> connected_{false};
    std::atomic<bool> online_{false};
    std::atomic<bool> authorized_{false};
    std::atomic<bool> pingEnabled_;
    bool warnNoUser_ = true;
    bool backoff_ = false; // wait before the next connect
    ReconnectBackoff failures_;
    std::chrono::steady_clock::time_point authorizedAt_{}; // the authorisation of the current session
    size_t failedInRound_ = 0;
    std::chrono::steady_clock::time_point lastActivity_{};
    std::mutex sharesMutex_;               // taken inside writeMutex_, never around it
    std::deque<WaitingShare> outstanding_; // this session's, oldest first; under sharesMutex_
    int givenUp_ = 0;                      // shares of this session given up to the bound; under sharesMutex_
};
