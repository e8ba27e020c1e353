// Firmware catalogue and downloads: the tag check, the catalogue pass on the "firmware" thread, and
// the checked download of one image (members of Firmware, declared in firmware.h).
#include <curl/curl.h>
#include <fcntl.h>
#include <fmt/format.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <optional>

#include "config/conf.h"
#include "devices/firmware.h"
#include "devices/fwcatalogue.h"
#include "devices/imagefile.h"
#include "devices/imagetransfer.h"
#include "utils/appstate.h"
#include "utils/datadir.h"
#include "utils/format.h"
#include "version.h"
#include "vlib/afile.h"
#include "vlib/atomicwrite.h"
#include "vlib/commandline.h"
#include "vlib/logging.h"
#include "vlib/stopwatch.h"
#include "vlib/web.h"

namespace {

constexpr char VERSION_QUERY[] = "?ver=" VELTRA_VERSION_TEXT;
constexpr size_t TAG_SIZE = 8;
constexpr size_t MAX_CATALOGUE = 4 << 20;
// The largest image file a catalogue without sizes may bring: the largest payload the unpacking
// accepts, plus the header.
constexpr uint64_t MAX_IMAGE_FILE = uint64_t(ByteArray::maxUncompressed) + IMAGE_HEADER_SIZE + 4096;

AString trimmed(AString text)
{
    return text.trim(" \t\r\n");
}

// "scheme://host[:port]" of a URL; empty when it has no scheme.
AString originOf(const AString& url)
{
    size_t scheme = url.find("://");
    if (scheme == std::string::npos || scheme == 0)
        return {};
    size_t end = url.find_first_of("/?#", scheme + 3);
    return url.substr(0, end);
}

AString schemeOf(const AString& url)
{
    size_t scheme = url.find("://");
    return scheme == std::string::npos ? AString() : AString(url.substr(0, scheme));
}

// The longest an image download of at most size bytes may take at the pace's floor (half the
// configured limit when that is lower).
long imageDeadlineMs(uint64_t size, int limitKiB)
{
    const DownloadPace pace = Firmware::downloadPace;
    uint64_t floor = pace.minBytesPerSec;
    if (limitKiB > 0)
        floor = std::min<uint64_t>(floor, uint64_t(limitKiB) * 1024 / 2);
    return long(pace.graceMs + int64_t(size * 1000 / std::max<uint64_t>(floor, 1)));
}

size_t writeCallback(char* data, size_t size, size_t count, void* context)
{
    return Firmware::onDownloadData(data, size, count, static_cast<Firmware::DownloadContext*>(context));
}

} // namespace

void Firmware::setDownloadBase(const AString& url)
{
    std::lock_guard lock(baseMutex);
    base = originOf(url);
}

AString Firmware::downloadBase()
{
    std::lock_guard lock(baseMutex);
    return base;
}

bool Firmware::downloadsDisabled()
{
    return CommandLine::has("--nodownload") || Conf::instance()->getBool("nodownload");
}

void Firmware::checkUpdates(bool force, const web::Stop& stop)
{
    if (!force && downloadsDisabled()) {
        vlogUtils("warning", "Automatic firmware updates are disabled.");
        return;
    }
    if (updatePending)
        return;
    std::string body;
    if (web::getStatus(tagUrl + VERSION_QUERY, &body, {30000, 64, stop}) != 200 || body.size() != TAG_SIZE)
        return;
    AString stored = storedTag();
    if (body != stored || stored.size() != TAG_SIZE) {
        storeTag(body);
        updatePending = true;
    }
}

void Firmware::downloadUpdates(bool force)
{
    int idle = 0;
    if (!downloadState.compare_exchange_strong(idle, 1))
        return;
    scan();
    if (!force && downloadsDisabled()) {
        downloadState = 0;
        vlogUtils("warning", "Automatic firmware download is disabled");
        return;
    }
    worker.join(); // the previous pass has ended: the state was idle
    if (!worker.start("firmware", downloadThread))
        downloadState = 0;
}

void Firmware::downloadUpdatesAndWait()
{
    downloadUpdates(false);
    while (count(FwStatus::Verified) == 0 && downloadState != 0 && !AppState::quitRequested)
        msleep(100);
}

