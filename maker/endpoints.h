// Service endpoints: the addresses of the maker's web services, their "ep.cache" overrides, and the
// texts of the start-up banner and the host report.
#pragma once

#include <istream>
#include <vector>

#include "utils/systeminfo.h"
#include "vlib/astring.h"

// The four service addresses the firmware, pool-list and update code fetch from.
struct ServiceEndpoints
{
    AString catalogue; // firmware catalogue ("firmware3")
    AString tag;       // firmware catalogue tag ("firmware3t")
    AString poolList;  // pool list ("pools3")
    AString software;  // base of the software texts ("sw3")
};

// The built-in addresses on the maker's API and download servers.
ServiceEndpoints defaultEndpoints();
// The defaults, each replaced by the member of the "ep.cache" JSON object of the same key when that
// member is a string holding an http or https address with the maker's domain in it. Unreadable or
// unparsable input leaves the defaults.
ServiceEndpoints endpointsFrom(std::istream& cacheFile);

// The banner every process prints first: name and version, build line, revision, an empty line.
AString bannerText();
// The host report the miner prints once at start: host, OS, memory and CPU use of usage.
AString systemInfoText(const SystemUsage& usage);
// The lines of the resource report (key 'm'), rules included; the CPU loads as a log line shows a
// bare number (six significant digits).
std::vector<AString> resourceLines(const SystemUsage& usage);

// The operations of the application (App) defined with the endpoints.
struct Endpoints
{
    // Sets the four service addresses to their defaults and applies the valid "ep.cache" overrides.
    static void loadEndpoints();
    // The version banner, first output of every process (standard output).
    static void printBanner();
    // The host description with memory and CPU use, once when the miner starts (standard output).
    static void printSystemInfo();
    // Memory and CPU use as debug lines without time stamps (key 'm').
    static void printResources();
};
