// Metrics: the rig's figures in Prometheus's text exposition format, for the "/metrics" route.
#pragma once

#include <cstdint>
#include <string>

#include "watching/rigfigures.h"

// The reply's content type: the text format, version 0.0.4.
inline constexpr const char* metricsContentType = "text/plain; version=0.0.4; charset=utf-8";

// The exposition of one reading: build information, the process start (unix seconds), each board
// (labels serial and algorithm), each pool (label url) and the rig's totals.
std::string metricsText(const RigFigures& rig, int64_t startSeconds);
// The process start in unix seconds: now less the status's uptime.
int64_t processStartSeconds();
// The exposition of the rig as it is now (readRig); from any thread.
std::string metricsReply();
