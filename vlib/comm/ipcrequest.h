// IPCRequest: one message received on the IPC channel; each reply call sends one length-prefixed frame.
#pragma once

#include "vlib/comm/icommrequest.h"

struct bufferevent;
struct evbuffer;

class IPCRequest : public ICommRequest
{
public:
    // A message received on the connection; with a null connection the replies write nothing.
    IPCRequest(bufferevent* connection, std::shared_ptr<ByteArray> message)
        : connection_(connection), message_(std::move(message))
    {
    }

    Type type() override { return None; }
    size_t bodySize() override { return message_->size(); }
    // The message itself, shared, not a copy.
    std::shared_ptr<ByteArray> body() override { return message_; }
    AString header(const char*) override { return AString(); }
    AString path() override { return AString(); }
    QueryMap query() override { return QueryMap(); }
    void setHeader(const AString&, const AString&) override {}
    void setStatus(int) override {}
    // Writes the 4-byte length in host byte order, then the bytes; an empty text sends the length 0 alone.
    void reply(AString text) override;
    void replyShared(std::shared_ptr<const std::string> text) override;
    void reply(const ByteArray& bytes) override;
    // As above, but a null pointer or a size of 0 sends nothing at all.
    void reply(const void* data, size_t size) override;
    void replyFile(const AString&) override {}
    // One frame as reply(text) writes it; sent runs at once on a request cut off its connection.
    void replyThen(const AString& text, std::function<void()> sent) override;

    // Cuts the request off its connection once the handler has returned, so a request kept
    // longer can never write to a connection that is gone.
    void detach() { connection_ = nullptr; }

private:
    // Writes the frame's length; the buffer its bytes follow in, null when cut off the connection.
    evbuffer* startFrame(size_t size);
    void writeFrame(const void* data, size_t size);

    bufferevent* connection_;
    std::shared_ptr<ByteArray> message_;
};
