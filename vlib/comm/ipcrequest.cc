/*
 * Frames each IPC reply on the connection's output buffer: startFrame queues the 4-byte length and
 * returns the buffer, and the bytes follow it; once detach has cleared the connection, writeFrame
 * writes nothing.
 */
#include "vlib/comm/ipcrequest.h"

#include "vlib/comm/watchedreply.h"

#include <event2/buffer.h>
#include <event2/bufferevent.h>

#include <cstdint>

evbuffer* IPCRequest::startFrame(size_t size)
{
    if (!connection_)
        return nullptr;
    // The client reads this as its uint32_t frame length; for example, a 300-byte text queues 300
    // in host byte order, then the 300 bytes.
    uint32_t length = static_cast<uint32_t>(size);
    evbuffer* out = bufferevent_get_output(connection_);
    evbuffer_add(out, &length, sizeof(length));
    return out;
}

void IPCRequest::writeFrame(const void* data, size_t size)
{
    evbuffer* out = startFrame(size);
    // An empty reply leaves the length 0 as the whole frame, which the client takes as an empty
    // reply.
    if (out && size)
        evbuffer_add(out, data, size);
}

void IPCRequest::replyThen(const AString& text, std::function<void()> sent)
{
    appendWatched(startFrame(text.size()), text, std::move(sent));
}

void IPCRequest::reply(AString text)
{
    writeFrame(text.data(), text.size());
}

void IPCRequest::replyShared(std::shared_ptr<const std::string> text)
{
    if (text)
        writeFrame(text->data(), text->size());
}

void IPCRequest::reply(const ByteArray& bytes)
{
    writeFrame(bytes.data(), bytes.size());
}

void IPCRequest::reply(const void* data, size_t size)
{
    // Unlike the other replies, a null pointer or a size of 0 queues no frame at all, not even the
    // length.
    if (data && size)
        writeFrame(data, size);
}
