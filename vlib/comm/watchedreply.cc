#include "vlib/comm/watchedreply.h"

#include <event2/buffer.h>

#include <memory>

namespace {

// The bytes libevent refers to, kept alive until it lets go of them.
struct Watched {
    std::shared_ptr<const std::string> text;
    std::function<void()> sent;
};

void notifySent(const std::function<void()>& sent)
{
    if (sent)
        sent();
}

void releaseWatched(const void*, size_t, void* arg)
{
    std::unique_ptr<Watched> watched(static_cast<Watched*>(arg));
    notifySent(watched->sent);
}

} // namespace

bool appendWatched(evbuffer* out, AString text, std::function<void()> sent)
{
    return appendWatched(out, std::make_shared<const std::string>(std::move(text)), std::move(sent));
}

bool appendWatched(evbuffer* out, std::shared_ptr<const std::string> text, std::function<void()> sent)
{
    if (!out || !text || text->empty()) {
        notifySent(sent);
        return out != nullptr;
    }
    auto watched = std::make_unique<Watched>(Watched{std::move(text), std::move(sent)});
    const std::string& bytes = *watched->text;
    // libevent does not call release when it refuses the reference.
    if (evbuffer_add_reference(out, bytes.data(), bytes.size(), releaseWatched, watched.get()) != 0) {
        notifySent(watched->sent);
        return false;
    }
    watched.release();
    return true;
}
