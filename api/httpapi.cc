#include "api/httpapi.h"

#include <arpa/inet.h>
#include <netinet/in.h>

#include <atomic>
#include <charconv>
#include <cstring>
#include <ctime>
#include <exception>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "api/apicommand.h"
#include "watching/pagefiles.h"
#include "watching/history.h"
#include "watching/metrics.h"
#include "config/conf.h"
#include "config/logcategories.h"
#include "devices/devicemanager.h"
#include "devices/firmware.h"
#include "devices/vt01device.h"
#include "vlib/comm/httprequest.h"
#include "vlib/comm/httpserver.h"
#include "vlib/comm/icommrequest.h"
#include "vlib/logging.h"

namespace api {

std::unique_ptr<HTTPServer> server;
uint16_t port = 0;
AString bindAddress;

} // namespace api

namespace {

using vtjs::value;

const char* const onlyPostText =
    "{\"code\":500,\"error\":\"Only JSON commands via HTTP POST method accepted here\"}";
const char* const unknownDeviceText = "{\"result\":false, \"error\":\"Unknown device\"}";

AString bodyText(ICommRequest& request)
{
    auto body = request.body();
    return body ? AString(std::string(body->begin(), body->end())) : AString();
}

// Equal bytes, in a time that depends only on the expected text's length.
bool sameSecret(const std::string& given, const std::string& expected)
{
    unsigned diff = given.size() != expected.size();
    for (size_t i = 0; i < expected.size(); ++i)
        diff |= static_cast<unsigned char>(expected[i]) ^
                static_cast<unsigned char>(i < given.size() ? given[i] : 0);
    return diff == 0;
}

// Basic authentication when credentials are configured. The header and the secret stay out of every
// log line; any header that is not the expected one is simply refused.
bool authorized(ICommRequest& request)
{
    const AString user = api::user();
    const AString password = api::password();
    if (user.empty() && password.empty())
        return true;
    AString auth = request.header("Authorization");
    const AString prefix = "Basic ";
    if (auth.empty() || auth.compare(0, prefix.size(), prefix) != 0)
        return false;
    auth.erase(0, prefix.size());
    std::erase(auth, '=');
    return sameSecret(auth, base64Encode(user + ":" + password));
}

// A browser sends the page's origin with a cross-site POST; scripts and the command-line client send
// none. A command is taken only without Origin or from a page served by this very host and port.
bool sameOrigin(ICommRequest& request)
{
    const AString origin = request.header("Origin");
    if (origin.empty())
        return true;
    AString authority;
    for (const char* scheme : {"http://", "https://"})
        if (origin.toLower().startsWith(scheme))
            authority = origin.mid(std::strlen(scheme));
    if (authority.empty())
        return false;
    const AString host = request.header("Host");
    return !host.empty() && authority.toLower() == host.toLower();
}

bool isIpLiteral(const AString& host)
{
    in_addr v4{};
    in6_addr v6{};
    return inet_pton(AF_INET, host.c_str(), &v4) == 1 || inet_pton(AF_INET6, host.c_str(), &v6) == 1;
}

// A web page on a name that its attacker points at this host (DNS rebinding) sends that name as Host
// and as its Origin, so the origin check alone lets it through. Without credentials a command is
// taken only for a Host that no such name can be: an IP literal, "localhost" or the bind address,
// with a numeric port or none; a Host that is no host and port at all (user information, a name
// after the colon) is refused too, since a proxy in front may read it the other way. Browsers always
// send Host; a client that sends none is no browser.
bool trustedHost(ICommRequest& request)
{
    if (!api::user().empty() || !api::password().empty())
        return true;
    const AString header = request.header("Host");
    if (header.empty())
        return true;
    const std::optional<HostHeader> named = parseHostHeader(header);
    if (!named)
        return false;
    AString host = named->host.toLower();
    if (host.startsWith("[") && host.endsWith("]"))
        host = host.mid(1, host.size() - 2);
    return isIpLiteral(host) || host == "localhost" || host == api::bindAddress.toLower();
}

bool isLoopback(const AString& address)
{
    in_addr v4{};
    if (inet_pton(AF_INET, address.c_str(), &v4) == 1)
        return (ntohl(v4.s_addr) >> 24) == 127;
    in6_addr v6{};
    if (inet_pton(AF_INET6, address.c_str(), &v6) == 1)
        return IN6_IS_ADDR_LOOPBACK(&v6);
    return address.toLower() == "localhost";
}

void warnWhenOpen(const AString& bind, uint16_t listenPort)
{
    if (isLoopback(bind) || !api::user().empty() || !api::password().empty())
        return;
    logWarning("[API] The API on {}:{} is open to the network without credentials: anyone who reaches it "
               "can stop or reconfigure the miner. Set \"apiuser\" and \"apipass\" in the configuration, or "
               "\"apibind\" to 127.0.0.1",
               bind, listenPort);
}

// The "/log" route: the history newer than the id in the "since" query (GET) or in the body (POST).
std::string logRoute(ICommRequest& request)
{
    AString text;
    const ICommRequest::Type type = request.type();
    if (type == ICommRequest::Get) {
        QueryMap query = request.query();
        auto since = query.find("since");
        if (since != query.end())
            text = "[\"" + since->second + "\"]";
    } else if (type == ICommRequest::Post) {
        text = bodyText(request);
    }
    std::vector<value> params;
    if (!text.empty()) {
        try {
            params = vtjs::parse(text).elements();
        } catch (...) {
            // Anyone who reaches the API can send these at will: the warning is written once.
            static std::atomic<bool> warned{false};
            if (!warned.exchange(true))
                logWarning("api::log exception");
            params.clear();
        }
    }
    return APICommand::logHistory(params);
}

// The status page's replies: scripts, styles and requests of this origin only, inside no frame.
const char* const pagePolicy =
    "default-src 'self'; script-src 'self'; style-src 'self'; img-src 'self' data:; "
    "connect-src 'self'; frame-ancestors 'none'; base-uri 'none'; form-action 'none'";

// The "/dashboard" route: the page itself, or "/dashboard/NAME" one of its files; 404 for any other name.
void pageRoute(const std::shared_ptr<ICommRequest>& request, const AString& path)
{
    const size_t prefix = std::strlen("/dashboard/");
    const AString name = path.size() > prefix ? path.mid(prefix) : AString("index.html");
    for (size_t i = 0; i < pageFileCount; ++i) {
        const PageFile& file = pageFiles[i];
        if (file.name != std::string_view(name))
            continue;
        const size_t dot = name.rfind('.');
        request->setHeader("Content-type", mimeTypeForExtension(name.mid(dot + 1)) + "; charset=utf-8");
        request->setHeader("Content-Security-Policy", pagePolicy);
        request->setHeader("X-Content-Type-Options", "nosniff");
        request->reply(file.bytes.data(), file.bytes.size());
        request->setStatus(200);
        return;
    }
    api::sendError(request, 404);
}

// The "/history" route: the last "minutes" (1-1440, all of them when absent); empty for any other value.
std::string historyRoute(ICommRequest& request)
{
    int minutes = History::minutes;
    const QueryMap query = request.query();
    if (auto given = query.find("minutes"); given != query.end()) {
        const std::string& text = given->second;
        const auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), minutes);
        if (error != std::errc() || end != text.data() + text.size() || minutes < 1 ||
            minutes > History::minutes)
            return {};
    }
    return rigHistory().json(int64_t(std::time(nullptr)), minutes);
}

} // namespace

