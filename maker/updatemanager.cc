#include "maker/updatemanager.h"

#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <filesystem>
#include <optional>
#include <system_error>

#include "utils/appstate.h"
#include "utils/format.h"
#include "config/conf.h"
#include "devices/firmware.h"
#include "version.h"
#include "vlib/commandline.h"
#include "vlib/logging.h"
#include "vlib/stopwatch.h"
#include "vlib/web.h"

namespace {

// The body of url when it answered 200 within the bounds (an empty file too), else nothing.
std::optional<AString> fetchText(const AString& url, const web::Stop& stop)
{
    std::string body;
    const web::Limits limits{UpdateManager::requestTimeoutMs, UpdateManager::maxTextBytes, stop};
    if (web::getStatus(url, &body, limits) != 200)
        return std::nullopt;
    return AString(body);
}

// Line ends and blanks removed anywhere, in that order.
AString squeezed(AString text)
{
    text.replaceAll("\r", "");
    text.replaceAll("\n", "");
    text.replaceAll(" ", "");
    return text;
}

// Dot-separated digit groups at the head of text; end is set past the last digit of the last group.
size_t digitGroups(const AString& text, size_t& end)
{
    size_t groups = 0;
    end = 0;
    for (size_t i = 0;; ++i) {
        size_t j = i;
        while (j < text.size() && std::isdigit(static_cast<unsigned char>(text[j])))
            ++j;
        if (j == i)
            return groups;
        ++groups;
        end = i = j;
        if (i == text.size() || text[i] != '.')
            return groups;
    }
}

// text has the shape of this program's own version: as many dot-separated digit groups, then letters and
// digits or nothing ("1.0.4" and "1.0.3RC12" beside "1.0.3RC11"; never a page or an empty text).
bool versionShaped(const AString& text)
{
    size_t ownEnd = 0, end = 0;
    const size_t groups = digitGroups(VELTRA_VERSION_TEXT, ownEnd);
    return groups > 0 && digitGroups(text, end) == groups &&
           std::all_of(text.begin() + end, text.end(), [](unsigned char c) { return std::isalnum(c); });
}

// text is a full build revision: 40 hex digits, as this build's own.
bool revisionShaped(const AString& text)
{
    return text.size() == 40 &&
           std::all_of(text.begin(), text.end(), [](unsigned char c) { return std::isxdigit(c); });
}

// The published text, squeezed, when it has the shape of what it names; else the empty text, after a
// warning (a proxy's block page, a broken file) that comes once until a text of that shape is read again.
AString published(const AString& text, bool (*shaped)(const AString&), std::atomic<bool>& warned,
                  const char* what)
{
    const AString squeezedText = squeezed(text);
    if (shaped(squeezedText)) {
        warned = false;
        return squeezedText;
    }
    if (!warned.exchange(true))
        logWarning("[UPD] The published software {} `{}` is no {}: no update is announced", what,
                   printableText(squeezedText, UpdateManager::maxShownBytes), what);
    return {};
}

// A catalogue pass runs.
bool passRuns()
{
    return UpdateManager::firmware.downloadState && UpdateManager::firmware.downloadState() != 0;
}

} // namespace

UpdateManager::FirmwareHooks UpdateManager::storeHooks()
{
    return {[](const web::Stop& stop) { Firmware::checkUpdates(false, stop); },
            [] { return Firmware::updatePending.load(); }, [] { return Firmware::downloadState.load(); },
            [] { Firmware::downloadUpdates(false); }};
}

void UpdateManager::start()
{
    worker.start("update-mgr", run, [] { running = false; });
}

void UpdateManager::stop()
{
    worker.stop();
}

const char* UpdateManager::revision()
{
    return VELTRA_BUILD_REVISION;
}

bool UpdateManager::isRunning()
{
    return running;
}

bool UpdateManager::downloadsDisabled()
{
    return CommandLine::has("--nodownload") || Conf::instance()->getBool("nodownload");
}

void UpdateManager::checkSoftwareUpdate(const web::Stop& stop)
{
    if (checking.exchange(true))
        return;
    const std::optional<AString> commit = fetchText(softwareUrl + "/commit.txt", stop);
    const std::optional<AString> cli = fetchText(softwareUrl + "/cli.txt", stop);
    if (cli) {
        const AString version = published(*cli, versionShaped, warnedNoVersion, "version");
        if (!version.empty() && version != VELTRA_VERSION_TEXT)
            vlogUtils("version", "New software update `{}` available", printableText(version, maxShownBytes));
    }
    if (commit) {
        const AString revisionText = published(*commit, revisionShaped, warnedNoRevision, "revision");
        if (!revisionText.empty() && revisionText != revision())
            vlogUtils("", "New minor software update `{}-{}` available", VELTRA_VERSION_TEXT,
                      printableText(revisionText, maxShownBytes));
    }
    checking = false;
}

bool UpdateManager::cycle(Schedule& schedule, int64_t now, const web::Stop& stop)
{
    if (downloadsDisabled())
        return false;
    if (!schedule.lastCheck || elapsedSince(*schedule.lastCheck, now) > periodSec) {
        vlogUtils("", "[UPD] Checking for firmware updates...");
        schedule.lastCheck = now;
        if (firmware.checkUpdates)
            firmware.checkUpdates(stop);
        vlogUtils("", "[UPD] Checking for software updates...");
        checkSoftwareUpdate(stop);
    }
    const bool pending = firmware.updatePending && firmware.updatePending();
    if (!pending) {
        schedule.retryDelay = 0;
        return true;
    }
    if (passRuns()) {
        schedule.passRunning = true;
        return true;
    }
    // The wait counts from the pass's end: a pass that stalled for its time limit is not followed at once.
    if (schedule.passRunning) {
        schedule.passRunning = false;
        schedule.passEnd = now;
    }
    if (!firmware.downloadUpdates || elapsedSince(schedule.passEnd, now) < schedule.retryDelay)
        return true;
    firmware.downloadUpdates();
    schedule.passEnd = now;
    schedule.passRunning = passRuns(); // a pass that failed at once has ended already
    schedule.retryDelay = schedule.retryDelay ? std::min(schedule.retryDelay * 2, maxRetrySec) : firstRetrySec;
    return true;
}

void UpdateManager::run()
{
    running = true;
    Schedule schedule;
    const web::Stop stopping = [] { return worker.stopRequested(); };
    while (!worker.stopRequested()) {
        cycle(schedule, monotonicSec(), stopping);
        if (worker.nap(napMs))
            break;
    }
    running = false;
}

void UpdateManager::requestStop()
{
    AppState::restartRequested = false;
    AppState::quitRequested = true;
}

void UpdateManager::requestRestart()
{
    AppState::restartRequested = true;
    AppState::quitRequested = true;
}

void UpdateManager::exitForUpdate()
{
    if (endProcess)
        endProcess(30);
    _exit(30);
}

void UpdateManager::listFiles(const AString& folder, std::vector<AString>& files, bool recursive)
{
    namespace fs = std::filesystem;
    std::error_code error;
    for (fs::directory_iterator it(folder.c_str(), error), end; !error && it != end; it.increment(error)) {
        std::error_code kindError;
        const bool isFolder = it->is_directory(kindError);
        if (kindError)
            continue;
        if (!isFolder)
            files.push_back(it->path().string());
        else if (recursive && !it->is_symlink(kindError))
            listFiles(it->path().string(), files, true);
    }
}
