// Pool list: the record of one listed pool, the parsing of the maker's pool-list JSON and the text of
// the "stratum.cache" copy of it.
#pragma once

#include <cstdint>
#include <optional>
#include <vector>

#include "vlib/astring.h"

// The coin symbol of the user's own pool ("alien"); no list entry may take it.
inline constexpr const char* alienPoolSymbol = "alien";

// One entry of the pool list.
struct PoolRecord
{
    AString algo;
    AString name;
    AString symbol; // with algo it identifies the pool's connection object
    AString host;
    int32_t port = 0;
    char profitabilityUnit = 'G'; // first character of "profitability_unit"; "G" when empty
    double profitability = 0;
    bool online = false; // "status" was exactly "online"
    double coinDifficulty = 0;

    // Same pool: algo, name, symbol, host and port equal; the figures do not count.
    bool operator==(const PoolRecord& other) const
    {
        return algo == other.algo && name == other.name && symbol == other.symbol && host == other.host &&
               port == other.port;
    }
};

// A parsed pool list: the accepted entries in list order and how many elements were left out.
struct ParsedPoolList
{
    std::vector<PoolRecord> entries;
    int skipped = 0;
};

// Parses the text of a pool list. None when the text is not a JSON object whose "stratums" member is an
// array (an HTTP failure's error text, broken JSON, wrong types). Elements with a missing or unreadable
// member, an unknown algorithm, a symbol or algorithm longer than a connection keeps, an invalid host
// or port, or a profitability or difficulty that is negative or not finite are skipped.
std::optional<ParsedPoolList> parsePoolList(const AString& text);

// A host a pool connection may be pointed at, by the list or by a pool's reconnect request: a host
// name or IPv4 address (letters, digits, "-" and "." in labels of 1..63 characters, 253 at most; no
// scheme, no "/", no ":") and a port of 1..65535.
bool isValidPoolHost(const AString& host, int32_t port);

// The compact "stratum.cache" text of the given records (version "2", one object per record).
AString poolCacheText(const std::vector<PoolRecord>& records);