void api::start(const AString& bind, uint16_t listenPort)
{
    if (server)
        return;
    port = listenPort;
    bindAddress = bind;
    try {
        server =
            std::make_unique<HTTPServer>("[API] ", bind, listenPort, 1, onRequest,
                                         std::vector<ICommRequest::Type>{ICommRequest::Get}, 4096, 16384);
    } catch (...) {
        // The supervision on the main loop retries; the server logged why.
        server.reset();
        return;
    }
    setListeningAddress({bind, server->port()});
    logInfo("Started API server on http://{}:{}/", bind, listenPort);
    warnWhenOpen(bind, listenPort);
}

void api::startFromConfig()
{
    // "apiport" reads as a port (1-65535): its row refuses any other number, which reads as the default.
    Conf* conf = Conf::instance();
    start(conf->getString("apibind"), uint16_t(conf->getInt("apiport")));
}

void api::stop()
{
    if (!server)
        return;
    logInfo("Stopping API server...");
    APICommand::awaitFinalReplies();
    setListeningAddress({});
    server.reset();
}

uint16_t api::listeningPort()
{
    return server ? server->port() : 0;
}

AString api::user()
{
    return Conf::instance()->getString("apiuser");
}

AString api::password()
{
    return Conf::instance()->getString("apipass");
}

