// A libcurl client for the HTTP server tests: one request, or many at once.
#pragma once

#include <string>
#include <vector>

struct HttpReply {
    long status = 0;
    std::string statusLine; // the first response line, without its line end
    std::string headers;    // every header line as received
    std::string body;
    bool ok = false;        // the transfer completed
};

struct HttpCall {
    std::string method = "GET";
    std::string url;
    std::string body;
    std::vector<std::string> headers;
};

HttpReply httpCall(const HttpCall& call);
// Runs every call at the same time; replies in the calls' order. Each transfer is bounded to 20 s.
std::vector<HttpReply> httpCallAll(const std::vector<HttpCall>& calls);
