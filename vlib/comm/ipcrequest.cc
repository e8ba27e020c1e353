#include "vlib/comm/ipcrequest.h"

#include <event2/buffer.h>
#include <event2/bufferevent.h>

#include <cstdint>

IPCRequest::IPCRequest(bufferevent* connection) : connection_(connection), message_(std::make_shared<ByteArray>())
{
    if (!connection_)
        return;
    evbuffer* in = bufferevent_get_input(connection_);
    message_->resize(evbuffer_get_length(in));
    if (!message_->empty())
        evbuffer_remove(in, message_->data(), message_->size());
}

void IPCRequest::writeFrame(const void* data, size_t size)
{
    if (!connection_)
        return;
    uint32_t length = static_cast<uint32_t>(size);
    evbuffer* out = bufferevent_get_output(connection_);
    evbuffer_add(out, &length, sizeof(length));
    if (size)
        evbuffer_add(out, data, size);
}

void IPCRequest::reply(const AString& text)
{
    writeFrame(text.data(), text.size());
}

void IPCRequest::reply(const ByteArray& bytes)
{
    writeFrame(bytes.data(), bytes.size());
}

void IPCRequest::reply(const void* data, size_t size)
{
    if (data && size)
        writeFrame(data, size);
}
