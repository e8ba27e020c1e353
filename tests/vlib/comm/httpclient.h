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
    std::string method;
    std::string url;
    std::string body;
    std::vector<std::string> headers;

    HttpCall(std::string m, std::string u, std::string b = "", std::vector<std::string> h = {})
        : method(std::move(m)), url(std::move(u)), body(std::move(b)), headers(std::move(h))
    {
    }
};

HttpReply httpCall(const HttpCall& call);
// Runs every call at the same time; replies in the calls' order. Each transfer is bounded to 20 s.
std::vector<HttpReply> httpCallAll(const std::vector<HttpCall>& calls);