void Firmware::stopDownloads()
{
    if (!worker.isCurrent())
        worker.stop();
}

void Firmware::downloadThread()
{
    // Whatever happens, the state goes back to idle so that later passes can start.
    struct Idle
    {
        ~Idle() { downloadState = 0; }
    } idle;
    catalogueAndDownloads();
}

void Firmware::catalogueAndDownloads()
{
    downloadState = 1;
    std::string body;
    int status = web::getStatus(catalogueUrl + VERSION_QUERY, &body, {60000, MAX_CATALOGUE, stopping});
    if (status != 200 || body.empty() || !vtjs::isValid(body)) {
        vlogUtils("warning", "Failed to get firmware list from remote server");
        return;
    }
    {
        std::lock_guard lock(baseMutex);
        filesPath.clear(); // only this catalogue's path counts
    }
    const bool complete = applyCatalogue(body);

    downloadState = 2;
    std::vector<std::pair<AString, AString>> wanted; // tag, file: no lock is held across a download
    {
        std::lock_guard lock(imagesMutex);
        for (const auto& [tag, r] : images)
            if (r.status == FwStatus::Download && r.file[0])
                wanted.emplace_back(tag, r.file);
    }
    AString files = downloadFilesBase();
    bool transferFailed = false;
    for (const auto& [tag, file] : wanted) {
        if (stopping())
            return;
        Fetch fetched = files.empty() ? Fetch::TransferFailed : fetchImage(files + file, tag);
        transferFailed = transferFailed || (!files.empty() && fetched == Fetch::TransferFailed);
        FwStatus now = fetched == Fetch::Done      ? (verify(file) ? FwStatus::Verified : FwStatus::Failed)
                       : fetched == Fetch::Refused ? FwStatus::Failed
                                                   : FwStatus::Download;
        {
            std::lock_guard lock(imagesMutex);
            auto it = images.find(tag);
            if (it == images.end())
                continue; // the store was emptied meanwhile
            it->second.status = now;
            ++downloadsSettled;
            it->second.progress = fetched == Fetch::Done ? 10000 : 0;
            if (fetched == Fetch::Done)
                it->second.damaged = false; // the checked bytes of this very tag
            // Refused bytes come again from the same file: only another one announced is fetched.
            if (fetched != Fetch::TransferFailed)
                it->second.refused = fetched == Fetch::Refused ? AnnouncedFile{files + file, it->second.size}
                                                               : AnnouncedFile{};
        }
        notify(file, now);
    }
    // A catalogue not read completely is fetched again, and an image whose transfer failed (a server
    // error, a stall, a time-out) is downloaded again: the update stays pending, and the update checker
    // runs the pass again after its pause.
    if (transferFailed)
        updatePending = true;
    else if (complete)
        updatePending = false;
}

AString Firmware::downloadFilesBase()
{
    std::lock_guard lock(baseMutex);
    return base.empty() || filesPath.empty() ? AString() : base + filesPath;
}

AString Firmware::announce(const CatalogueEntry& e)
{
    const AString files = downloadFilesBase();
    std::lock_guard lock(imagesMutex);
    auto [it, made] = images.try_emplace(e.tag);
    ImageRecord& r = it->second;
    if (made) {
        std::memcpy(r.file, e.file.data(), e.file.size());
        r.status = FwStatus::Download;
    } else if (r.status != FwStatus::Verified && !(r.refused == AnnouncedFile{files + r.file, e.size})) {
        r.status = FwStatus::Download;
    }
    r.expected = e.expected;
    r.announced = true;
    if (r.status != FwStatus::Download)
        return {};
    r.size = e.size;
    return r.file;
}

