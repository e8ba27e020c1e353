/*
 * Wraps libcurl for the program's HTTP work: text GET and POST calls and a file download. Each
 * call builds an Easy handle, applies setCommon's shared options and its own, and runs the
 * transfer through perform. perform drives a multi handle so a Stop callback can end it between
 * steps. Text calls gather the body into a string, optionally capped, and log failures; download
 * writes to a temporary file that replaces the target only after a complete, closed copy.
 */
#include "vlib/web.h"

#include <curl/curl.h>
#include <fmt/format.h>

#include <cerrno>
#include <cstdio>
#include <memory>
#include <mutex>

#include "vlib/afile.h"
#include "vlib/atomicwrite.h"
#include "vlib/logging.h"

namespace web {

namespace {

std::mutex proxyMutex;
AString proxyText;

// Owns one easy handle and its header list and frees both on every return path of a request. error
// starts zeroed, so failureText can tell whether libcurl wrote a message.
struct Easy
{
    CURL* handle = curl_easy_init();
    curl_slist* headers = nullptr;
    char error[CURL_ERROR_SIZE] = {};
    ~Easy()
    {
        curl_slist_free_all(headers);
        if (handle)
            curl_easy_cleanup(handle);
    }
    Easy() = default;
    Easy(const Easy&) = delete;
    Easy& operator=(const Easy&) = delete;
};

// The options every request shares, up to the connect time-out.
void setCommon(Easy& easy, const AString& url)
{
    CURL* h = easy.handle;
    curl_easy_setopt(h, CURLOPT_URL, url.c_str());
    curl_easy_setopt(h, CURLOPT_ERRORBUFFER, easy.error);
    curl_easy_setopt(h, CURLOPT_FOLLOWLOCATION, 1L);
    curl_easy_setopt(h, CURLOPT_MAXREDIRS, 5L);
    // A redirect may only lead to another web address, never to a file or another protocol.
    curl_easy_setopt(h, CURLOPT_REDIR_PROTOCOLS_STR, "http,https");
    curl_easy_setopt(h, CURLOPT_USERAGENT, userAgent.c_str());
    curl_easy_setopt(h, CURLOPT_IPRESOLVE, long(CURL_IPRESOLVE_V4));
    if (!acceptEncoding.empty())
        curl_easy_setopt(h, CURLOPT_ACCEPT_ENCODING, acceptEncoding.c_str());
    if (!dnsServers.empty())
        curl_easy_setopt(h, CURLOPT_DNS_SERVERS, dnsServers.c_str());
    // Firmware, pool-list and update threads must not hang on a server that stops sending.
    curl_easy_setopt(h, CURLOPT_LOW_SPEED_LIMIT, 1L);
    // Together these end a transfer that moves less than 1 byte per second for stallTimeoutS
    // seconds, even when no total time-out is set.
    curl_easy_setopt(h, CURLOPT_LOW_SPEED_TIME, long(stallTimeoutS));
}

// libcurl's error text for a failed transfer, without the proxy setting (it may carry a password).
AString failureText(const Easy& easy, CURLcode code, const AString& proxyUsed)
{
    // The buffer holds libcurl's detailed message when it wrote one; otherwise the generic text
    // for code is used.
    AString text = easy.error[0] ? AString(easy.error) : AString(curl_easy_strerror(code));
    if (!proxyUsed.empty())
        text.replaceAll(proxyUsed, "(proxy)");
    return text;
}

struct TextRequest
{
    const AString& url;
    const AString* postBody; // null for GET
    bool failOnError;
    bool freshConnection;
    std::string* sink;
    long totalTimeoutMs; // 0: only the stall time-out ends a transfer
    size_t maxBody;      // 0: no cap; a longer body fails the transfer
    const Stop& stop;
};

struct CappedSink
{
    std::string* sink;
    size_t maxBody;
};

// Appends like appendToString, but refuses (and so aborts the transfer) past the cap.
size_t appendCapped(char* data, size_t size, size_t count, void* target)
{
    auto* capped = static_cast<CappedSink*>(target);
    // Returning 0, less than was offered, makes libcurl abort with a write error. For example,
    // with maxBody 1000 and 900 bytes held, a 100-byte chunk fits and a 101-byte chunk ends the
    // transfer.
    if (capped->sink && capped->sink->size() + size * count > capped->maxBody)
        return 0;
    return appendToString(data, size * count, 1, capped->sink);
}

struct TextResult
{
    bool ok = false;
    long status = 0;
    AString error;
};

// One GET or POST with the text operations' options; a failure is logged at "error".
TextResult performText(const TextRequest& r)
{
    TextResult result;
    Easy easy;
    if (!easy.handle) {
        result.error = "Failed to create an HTTP handle";
        writeLog("error", result.error);
        return result;
    }
    CURL* h = easy.handle;
    setCommon(easy, r.url);
    // Keeps libcurl from using signals for its time-outs, as a multi-threaded program needs.
    curl_easy_setopt(h, CURLOPT_NOSIGNAL, 1L);
    curl_easy_setopt(h, CURLOPT_CONNECTTIMEOUT_MS, long(connectTimeoutMs));
    if (r.failOnError)
        curl_easy_setopt(h, CURLOPT_FAILONERROR, 1L);
    if (r.postBody)
        curl_easy_setopt(h, CURLOPT_POST, 1L);
    // Declared outside the branch, so the pointer given as WRITEDATA stays valid until perform
    // returns.
    CappedSink capped{r.sink, r.maxBody};
    if (r.maxBody) {
        curl_easy_setopt(h, CURLOPT_WRITEFUNCTION, appendCapped);
        curl_easy_setopt(h, CURLOPT_WRITEDATA, static_cast<void*>(&capped));
    } else {
        curl_easy_setopt(h, CURLOPT_WRITEFUNCTION, appendToString);
        curl_easy_setopt(h, CURLOPT_WRITEDATA, static_cast<void*>(r.sink));
    }
    if (r.totalTimeoutMs > 0)
        curl_easy_setopt(h, CURLOPT_TIMEOUT_MS, r.totalTimeoutMs);
    if (r.freshConnection) {
        curl_easy_setopt(h, CURLOPT_FRESH_CONNECT, 1L);
        curl_easy_setopt(h, CURLOPT_FORBID_REUSE, 1L);
    }
    if (r.postBody) {
        curl_easy_setopt(h, CURLOPT_POSTFIELDSIZE_LARGE, curl_off_t(r.postBody->size()));
        // libcurl reads the body from the caller's string during perform without copying it, so
        // postBody must stay alive until this call returns.
        curl_easy_setopt(h, CURLOPT_POSTFIELDS, r.postBody->data());
        easy.headers = curl_slist_append(easy.headers, "Content-Type: application/json");
    }
    // Read once, so the proxy set on the handle and the text scrubbed from the error are the same
    // even if setProxy runs meanwhile.
    const AString proxyUsed = proxy();
    if (!proxyUsed.empty())
        curl_easy_setopt(h, CURLOPT_PROXY, proxyUsed.c_str());
    easy.headers = curl_slist_append(easy.headers, "Cache-Control: no-cache");
    easy.headers = curl_slist_append(easy.headers, "Connection: close");
    curl_easy_setopt(h, CURLOPT_HTTPHEADER, easy.headers);

    CURLcode code = perform(h, r.stop);
    // Read even on failure: 0 when no response arrived, otherwise the server's code, for example
    // 404 when failOnError turned it into an error.
    curl_easy_getinfo(h, CURLINFO_RESPONSE_CODE, &result.status);
    result.ok = code == CURLE_OK;
    if (!result.ok) {
        result.error = failureText(easy, code, proxyUsed);
        if (code != CURLE_ABORTED_BY_CALLBACK) // a stop is no fault of the server's
            writeLog("error", result.error);
    }
    return result;
}

const Stop noStop;

} // namespace

CURLcode perform(CURL* handle, const Stop& stop)
{
    CURLM* multi = curl_multi_init();
    if (!multi)
        return CURLE_OUT_OF_MEMORY;
    // Stays the result when stop ends the loop before the transfer finished, so a stop reads as an
    // aborted transfer, which performText does not log.
    CURLcode result = CURLE_ABORTED_BY_CALLBACK;
    if (curl_multi_add_handle(multi, handle) != CURLM_OK) {
        curl_multi_cleanup(multi);
        return CURLE_FAILED_INIT;
    }
    int running = 1;
    // stop is called only when it tests true. It is checked before each step, and the poll waits
    // at most stopPollMs, so a stop is seen within about that long.
    while (running && !(stop && stop())) {
        if (curl_multi_perform(multi, &running) != CURLM_OK) {
            result = CURLE_FAILED_INIT;
            break;
        }
        if (running)
            curl_multi_poll(multi, nullptr, 0, stopPollMs, nullptr);
    }
    int queued = 0;
    while (CURLMsg* message = curl_multi_info_read(multi, &queued))
        if (message->msg == CURLMSG_DONE && message->easy_handle == handle)
            result = message->data.result;
    curl_multi_remove_handle(multi, handle);
    curl_multi_cleanup(multi);
    return result;
}

void setProxy(const AString& text)
{
    std::lock_guard lock(proxyMutex);
    proxyText = text;
}

AString proxy()
{
    std::lock_guard lock(proxyMutex);
    return proxyText;
}

size_t appendToString(char* data, size_t size, size_t count, void* target)
{
    // A null target discards the body but still reports every byte as taken, so the transfer goes
    // on.
    if (target)
        static_cast<std::string*>(target)->append(data, size * count);
    return size * count;
}

AString get(const AString& url, int* status)
{
    std::string body;
    // No fail-on-error here, so a 404 page comes back as the text with status 404. On a transport
    // failure the status is 0 and the text is the error.
    TextResult r = performText({url, nullptr, false, true, &body, 0, 0, noStop});
    if (status)
        *status = r.ok ? int(r.status) : 0;
    return r.ok ? AString(std::move(body)) : r.error;
}

int getStatus(const AString& url, std::string* body)
{
    TextResult r = performText({url, nullptr, true, false, body, 0, 0, noStop});
    // Every failure, an HTTP status of 400 or above or a transport error alike, reports 400.
    return r.ok ? int(r.status) : 400;
}

int getStatus(const AString& url, std::string* body, const Limits& limits)
{
    TextResult r =
        performText({url, nullptr, true, false, body, limits.totalTimeoutMs, limits.maxBody, limits.stop});
    return r.ok ? int(r.status) : 400;
}

AString post(const AString& url, const AString& body, int* status)
{
    std::string reply;
    TextResult r = performText({url, &body, false, true, &reply, 0, 0, noStop});
    if (status)
        *status = r.ok ? int(r.status) : 0;
    return r.ok ? AString(std::move(reply)) : r.error;
}

int postStatus(const AString& url, const AString& body, std::string* reply)
{
    if (!reply)
        return 0;
    return int(performText({url, &body, false, true, reply, 0, 0, noStop}).status);
}

// The progress text for a percentage; empty when the format does not take it.
static AString progressText(const AString& format, double percent)
{
    try {
        // fmt throws format_error when the format does not fit a double, for example "{:d}". With
        // "{:.0f}%", 42.4 gives "42%".
        return fmt::format(fmt::runtime(format), percent);
    } catch (const fmt::format_error&) {
        return {};
    }
}

size_t writeToFile(char* data, size_t size, size_t count, void* state)
{
    auto* s = static_cast<DownloadState*>(state);
    if (!s)
        return size * count;
    // A short count, for example on a full disk, makes libcurl abort the transfer with a write
    // error.
    size_t written = std::fwrite(data, 1, size * count, s->file);
    s->written += uint32_t(written);
    if (!s->progressFormat.empty()) {
        // A percentage of the expected size: 512 of 2048 bytes gives 25.
        AString text = progressText(s->progressFormat, s->written * 100.0 / s->expectedSize);
        if (!text.empty())
            logSpinner(text);
    }
    return written;
}

bool download(DownloadRequest& request)
{
    // request.result is -1 for a missing url or path, 0 when no handle can be made, -2 when the
    // temporary file cannot be opened, and otherwise the HTTP status.
    if (request.url.empty() || request.path.empty()) {
        request.result = -1;
        request.error = "web::download() Ivalid url or path supplied";
        return false;
    }
    Easy easy;
    if (!easy.handle) {
        request.result = 0;
        request.error = "Failed to create an HTTP handle";
        return false;
    }
    CURL* h = easy.handle;
    setCommon(easy, request.url);
    curl_easy_setopt(h, CURLOPT_SSL_VERIFYPEER, 1L);
    curl_easy_setopt(h, CURLOPT_SSL_VERIFYHOST, 2L);
    curl_easy_setopt(h, CURLOPT_FRESH_CONNECT, 1L);
    curl_easy_setopt(h, CURLOPT_FORBID_REUSE, 0L);
    // speedLimit is in KiB per second: 100 caps the download at 102400 bytes per second.
    if (request.speedLimit > 0)
        curl_easy_setopt(h, CURLOPT_MAX_RECV_SPEED_LARGE, curl_off_t(request.speedLimit) * 1024);

    // The image in place stays whole until a complete copy can replace it.
    const TemporaryFile part = createTemporaryFile(request.path, 0666);
    const AString& partPath = part.path;
    DownloadState state;
    state.file = part.file;
    if (!state.file) {
        request.result = -2;
        request.error = fmt::format("Failed to open {} ({})", request.path, part.error);
        return false;
    }
    state.expectedSize = request.expectedSize;
    state.progressFormat = request.progressFormat;
    curl_easy_setopt(h, CURLOPT_WRITEFUNCTION, writeToFile);
    curl_easy_setopt(h, CURLOPT_WRITEDATA, static_cast<void*>(&state));

    CURLcode code = perform(h, request.stop);
    long status = 0;
    curl_easy_getinfo(h, CURLINFO_RESPONSE_CODE, &status);
    request.result = int32_t(status);
    bool ok = code == CURLE_OK;
    // Buffered data may fail to reach the disk only at close, so a close error fails a transfer
    // that had succeeded. The message goes into easy.error so that failureText reports it.
    if (std::fclose(state.file) != 0 && ok) {
        ok = false;
        std::snprintf(easy.error, sizeof easy.error, "Failed to write %s (%d)", partPath.c_str(), errno);
    }
    request.error.clear();
    // Runs only for a complete, closed copy, so a failed transfer never replaces the file already
    // in place.
    if (ok && !renameTemporaryFile(part, fileNameOf(request.path))) {
        ok = false;
        std::snprintf(easy.error, sizeof easy.error, "Failed to rename %s (%d)", partPath.c_str(), errno);
    }
    if (!request.progressFormat.empty()) {
        AString text = progressText(request.progressFormat, 100.0);
        // Ends the progress display at 100 percent, through printPlus on success and printMinus on
        // failure.
        ok ? printPlus(text) : printMinus(text);
    }
    if (!ok) {
        // The partial copy is removed, and request.error gets libcurl's message or the close or
        // rename text written above.
        removeTemporaryFile(part);
        request.error = failureText(easy, code, {});
        return false;
    }
    return true;
}

} // namespace web
