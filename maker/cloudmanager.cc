/*
 * Registers this miner with the maker's control panel from a background thread. run loops until a
 * stop is requested and calls registerMiner, which builds one "miner.register" JSON request and
 * posts it to each endpoint in turn until one answers. After each failure the thread sleeps for
 * retryDelaySec of the consecutive failure count; once registered it only naps in short steps
 * until resetRegistration clears the flag. machineKey hashes the machine id once and caches the
 * result for the process.
 */
#include "maker/cloudmanager.h"

#include <algorithm>
#include <chrono>
#include <string>

#include "utils/appstate.h"
#include "utils/format.h"
#include "config/conf.h"
#include "config/maker.h"
#include "version.h"
#include "vlib/afile.h"
#include "vlib/json/vtjs.h"
#include "vlib/logging.h"
#include "vlib/sha256.h"
#include "vlib/web.h"

namespace {

// Appended to the machine id before hashing; the same in every build so keys stay stable.
constexpr const char* productWord = "veltracli";
// Changing the word changes every machine's key, so its length is pinned at build time.
static_assert(std::char_traits<char>::length(productWord) == 9);

// Empty only until machineKey first runs, since a SHA-256 hex text always has 64 digits.
AString cachedKey;

AString controlPanel(const char* host)
{
    return AString("https://") + host + "." + makerDomain + "/";
}

} // namespace

std::vector<AString> CloudManager::endpoints{controlPanel("cp"), controlPanel("cp2")};

AString machineKeyFor(const AString& machineId)
{
    AString text = machineId + productWord;
    // find gives npos when there is no zero byte, so min keeps the whole text; an id holding a
    // zero byte hashes only what precedes it, and the product word is lost with the rest.
    text.resize(std::min(text.size(), text.find('\0')));
    return sha256(text.data(), text.size()).toHex();
}

AString machineKey()
{
    if (!cachedKey.empty())
        return cachedKey;
    ByteArray bytes;
    AFile file("/etc/machine-id");
    if (file.open(AFile::ReadOnly))
        file.readAll(bytes);
    // A file that cannot be opened leaves bytes empty, so the key is the hash of the product word
    // alone.
    cachedKey = machineKeyFor(AString(reinterpret_cast<const char*>(bytes.data()), bytes.size()));
    return cachedKey;
}

void CloudManager::start()
{
    // When running is set, worker.start is never called; a failed worker.start logs the same line.
    if (running || !worker.start("cloud-mgr", run, [] { running = false; }))
        writeLog("error", "CloudManager::start - cloud manager already running");
}

void CloudManager::stop()
{
    worker.stop();
}

bool CloudManager::logEnabled()
{
    return Conf::instance()->getBool("logcloud");
}

int CloudManager::retryDelaySec(int failures)
{
    // The delay doubles once per failure after the first: 1 gives 5, 2 gives 10, and 7 reaches
    // 320, cut to 300. The bound stops the doubling early, so large counts cannot overflow.
    int delay = firstRetrySec;
    for (int i = 1; i < failures && delay < maxRetrySec; ++i)
        delay *= 2;
    return std::min(delay, maxRetrySec);
}

AString CloudManager::buildRegisterRequest()
{
    const auto uptime = static_cast<uint32_t>(AppState::status().uptime);
    vtjs::value params(vtjs::members{{"version", VELTRA_VERSION_TEXT},
                                     {"location", Conf::instance()->rigName()},
                                     {"key", machineKey()},
                                     {"session", session},
                                     {"user", Conf::instance()->user()},
                                     {"cloud", false},
                                     {"uptime", uptime}});
    vtjs::value request(vtjs::members{{"id", 1}, {"cmd", "miner.register"}, {"params", params}});
    return vtjs::stringify(request);
}

bool CloudManager::registerMiner()
{
    const AString text = buildRegisterRequest();
    if (logEnabled())
        writeLog("debug", "[cloud] > " + text);
    std::string reply;
    bool answered = false;
    for (const AString& base : endpoints) {
        const AString url = base + "register";
        if (logEnabled())
            writeLog("debug", "[cloud] trying " + url);
        if (web::postStatus(url, text, &reply) == 200) {
            answered = true;
            break;
        }
    }
    // A 200 answer with an empty body counts as a failure.
    if (answered && !reply.empty()) {
        if (logEnabled())
            writeLog("debug", "[cloud] < " + printableText(reply, 512));
        return true;
    }
    if (logEnabled())
        writeLog("debug", "[cloud] Failed to connect to cloud...");
    return false;
}

void CloudManager::run()
{
    running = true;
    int failures = 0;
    while (!worker.stopRequested()) {
        if (registered) {
            worker.nap(napMs);
            continue;
        }
        registered = registerMiner();
        // A success resets the count, so the next failure waits firstRetrySec again.
        failures = registered ? 0 : failures + 1;
        if (failures)
            worker.nap(retryDelaySec(failures) * 1000);
    }
    running = false;
}