void api::sendError(const std::shared_ptr<ICommRequest>& request, int code)
{
    if (code == 401)
        request->setHeader("WWW-Authenticate", "Basic realm=\"veltra API\"");
    request->setHeader("Content-type", "text/html");
    request->reply(fmt::format("{{ \"code\":{}, \"error\":\"{}\"}}", code, httpStatusText(code)));
    request->setStatus(code);
}

void api::onRequest(std::shared_ptr<ICommRequest> request)
{
    const AString path = request->path();
    logWww(path);
    if (!authorized(*request)) {
        sendError(request, 401);
        return;
    }
    std::string reply;
    bool command = false;
    if (pathMatches(path, "/device")) {
        reply = APICommand::listDevices();
    } else if (pathMatches(path, "/firmware")) {
        reply = Firmware::toJson();
    } else if (pathMatches(path, "/pool")) {
        reply = APICommand::listPools();
    } else if (pathMatches(path, "/sysinfo")) {
        reply = APICommand::sysinfoReport();
    } else if (pathMatches(path, "/stats")) {
        reply = APICommand::stats();
    } else if (pathMatches(path, "/log")) {
        reply = logRoute(*request);
    } else if (pathMatches(path, "/dashboard")) {
        pageRoute(request, path);
        return;
    } else if (pathMatches(path, "/history")) {
        reply = historyRoute(*request);
        if (reply.empty()) {
            sendError(request, 400);
            return;
        }
    } else if (pathMatches(path, "/metrics")) {
        request->setHeader("Content-type", metricsContentType);
        request->replyShared(metricsReply());
        request->setStatus(200);
        return;
    } else if (path.empty() || path == "/") {
        if (request->type() != ICommRequest::Post) {
            reply = onlyPostText;
        } else if (!sameOrigin(*request) || !trustedHost(*request)) {
            sendError(request, 403);
            return;
        } else {
            command = true;
        }
    } else {
        sendError(request, 404);
        return;
    }
    if (!command && reply.empty()) {
        sendError(request, 500);
        return;
    }
    request->setHeader("Content-type", "application/json");
    if (command)
        APICommand::answer(*request, bodyText(*request));
    else
        request->reply(AString(std::move(reply)));
    request->setStatus(200);
}

namespace {

// Runs action on the listed board of that serial; the JSON answer of the two board handlers.
AString onDevice(const AString& serial, const std::function<void(VT01Device&)>& action)
{
    auto device = DeviceManager::find(serial);
    if (!device)
        return unknownDeviceText;
    action(*device);
    return "{\"result\":true}";
}

} // namespace

AString api::deviceRequest0(const AString& serial)
{
    return onDevice(serial, [](VT01Device& d) { d.sendRequest0(); });
}

