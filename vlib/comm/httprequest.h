// HttpRequest: one request of the HTTP server, collecting status, headers and body of its reply.
#pragma once

#include <optional>

#include "vlib/comm/commerror.h"
#include "vlib/comm/icommrequest.h"

struct evbuffer;
struct evhttp_request;
struct evhttp_uri;
struct evkeyvalq;

// A failure while reading a request or building its reply; code is the HTTP status to answer with
// (0: none, the server answers 500).
class HttpRequestException : public CommError
{
public:
    using CommError::CommError;
};

// The authority a Host header names: host as sent (an IPv6 literal within its brackets), port -1 when none.
struct HostHeader
{
    AString host;
    int port = -1;
};
// The host and port of a Host header value; none unless it is a host with an optional numeric port
// (user information, an empty port, a path or a query all fail).
std::optional<HostHeader> parseHostHeader(const AString& value);

class HttpRequest : public ICommRequest
{
public:
    // Wraps a libevent request; libevent keeps ownership and frees it once the reply is sent,
    // so the object is usable only during the handler's call.
    explicit HttpRequest(evhttp_request* request) : request_(request) {}

    // Get, Post, Head or Put; any other method throws "Unknown request type.".
    Type type() override;
    size_t bodySize() override;
    // Moves the body out of the request: a second call gives an empty array.
    std::shared_ptr<ByteArray> body() override;
    AString header(const char* name) override;
    AString path() override;
    QueryMap query() override;
    void setHeader(const AString& name, const AString& value) override;
    void setStatus(int status) override { status_ = status; }
    void reply(AString text) override;
    void replyShared(std::shared_ptr<const std::string> text) override;
    void reply(const ByteArray& bytes) override;
    void reply(const void* data, size_t size) override;
    // Appends the whole file; a file that cannot be opened throws with code 404.
    void replyFile(const AString& path) override;
    // Throws "Failed to make response." when the bytes cannot be added (sent has run then).
    void replyThen(const AString& text, std::function<void()> sent) override;

    int status() const { return status_; }
    evhttp_request* request() const { return request_; }
    evkeyvalq* outputHeaders();
    evbuffer* outputBuffer();

private:
    evkeyvalq* inputHeaders();
    evbuffer* inputBuffer();
    const evhttp_uri* uri();

    evhttp_request* request_;
    evkeyvalq* inputHeaders_ = nullptr;
    evkeyvalq* outputHeaders_ = nullptr;
    evbuffer* inputBuffer_ = nullptr;
    evbuffer* outputBuffer_ = nullptr;
    const evhttp_uri* uri_ = nullptr;
    int status_ = 200;
};