bool Firmware::applyCatalogue(const AString& text)
{
    try {
        vtjs::value catalogue = vtjs::parse(text);
        CatalogueHead head = readCatalogueHead(catalogue);
        {
            std::lock_guard lock(baseMutex);
            filesPath = head.files;
        }
        if (head.timestamp != storedTag())
            storeTag(head.timestamp);
        // Each element is applied as it is read: those before a malformed one stay applied.
        for (const vtjs::value& element : catalogue["images"].asArray()) {
            std::optional<CatalogueEntry> e = readCatalogueElement(element);
            AString file = e ? announce(*e) : AString();
            if (!file.empty())
                notify(file, FwStatus::Download);
        }
    } catch (const std::exception&) {
        vlogUtils("error", "Failed to load firmware snapshot from the server");
        return false;
    }
    // The snapshot is replaced only by a catalogue that was read completely.
    const AString path = DataDir::cachePath() + "firmware.cache";
    const AString fetched = trimmed(text);
    const std::optional<ByteArray> copy = DataDir::readFile("cache", "firmware.cache");
    const AString held = copy ? AString(copy->begin(), copy->end()) : AString();
    if (fetched != trimmed(held) && !DataDir::writeFile("cache", "firmware.cache", fetched + "  "))
        vlogUtils("warning", "Could not write {}", path);
    return true;
}

bool Firmware::download(const AString& url, const AString& tag)
{
    return fetchImage(url, tag) == Fetch::Done;
}

size_t Firmware::onDownloadData(char* data, size_t size, size_t count, DownloadContext* context)
{
    size_t n = size * count;
    if (!context)
        return n;
    if (!context->file || context->written + n > context->limit)
        return 0; // ends the transfer: more than the image can be
    size_t written = std::fwrite(data, 1, n, context->file);
    context->written += written;
    uint32_t progress = 0;
    {
        std::lock_guard lock(imagesMutex);
        auto it = images.find(context->tag);
        if (it == images.end() || it->second.size == 0)
            return written;
        progress = uint32_t(std::min<uint64_t>(10000, context->written * 10000 / it->second.size));
        it->second.progress = progress;
    }
    logSpinner(fmt::format("Downloading {} - {:.2f}%", context->displayName, progress / 100.0));
    return written;
}

void setImageTransferOptions(CURL* h, const AString& url, Firmware::DownloadContext& context,
                             char* errorBuffer)
{
    const AString proxy = Conf::instance()->getString("proxy");
    const int limitKiB = Conf::instance()->getInt("download_limit");
    // Redirects keep the scheme of the address: an https download never continues over http.
    const AString scheme = schemeOf(url);
    curl_easy_setopt(h, CURLOPT_URL, url.c_str());
    curl_easy_setopt(h, CURLOPT_FOLLOWLOCATION, 1L);
    curl_easy_setopt(h, CURLOPT_REDIR_PROTOCOLS_STR, scheme == "https" ? "https" : "http,https");
    curl_easy_setopt(h, CURLOPT_USERAGENT, VELTRA_USER_AGENT);
    curl_easy_setopt(h, CURLOPT_ACCEPT_ENCODING, "br,gzip,deflate");
    curl_easy_setopt(h, CURLOPT_IPRESOLVE, long(CURL_IPRESOLVE_V4));
    curl_easy_setopt(h, CURLOPT_NOSIGNAL, 1L);
    curl_easy_setopt(h, CURLOPT_CONNECTTIMEOUT_MS, long(web::connectTimeoutMs));
    curl_easy_setopt(h, CURLOPT_FAILONERROR, 1L);
    curl_easy_setopt(h, CURLOPT_SSL_VERIFYPEER, 1L);
    curl_easy_setopt(h, CURLOPT_SSL_VERIFYHOST, 2L);
    curl_easy_setopt(h, CURLOPT_MAXREDIRS, 5L);
    curl_easy_setopt(h, CURLOPT_ERRORBUFFER, errorBuffer);
    curl_easy_setopt(h, CURLOPT_FRESH_CONNECT, 1L);
    curl_easy_setopt(h, CURLOPT_FORBID_REUSE, 1L);
    curl_easy_setopt(h, CURLOPT_WRITEFUNCTION, writeCallback);
    curl_easy_setopt(h, CURLOPT_WRITEDATA, static_cast<void*>(&context));
    // A server that stops sending ends the transfer, and so does one that drips.
    curl_easy_setopt(h, CURLOPT_LOW_SPEED_LIMIT, 1L);
    curl_easy_setopt(h, CURLOPT_LOW_SPEED_TIME, long(web::stallTimeoutS));
    curl_easy_setopt(h, CURLOPT_TIMEOUT_MS, imageDeadlineMs(context.limit, limitKiB));
    if (!proxy.empty())
        curl_easy_setopt(h, CURLOPT_PROXY, proxy.c_str());
    if (limitKiB > 0)
        curl_easy_setopt(h, CURLOPT_MAX_RECV_SPEED_LARGE, curl_off_t(limitKiB) * 1024);
}