AString api::resetDevice(const AString& serial)
{
    return onDevice(serial, [](VT01Device& d) { d.reset(); });
}

AString httpStatusText(int code)
{
    switch (code) {
    case 100:
        return "Continue";
    case 101:
        return "Switching Protocols";
    case 102:
        return "Processing";
    case 200:
        return "OK";
    case 201:
        return "Created";
    case 202:
        return "Accepted";
    case 203:
        return "Non-Authoritative Information";
    case 204:
        return "No Content";
    case 205:
        return "Reset Content";
    case 206:
        return "Partial Content";
    case 207:
        return "Multi-Status";
    case 226:
        return "IM Used";
    case 300:
        return "Multiple Choices";
    case 301:
        return "Moved Permanently";
    case 302:
        return "Found";
    case 303:
        return "See Other";
    case 304:
        return "Not Modified";
    case 305:
        return "Use Proxy";
    case 307:
        return "Temporary Redirect";
    case 308:
        return "Permanent Redirect";
    case 400:
        return "Bad Request";
    case 401:
        return "Unauthorized";
    case 402:
        return "Payment Required";
    case 403:
        return "Forbidden";
    case 404:
        return "Not Found";
    case 405:
        return "Method Not Allowed";
    case 406:
        return "Not Acceptable";
    case 407:
        return "Proxy Authentication Required";
    case 408:
        return "Request Timeout";
    case 409:
        return "Conflict";
    case 410:
        return "Gone";
    case 411:
        return "Length Required";
    case 412:
        return "Precondition Failed";
    case 413:
        return "Payload Too Large";
    case 414:
        return "URI Too Long";
    case 415:
        return "Unsupported Media Type";
    case 416:
        return "Range Not Satisfiable";
    case 417:
        return "Expectation Failed";
    case 418:
        return "I'm a teapot";
    case 422:
        return "Unprocessable Entity";
    case 423:
        return "Locked";
    case 424:
        return "Failed Dependency";
    case 426:
        return "Upgrade Required";
    case 428:
        return "Precondition Required";
    case 429:
        return "Too Many Requests";
    case 431:
        return "Request Header Fields Too Large";
    case 451:
        return "Unavailable For Legal Reasons";
    case 500:
        return "Internal Server Error";
    case 501:
        return "Not Implemented";
    case 502:
        return "Bad Gateway";
    case 503:
        return "Service Unavailable";
    case 504:
        return "Gateway Time-out";
    case 505:
        return "HTTP Version Not Supported";
    case 506:
        return "Variant Also Negotiates";
    case 507:
        return "Insufficient Storage";
    case 511:
        return "Network Authentication Required";
    default:
        return "";
    }
}

bool pathMatches(const AString& path, const AString& route)
{
    if (path.empty())
        return false;
    return path == route || path.startsWith(route + "/");
}

AString mimeTypeForExtension(const AString& extension)
{
    static const std::pair<const char*, const char*> table[] = {
        {"3gp", "video/3gpp"},
        {"css", "text/css"},
        {"bin", "application/octet-stream"},
        {"rtf", "application/rtf"},
        {"jpeg", "image/jpeg"},
        {"jpg", "image/jpeg"},
        {"jpe", "image/jpeg"},
        {"gif", "image/gif"},
        {"png", "image/png"},
        {"html", "text/html"},
        {"htm", "text/html"},
        {"ico", "image/x-icon"},
        {"js", "application/javascript"},
        {"json", "application/json"},
        {"xml", "application/xml"},
        {"svg", "image/svg+xml"},
        {"eot", "application/vnd.ms-fontobject"},
        {"woff", "application/x-font-woff"},
        {"woff2", "font/woff2"},
        {"ttf", "application/x-font-ttf"},
    };
    const AString key = extension.startsWith(".") ? extension.mid(1) : extension;
    for (const auto& [ext, type] : table)
        if (key == ext)
            return type;
    return "application/octet-stream";
}
