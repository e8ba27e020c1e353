/*
 * Builds the addresses of the maker's web services and the start-up texts. endpointsFrom starts
 * from defaultEndpoints and replaces each of the four addresses with the matching "ep.cache"
 * member that acceptable passes. loadEndpoints reads that file from the cache folder and copies
 * the result into the static settings of the firmware, pool-list and update code. The banner and
 * the two host reports are formatted here as texts and lines, and the Endpoints print methods
 * write them.
 */
#include "maker/endpoints.h"

#include <fmt/format.h>

#include <cstdio>
#include <sstream>

#include "maker/updatemanager.h"
#include "config/maker.h"
#include "devices/firmware.h"
#include "pools/stratummanager.h"
#include "utils/datadir.h"
#include "utils/format.h"
#include "version.h"
#include "vlib/afile.h"
#include "vlib/console.h"
#include "vlib/json/vtjs.h"
#include "vlib/logging.h"

namespace {

AString apiServer()
{
    return AString("https://api.") + makerDomain;
}

AString downloadServer()
{
    return AString("https://dl.") + makerDomain;
}

// An override must be a web address (no file: or other scheme) that names the maker's domain.
bool acceptable(const vtjs::value& member)
{
    // A number, object or other non-string member leaves the default in place.
    if (!member.isString())
        return false;
    const AString url = member.asString();
    // Both tests work on the text as given: it must begin with one of the two scheme prefixes and
    // contain the domain text somewhere.
    return (url.startsWith("https://") || url.startsWith("http://")) && url.indexOf(makerDomain) != -1;
}

void take(const vtjs::value& document, const char* key, AString& setting)
{
    // A missing key or a refused member leaves the setting as it was, which is the default.
    if (document.has(key) && acceptable(document[key]))
        setting = document[key].asString();
}

const char* compilerText()
{
#if defined(__clang__)
    // Adjacent literals join at compile time into a single constant text.
    return "clang " __clang_version__;
#else
    return "gcc " __VERSION__;
#endif
}

} // namespace

ServiceEndpoints defaultEndpoints()
{
    // The order follows the struct's fields: catalogue, tag, pool list, software.
    return {apiServer() + "/firmware/cfw3", apiServer() + "/firmware/tag", apiServer() + "/pool/v2",
            downloadServer() + "/software/dev"};
}

ServiceEndpoints endpointsFrom(std::istream& cacheFile)
{
    ServiceEndpoints endpoints = defaultEndpoints();
    try {
        vtjs::value document = vtjs::parseStream(cacheFile);
        take(document, "firmware3", endpoints.catalogue);
        take(document, "firmware3t", endpoints.tag);
        take(document, "pools3", endpoints.poolList);
        take(document, "sw3", endpoints.software);
    } catch (const std::exception&) {
        // An exception from the parse or from any take returns the full defaults, so overrides
        // already taken are dropped as well.
        return defaultEndpoints();
    }
    return endpoints;
}

AString bannerText()
{
    // __DATE__ and __TIME__ join into one literal holding the time this file was compiled.
    return fmt::format("Veltra CLI Miner {} \n  -- built on {} with {} {}\n  -- Git Revision: {} \n\n",
                       VELTRA_VERSION_TEXT, __DATE__ " " __TIME__, "x86", compilerText(),
                       VELTRA_BUILD_REVISION);
}

AString systemInfoText(const SystemUsage& u)
{
    // Here the loads show two decimals, unlike resourceLines.
    return fmt::format(" Running on   : {} {} {}\n"
                       " OS           : {}\n"
                       " Virtual  RAM : {}/{}/{}\n"
                       " Physical RAM : {}/{}/{}\n"
                       " CPU          : {} {:.2f}/{:.2f}\n\n",
                       SystemInfo::osNameText(), SystemInfo::kernelText(), SystemInfo::architectureText(),
                       SystemInfo::distributionText(), formatBytes(u.vramProcess), formatBytes(u.vramUsed),
                       formatBytes(u.vramTotal), formatBytes(u.ramProcess), formatBytes(u.ramUsed),
                       formatBytes(u.ramTotal), SystemInfo::cpuText(), u.cpuProcess, u.cpuAll);
}

std::vector<AString> resourceLines(const SystemUsage& u)
{
    // The report is framed by two 62-character rules: "=" above and "-" below.
    return {AString(62, '='),
            fmt::format(" Virtual  RAM : {}/{}/{}", formatBytes(u.vramProcess), formatBytes(u.vramUsed),
                        formatBytes(u.vramTotal)),
            fmt::format(" Physical RAM : {}/{}/{}", formatBytes(u.ramProcess), formatBytes(u.ramUsed),
                        formatBytes(u.ramTotal)),
            // The loads as every log line shows a bare number ("%g"), not fmt's shortest exact form.
            fmt::format(" CPU          : {}/{}/{}", SystemInfo::cpuText(), logdetail::arg(u.cpuProcess),
                        logdetail::arg(u.cpuAll)),
            AString(62, '-')};
}

void Endpoints::loadEndpoints()
{
    // A missing file, or one that cannot be read (no regular file at the name, say), reads as "": no
    // overrides.
    const ByteArray text = readRegularFile(DataDir::cachePath() + "ep.cache").value_or(ByteArray());
    std::istringstream file(std::string(text.begin(), text.end()));
    ServiceEndpoints endpoints = endpointsFrom(file);
    // Each call overwrites all four settings, so an override missing from the file reverts to its
    // default.
    Firmware::catalogueUrl = endpoints.catalogue;
    Firmware::tagUrl = endpoints.tag;
    StratumManager::poolListUrl = endpoints.poolList;
    UpdateManager::softwareUrl = endpoints.software;
    // Image files come from the same download server as the software texts, so one override moves both.
    Firmware::setDownloadBase(endpoints.software);
}

void Endpoints::printBanner()
{
    writeConsoleText(bannerText());
}

void Endpoints::printSystemInfo()
{
    std::unique_ptr<SystemUsage> usage = SystemInfo::usage();
    writeConsoleText(systemInfoText(*usage));
}

void Endpoints::printResources()
{
    // Timestamps stay off only until this object is destroyed at the function's end.
    LogTimestampsOff stampsOff; // the report's lines only: other threads keep their stamps
    std::unique_ptr<SystemUsage> usage = SystemInfo::usage();
    for (const AString& line : resourceLines(*usage))
        logDebug("{}", line);
}
