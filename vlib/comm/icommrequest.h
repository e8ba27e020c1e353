// ICommRequest: one request of the HTTP API or the IPC channel, as the request handlers see it.
#pragma once

#include "vlib/astring.h"
#include "vlib/bytearray.h"

#include <cstddef>
#include <functional>
#include <memory>
#include <string>
#include <unordered_map>

using QueryMap = std::unordered_map<AString, AString, std::hash<std::string>>;

class ICommRequest
{
public:
    // The HTTP method; every IPC request is None.
    enum Type : int { None = 0, Head = 1, Get = 2, Put = 3, Post = 4 };

    virtual ~ICommRequest() {}

    virtual Type type() = 0;
    virtual size_t bodySize() = 0;
    virtual std::shared_ptr<ByteArray> body() = 0;
    // The value of a request header (names match without regard to case); empty when absent.
    virtual AString header(const char* name) = 0;
    // The path of the request address as sent (no percent-decoding); empty when none.
    virtual AString path() = 0;
    // The query parameters, split at "&" and at each piece's first "="; later keys win, no decoding.
    virtual QueryMap query() = 0;
    virtual void setHeader(const AString& name, const AString& value) = 0;
    virtual void setStatus(int status) = 0;
    // The reply operations append bytes; the server sends them once the handler has returned.
    // The text is taken, not copied, when handed over as a temporary (std::move): a large reply then
    // costs the worker no copy of its bytes.
    virtual void reply(AString text) = 0;
    // reply(*text) for a text held elsewhere too (a kept report): the server refers to its bytes and
    // keeps it alive until they have left, with no copy.
    virtual void replyShared(std::shared_ptr<const std::string> text) = 0;
    virtual void reply(const ByteArray& bytes) = 0;
    virtual void reply(const void* data, size_t size) = 0;
    virtual void replyFile(const AString& path) = 0;
    // reply(text), then sent() once on the server's thread when those bytes have left the server:
    // taken by the socket, or dropped with their connection or request (at once when never queued).
    virtual void replyThen(const AString& text, std::function<void()> sent) = 0;
};

// Called on the server's worker thread, once per request; answers through the request's reply operations.
using RequestHandler = std::function<void(std::shared_ptr<ICommRequest>)>;
