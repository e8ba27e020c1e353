// web: blocking HTTP requests over libcurl, one complete transfer on a fresh handle per call.
#pragma once

#include <curl/curl.h>

#include <cstdint>
#include <cstdio>
#include <functional>
#include <string>

#include "vlib/astring.h"

namespace web {

// Process-wide settings read by every request when it starts. The application sets these at start-up,
// before any thread that makes requests exists; the proxy changes at run time and has its own lock.
inline AString userAgent = "AApp";
inline AString acceptEncoding; // offered (and decoded) when not empty
inline AString dnsServers;     // handed to libcurl when not empty
inline int connectTimeoutMs = 5000;
inline int stallTimeoutS = 30; // a transfer that moves no byte for this long is aborted

// Asked while a transfer runs: true once its caller is stopping, which ends the transfer within
// stopPollMs whatever the server does. An empty one never stops a transfer.
using Stop = std::function<bool()>;
inline constexpr int stopPollMs = 50;

// The proxy of every request but download(); empty means none. Safe to call from any thread.
void setProxy(const AString& proxy);
AString proxy();

// GET; the body, or libcurl's error text on a transfer failure (status then 0). status may be null.
AString get(const AString& url, int* status = nullptr);
// GET that fails on HTTP status 400 and above; appends the body to *body; any failure answers 400.
int getStatus(const AString& url, std::string* body);
// Bounds of one text request, for callers that must never wait long or hold much.
struct Limits
{
    long totalTimeoutMs = 0; // the whole transfer, connect included; 0: none
    size_t maxBody = 0;      // a longer body fails the transfer; 0: no cap
    Stop stop{};             // ends the transfer (a failure, not logged) once it answers true
};
// getStatus within the limits; a transfer that runs past them fails like any other (400).
int getStatus(const AString& url, std::string* body, const Limits& limits);
// POST of a JSON body; results as get().
AString post(const AString& url, const AString& body, int* status = nullptr);
// POST of a JSON body, the reply appended to *reply; the HTTP status, 0 when no response came.
// A null reply sends nothing and answers 0.
int postStatus(const AString& url, const AString& body, std::string* reply);

struct DownloadRequest
{
    AString url{};
    AString path{};            // the file to write
    uint32_t expectedSize = 0; // base of the progress percentage
    AString progressFormat{};  // "{}"-style, one double (the percentage); empty: no progress output
    int32_t speedLimit = 0;    // KiB per second; 0 or less: no limit
    int32_t result = 0;        // out: HTTP status (0 when none), -1 empty url or path, -2 file not opened
    AString error{};           // out: empty after a completed transfer, else the reason
    Stop stop{};               // ends the transfer (a failure) once it answers true
};

// Fetches url into path through a temporary file beside it that replaces path only when the transfer
// completed; true then, whatever the HTTP status. A failed transfer leaves path as it was.
bool download(DownloadRequest& request);

// Performs the transfer set up on handle, asking stop between waits of at most stopPollMs; a stopped
// transfer answers CURLE_ABORTED_BY_CALLBACK. Every HTTP transfer of the program goes through here; the
// pool connection's connect-only set-up, proxy tunnel included, runs in curl_easy_perform instead,
// bounded by its connect time-out.
CURLcode perform(CURL* handle, const Stop& stop);

// Write callbacks (libcurl's signature). appendToString appends to the std::string given as user data.
size_t appendToString(char* data, size_t size, size_t count, void* target);

// What download() hands to writeToFile.
struct DownloadState
{
    FILE* file = nullptr;
    uint32_t expectedSize = 0;
    uint32_t written = 0;
    AString progressFormat;
};
// Writes to the state's file and shows the progress; answers the bytes written.
size_t writeToFile(char* data, size_t size, size_t count, void* state);

} // namespace web
