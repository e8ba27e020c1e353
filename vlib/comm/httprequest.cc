/*
 * Adapts one libevent HTTP request to the ICommRequest interface: it reads the method, path,
 * query, headers and body, and builds the reply in the request's output headers and buffer. Each
 * libevent handle is fetched lazily and cached through one helper. Every failure is raised as an
 * HttpRequestException, whose code can become the reply status. The reply calls only append to the
 * output buffer and nothing here sends it. A free function checks Host header values.
 */
#include "vlib/comm/httprequest.h"

#include "vlib/comm/watchedreply.h"

#include <event2/buffer.h>
#include <event2/http.h>
#include <fcntl.h>
#include <unistd.h>

#include <memory>

namespace {

// Fetches a libevent handle once and keeps it; libevent giving none is an error of this request.
template <typename T, typename F> T* cached(T*& slot, F fetch, const char* failure)
{
    // A null slot means not yet fetched, and a failed fetch leaves it null, so a later call tries
    // again before throwing once more.
    if (!slot) {
        slot = fetch();
        if (!slot)
            throw HttpRequestException(failure);
    }
    return slot;
}

} // namespace

std::optional<HostHeader> parseHostHeader(const AString& value)
{
    // libevent reads a port-less "host:" as no port at all; a Host header must not end so.
    if (value.empty() || value.back() == ':')
        return std::nullopt;
    // Prefixing "//" makes libevent read the value as an authority, so "host:8080" gives host
    // "host" and port 8080; the deleter frees the parsed URI on every return.
    std::unique_ptr<evhttp_uri, void (*)(evhttp_uri*)> uri(evhttp_uri_parse(("//" + value).c_str()),
                                                           evhttp_uri_free);
    if (!uri)
        return std::nullopt;
    const char* host = evhttp_uri_get_host(uri.get());
    const char* path = evhttp_uri_get_path(uri.get());
    // Anything beyond host and port rejects the value: "u@h" sets the userinfo, "h/x" a path,
    // "h?q" a query.
    if (!host || !*host || evhttp_uri_get_userinfo(uri.get()) || (path && *path) ||
        evhttp_uri_get_query(uri.get()) || evhttp_uri_get_fragment(uri.get()))
        return std::nullopt;
    return HostHeader{host, evhttp_uri_get_port(uri.get())};
}

evkeyvalq* HttpRequest::inputHeaders()
{
    return cached(inputHeaders_, [this] { return evhttp_request_get_input_headers(request_); },
                  "Failed to get http input headers.");
}

evkeyvalq* HttpRequest::outputHeaders()
{
    return cached(outputHeaders_, [this] { return evhttp_request_get_output_headers(request_); },
                  "Failed to get http output headers.");
}

evbuffer* HttpRequest::inputBuffer()
{
    return cached(inputBuffer_, [this] { return evhttp_request_get_input_buffer(request_); },
                  "Failed to get input buffer.");
}

evbuffer* HttpRequest::outputBuffer()
{
    return cached(outputBuffer_, [this] { return evhttp_request_get_output_buffer(request_); },
                  "Failed to get output buffer.");
}

const evhttp_uri* HttpRequest::uri()
{
    return cached(uri_, [this] { return evhttp_request_get_evhttp_uri(request_); }, "Failed to get uri.");
}

// Commands other than these four throw with code 0, which ends up as a 500 reply when the server
// catches it.
ICommRequest::Type HttpRequest::type()
{
    switch (evhttp_request_get_command(request_)) {
    case EVHTTP_REQ_GET:
        return Get;
    case EVHTTP_REQ_POST:
        return Post;
    case EVHTTP_REQ_HEAD:
        return Head;
    case EVHTTP_REQ_PUT:
        return Put;
    default:
        throw HttpRequestException("Unknown request type.");
    }
}

// Counts the bytes still in the input buffer, so once body() has drained it this gives 0.
size_t HttpRequest::bodySize()
{
    return evbuffer_get_length(inputBuffer());
}

