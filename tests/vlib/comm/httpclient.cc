/*
 * Runs HTTP requests for the tests through libcurl, either one at a time with an easy handle or
 * all together under a multi handle. A Transfer owns one easy handle and its header list. It
 * points libcurl's callbacks at its own HttpReply, so body bytes and header lines go straight into
 * that reply, and finish records whether the transfer completed and which status came back.
 * httpCall performs a single Transfer to its end. httpCallAll keeps every Transfer alive until its
 * handle has been removed from the multi handle, then copies the replies out in the calls' order.
 */
#include "httpclient.h"

#include <curl/curl.h>

#include <memory>

namespace {

// libcurl's write callback. Returning size * n tells libcurl every byte was taken; any other count
// makes libcurl end the transfer with an error.
size_t append(char* data, size_t size, size_t n, void* out)
{
    static_cast<std::string*>(out)->append(data, size * n);
    return size * n;
}

size_t appendHeader(char* data, size_t size, size_t n, void* out)
{
    auto* reply = static_cast<HttpReply*>(out);
    std::string line(data, size * n);
    if (reply->statusLine.empty() && line.rfind("HTTP/", 0) == 0)
        reply->statusLine = line.substr(0, line.find_last_not_of("\r\n") + 1);
    reply->headers += line;
    return size * n;
}

struct Transfer {
    CURL* easy;
    curl_slist* headers = nullptr;
    HttpReply reply;

    explicit Transfer(const HttpCall& call) : easy(curl_easy_init())
    {
        curl_easy_setopt(easy, CURLOPT_URL, call.url.c_str());
        curl_easy_setopt(easy, CURLOPT_TIMEOUT_MS, 20000L);
        curl_easy_setopt(easy, CURLOPT_NOSIGNAL, 1L);
        // An empty proxy string makes libcurl ignore any proxy set in the environment, so requests
        // go straight to the local test server.
        curl_easy_setopt(easy, CURLOPT_PROXY, "");
        if (call.method == "HEAD")
            curl_easy_setopt(easy, CURLOPT_NOBODY, 1L);
        else
            curl_easy_setopt(easy, CURLOPT_CUSTOMREQUEST, call.method.c_str());
        if (!call.body.empty()) {
            curl_easy_setopt(easy, CURLOPT_POSTFIELDSIZE, static_cast<long>(call.body.size()));
            curl_easy_setopt(easy, CURLOPT_COPYPOSTFIELDS, call.body.c_str());
        }
        // "Expect:" with no value suppresses the header libcurl would otherwise add to larger
        // request bodies, so the body goes out at once instead of after a wait for 100 Continue.
        headers = curl_slist_append(headers, "Expect:");
        for (const auto& h : call.headers)
            headers = curl_slist_append(headers, h.c_str());
        curl_easy_setopt(easy, CURLOPT_HTTPHEADER, headers);
        curl_easy_setopt(easy, CURLOPT_WRITEFUNCTION, append);
        curl_easy_setopt(easy, CURLOPT_WRITEDATA, &reply.body);
        curl_easy_setopt(easy, CURLOPT_HEADERFUNCTION, appendHeader);
        curl_easy_setopt(easy, CURLOPT_HEADERDATA, &reply);
    }
    ~Transfer()
    {
        curl_slist_free_all(headers);
        curl_easy_cleanup(easy);
    }
    void finish(CURLcode code)
    {
        reply.ok = code == CURLE_OK;
        curl_easy_getinfo(easy, CURLINFO_RESPONSE_CODE, &reply.status);
    }
};

} // namespace

HttpReply httpCall(const HttpCall& call)
{
    Transfer t(call);
    t.finish(curl_easy_perform(t.easy));
    return t.reply;
}

std::vector<HttpReply> httpCallAll(const std::vector<HttpCall>& calls)
{
    std::vector<std::unique_ptr<Transfer>> transfers;
    CURLM* multi = curl_multi_init();
    for (const auto& call : calls) {
        transfers.push_back(std::make_unique<Transfer>(call));
        // CURLOPT_PRIVATE stores the owning Transfer on its easy handle, so a handle reported as
        // done below leads back to the reply it fills.
        curl_easy_setopt(transfers.back()->easy, CURLOPT_PRIVATE, transfers.back().get());
        curl_multi_add_handle(multi, transfers.back()->easy);
    }
    int running = 1;
    while (running) {
        curl_multi_perform(multi, &running);
        int msgs = 0;
        while (CURLMsg* m = curl_multi_info_read(multi, &msgs)) {
            if (m->msg != CURLMSG_DONE)
                continue;
            Transfer* t = nullptr;
            curl_easy_getinfo(m->easy_handle, CURLINFO_PRIVATE, &t);
            t->finish(m->data.result);
        }
        // Blocks for up to 100 ms waiting for socket activity before the next perform round, so
        // the loop does not spin while transfers wait.
        if (running)
            curl_multi_poll(multi, nullptr, 0, 100, nullptr);
    }
    for (auto& t : transfers)
        curl_multi_remove_handle(multi, t->easy);
    curl_multi_cleanup(multi);
    std::vector<HttpReply> replies;
    for (auto& t : transfers)
        replies.push_back(t->reply);
    return replies;
}
