// Fuzz target: any request, whatever its method, path, credentials and body, is answered by the API's
// request handler without a crash, and every JSON reply it or the command dispatcher gives is valid JSON.
// Input: one byte (the method in its low three bits, the right credentials when bit 3 is set), then the path,
// the Authorization header and the Origin header, each ended by a line feed, then the body.
#include <unistd.h>

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <string>

#include "api/apicommand.h"
#include "app/app.h"
#include "api/httpapi.h"
#include "config/conf.h"
#include "vlib/comm/icommrequest.h"
#include "vlib/json/vtjs.h"
#include "vlib/logging.h"

namespace {

// A request as the HTTP server would hand it over; type() fails for an unknown method as it does there.
class FuzzRequest : public ICommRequest
{
public:
    int method = 0;
    AString uriPath, authorization, origin;
    std::shared_ptr<ByteArray> content = std::make_shared<ByteArray>();
    AString out;
    AString contentType;
    int status = 200;

    Type type() override
    {
        if (method > Post)
            throw std::runtime_error("Method not allowed.");
        return Type(method);
    }
    size_t bodySize() override { return content->size(); }
    std::shared_ptr<ByteArray> body() override { return content; }
    AString header(const char* name) override
    {
        const std::string n(name);
        if (n == "Authorization")
            return authorization;
        if (n == "Origin")
            return origin;
        if (n == "Host")
            return "127.0.0.1:9123";
        return AString();
    }
    AString path() override { return uriPath; }
    QueryMap query() override
    {
        QueryMap q;
        const size_t at = uriPath.find("since=");
        if (at != std::string::npos)
            q["since"] = uriPath.substr(at + 6);
        return q;
    }
    void setHeader(const AString& name, const AString& value) override
    {
        if (name == "Content-type")
            contentType = value;
    }
    void setStatus(int code) override { status = code; }
    void reply(AString text) override { out += text; }
    void replyShared(std::shared_ptr<const std::string> text) override { out += *text; }
    void reply(const ByteArray& bytes) override { out.append(bytes.begin(), bytes.end()); }
    void reply(const void* data, size_t size) override { out.append(static_cast<const char*>(data), size); }
    void replyFile(const AString&) override {}
    void replyThen(const AString& text, std::function<void()> sent) override
    {
        out += text;
        sent();
    }
};

// Takes the text up to the next line feed (or the end).
AString field(const uint8_t*& data, const uint8_t* end)
{
    const uint8_t* start = data;
    while (data < end && *data != '\n')
        ++data;
    AString text(reinterpret_cast<const char*>(start), size_t(data - start));
    if (data < end)
        ++data;
    return text;
}

void requireValidJson(const std::string& text)
{
    if (!vtjs::isValid(text))
        abort();
}

} // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***)
{
    logQuiet = true;
    logHistoryLimit = 50;
    // Credentials, so that the authentication path runs too.
    char path[] = "/tmp/api-fuzz-XXXXXX";
    const int fd = mkstemp(path);
    if (fd >= 0) {
        const std::string conf = "{\"apiuser\":\"admin\",\"apipass\":\"secret\"}";
        if (write(fd, conf.data(), conf.size()) != ssize_t(conf.size()))
            abort();
        close(fd);
        Conf::instance()->load(path);
        unlink(path);
    }
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    const uint8_t* end = data + size;
    auto request = std::make_shared<FuzzRequest>();
    const uint8_t head = data < end ? *data++ : 0;
    request->method = (head & 7) % 6;
    request->uriPath = field(data, end);
    request->authorization = field(data, end);
    if (head & 8)
        request->authorization = "Basic YWRtaW46c2VjcmV0"; // admin:secret, so the routes are reached
    request->origin = field(data, end);
    request->content->assign(data, end);
    const std::string body(data, end);

    requireValidJson(APICommand::process(body));
    try {
        api::onRequest(request);
        if (request->contentType == "application/json")
            requireValidJson(request->out);
    } catch (const std::exception&) {
        // An unknown method on the routes that read it: the server answers with its own error page.
    }
    App::quitRequested = false;
    App::restartRequested = false;
    return 0;
}