std::shared_ptr<ByteArray> HttpRequest::body()
{
    evbuffer* in = inputBuffer();
    auto bytes = std::make_shared<ByteArray>();
    // Sizes the array to the whole buffer and removes exactly that many bytes; an empty body skips
    // the removal and returns an empty array.
    bytes->resize(evbuffer_get_length(in));
    if (!bytes->empty() && evbuffer_remove(in, bytes->data(), bytes->size()) != static_cast<int>(bytes->size()))
        throw HttpRequestException("Failed to get input data.");
    return bytes;
}

AString HttpRequest::header(const char* name)
{
    // A null name and a missing header both give an empty text, so an empty value cannot be told
    // apart from an absent header.
    const char* value = name ? evhttp_find_header(inputHeaders(), name) : nullptr;
    return value ? AString(value) : AString();
}

AString HttpRequest::path()
{
    const char* p = evhttp_uri_get_path(uri());
    return p ? AString(p) : AString();
}

QueryMap HttpRequest::query()
{
    QueryMap map;
    const char* q = evhttp_uri_get_query(uri());
    if (!q)
        return map;
    // Splits on "&" and then on the first "=": "a=1&b&a=2" gives a "2" and b "", because a later
    // duplicate key overwrites the earlier one, and "a&&b" also adds the empty key. Values are
    // kept as sent, with no percent-decoding.
    std::string_view rest(q);
    while (true) {
        size_t amp = rest.find('&');
        std::string_view piece = rest.substr(0, amp);
        size_t eq = piece.find('=');
        if (eq == std::string_view::npos)
            map[AString(piece)] = AString();
        else
            map[AString(piece.substr(0, eq))] = AString(piece.substr(eq + 1));
        if (amp == std::string_view::npos)
            break;
        rest.remove_prefix(amp + 1);
    }
    return map;
}

void HttpRequest::setHeader(const AString& name, const AString& value)
{
    // Any nonzero result from libevent throws.
    if (evhttp_add_header(outputHeaders(), name.c_str(), value.c_str()) != 0)
        throw HttpRequestException("Failed to set response header attribute.");
}

void HttpRequest::reply(AString text)
{
    // The buffer refers to the moved-in string: a reply of megabytes is not copied once more here.
    if (!appendWatched(outputBuffer(), std::move(text), nullptr))
        throw HttpRequestException("Failed to make response.");
}

void HttpRequest::replyShared(std::shared_ptr<const std::string> text)
{
    if (!appendWatched(outputBuffer(), std::move(text), nullptr))
        throw HttpRequestException("Failed to make response.");
}

void HttpRequest::reply(const ByteArray& bytes)
{
    reply(bytes.data(), bytes.size());
}

void HttpRequest::reply(const void* data, size_t size)
{
    // libevent copies the bytes into its own buffer.
    evbuffer* out = outputBuffer();
    // Null data or a zero size appends nothing and does not throw.
    if (data && size != 0 && evbuffer_add(out, data, size) != 0)
        throw HttpRequestException("Failed to make response.");
}

void HttpRequest::replyThen(const AString& text, std::function<void()> sent)
{
    if (!appendWatched(outputBuffer(), text, std::move(sent)))
        throw HttpRequestException("Failed to make response.");
}

void HttpRequest::replyFile(const AString& path)
{
    evbuffer* out = outputBuffer();
    // O_CLOEXEC keeps the descriptor out of any child process started while the reply is pending.
    int fd = open(path.c_str(), O_RDONLY | O_CLOEXEC);
    // Every open failure, including a permission error, is reported as 404.
    if (fd < 0)
        throw HttpRequestException("Could not find content for uri.", 404);
    // The size comes from seeking to the end; a failure of that seek or of the rewind to 0 throws
    // the same error.
    off_t size = lseek(fd, 0, SEEK_END);
    if (size < 0 || lseek(fd, 0, SEEK_SET) < 0) {
        close(fd);
        throw HttpRequestException("Failed to calc file size.");
    }
    // An empty file appends nothing, and the descriptor is closed here because libevent never took
    // it.
    if (size == 0) {
        close(fd);
        return;
    }
    // On success libevent owns the descriptor and closes it after sending.
    if (evbuffer_add_file(out, fd, 0, size) != 0) {
        // On failure the descriptor is still ours to close.
        close(fd);
        throw HttpRequestException("Failed to make response.");
    }
}
