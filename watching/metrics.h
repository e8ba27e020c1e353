// Metrics: the rig's figures in Prometheus's text exposition format, for the "/metrics" route.
#pragma once

#include <cstdint>
#include <memory>
#include <string>

#include "watching/rigfigures.h"

// The reply's content type: the text format, version 0.0.4.
inline constexpr const char* metricsContentType = "text/plain; version=0.0.4; charset=utf-8";

// The exposition of one reading: build information, the process start (unix seconds), each board
// (labels serial and algorithm), each pool (labels coin, algorithm and url, the address it is listed at)
// and the rig's totals.
std::string metricsText(const RigFigures& rig, int64_t startSeconds);
// The exposition kept from one reading to the next: scrapers may ask far more often than the figures
// change, and with boards polled every 100 ms some figure changes between nearly every two, so only the
// families whose series changed are built and written again, and nothing when no figure did. Not
// thread-safe.
class MetricsTexts
{
public:
    MetricsTexts();
    ~MetricsTexts();
    // The exposition of the reading: always the text metricsText makes of it. A text handed out is
    // never changed: a new reading that changes it makes a new one.
    std::shared_ptr<const std::string> update(const RigFigures& rig, int64_t startSeconds);

private:
    struct Kept; // each family's last series and text, the board and pool lists' labels
    std::unique_ptr<Kept> _kept;
    std::shared_ptr<const std::string> _text;
};

// The process start in unix seconds, taken once.
int64_t processStartSeconds();
// The exposition of the rig as it is now (readRig); from any thread. Shared with the scrapes that find
// the same text, which the server sends without a copy.
std::shared_ptr<const std::string> metricsReply();