namespace {

// One transfer of url into the context's file, with the options of an image download; "" when it
// completed, else libcurl's reason (without the proxy setting, which may carry a password).
AString transfer(const AString& url, Firmware::DownloadContext& context, const web::Stop& stop)
{
    CURL* h = curl_easy_init();
    if (!h)
        return "Failed to create an HTTP handle";
    char error[CURL_ERROR_SIZE] = {};
    setImageTransferOptions(h, url, context, error);
    CURLcode code = web::perform(h, stop);
    curl_easy_cleanup(h);
    if (code == CURLE_OK)
        return {};
    AString text = error[0] ? AString(error) : AString(curl_easy_strerror(code));
    const AString proxy = Conf::instance()->getString("proxy");
    if (!proxy.empty())
        text.replaceAll(proxy, "(proxy)");
    return text.empty() ? AString("transfer failed") : text;
}

// Why the downloaded file (made, read again through its folder) is not the announced image, or "" when it is: its SHA-1 must be the tag
// (a self-consistent but foreign image is refused) and it must pass the full image check.
AString refusalOf(const TemporaryFile& made, const AString& file, const AString& tag)
{
    const NoWaitOpen opened = openFileNoWait(Folder{made.folder, AString()}, made.name, O_RDONLY);
    const std::optional<ByteArray> read = opened.fd < 0 ? std::nullopt : readOpenFile(opened.fd);
    if (opened.fd >= 0)
        close(opened.fd);
    if (!read)
        return "the downloaded file cannot be read";
    const ByteArray& bytes = *read;
    if (ByteArray::sha1(bytes.data(), int(bytes.size())).toHex() != tag)
        return "the image does not match its tag";
    ByteArray payload;
    if (checkImage(bytes, file, payload) != ImageCheck::Ok)
        return "the image has wrong format or is corrupted";
    return {};
}

} // namespace

Firmware::Fetch Firmware::fetchImage(const AString& url, const AString& tag)
{
    DownloadContext context;
    context.tag = tag;
    AString file;
    uint64_t expected = 0;
    {
        std::lock_guard lock(imagesMutex);
        auto it = images.find(tag);
        if (it == images.end())
            return Fetch::TransferFailed;
        file = it->second.file;
        expected = it->second.expected;
        context.limit = it->second.size ? it->second.size : MAX_IMAGE_FILE;
    }
    if (imagePath(file).empty())
        return Fetch::Refused;
    context.displayName = algoOfImage(file) + " v" + versionOfImage(file);
    if (expected > 0)
        context.displayName.append(" ").append(formatHashrate(double(expected)));

    // Downloaded beside the image under a name the scan passes over; it replaces the image only once
    // checked, so a failed download leaves no file of its own and the previous good one as it was. Made,
    // read, renamed and removed in the firmware folder held since start-up, never found again by its path.
    AString failure;
    Fetch result = Fetch::TransferFailed;
    const TemporaryFile made = createTemporaryFile(DataDir::folderOf("firmware"), ".download-" + file, 0666);
    const AString& part = made.path;
    context.file = made.file;
    if (!context.file) {
        failure = "cannot create " + part;
    } else {
        failure = transfer(url, context, stopping);
        // On disk before the rename gives the bytes the image's name: after a power cut that name holds the
        // previous image or the new one, never a truncated file.
        if (failure.empty() && !flushToDisk(context.file))
            failure = "cannot write " + part;
        if (std::fclose(context.file) != 0 && failure.empty())
            failure = "cannot write " + part;
        if (failure.empty()) {
            failure = refusalOf(made, file, tag);
            result = failure.empty() ? Fetch::Done : Fetch::Refused;
        }
    }
    if (result == Fetch::Done && !renameTemporaryFile(made, file)) {
        failure = "cannot move the image into place";
        result = Fetch::TransferFailed;
    }
    if (result == Fetch::Done) {
        printPlus("Download complete: " + context.displayName);
        return result;
    }
    if (made.file)
        removeTemporaryFile(made);
    printMinus("Failed to download: " + context.displayName);
    vlogUtils("error", "{}", failure);
    return result;
}
