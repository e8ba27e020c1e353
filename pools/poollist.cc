#include "pools/poollist.h"

#include <fmt/format.h>

#include <cmath>
#include <string_view>

#include "pools/istratum.h"
#include "utils/algotable.h"
#include "utils/format.h"
#include "vlib/json/vtjs.h"
#include "vlib/logging.h"

namespace {

bool isUsableFigure(double value)
{
    return std::isfinite(value) && value >= 0;
}

bool isLabelChar(char c)
{
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-';
}

// Reads one element in the order the list defines; throws a vtjs exception for a missing or
// unreadable member.
PoolRecord readElement(const vtjs::value& element)
{
    PoolRecord record;
    record.algo = element["algo"].asString();
    record.name = element["name"].asString();
    record.symbol = element["symbol"].asString();
    record.host = element["host"].asString();
    const AString unit = element["profitability_unit"].asString();
    record.profitabilityUnit = unit.empty() ? 'G' : unit[0];
    record.port = element["port"].wholeInt().value_or(0); // 0 (refused) unless a whole number in range
    record.profitability = element["profitability"].asDouble();
    record.online = element.getString("status", "") == "online";
    record.coinDifficulty = element["diff"].asDouble();
    return record;
}

// Why a readable element cannot be used; empty when it can.
const char* refusal(const PoolRecord& r)
{
    // A symbol or algorithm a connection would cut never matches its connection again.
    // Control bytes would reach every log line of the connection.
    if (r.symbol.empty() || r.symbol.size() > IStratum::maxSymbolLength ||
        r.symbol.toLower() == alienPoolSymbol || printableText(r.symbol) != r.symbol)
        return "symbol"; // the own pool's symbol: a list must not stand in for it
    if (r.algo.size() > IStratum::maxAlgorithmLength || algoId(r.algo.c_str()) < 0)
        return "algorithm";
    if (r.port < 1 || r.port > 65535)
        return "port";
    if (!isValidPoolHost(r.host, r.port))
        return "host";
    if (!isUsableFigure(r.profitability) || !isUsableFigure(r.coinDifficulty))
        return "profitability";
    return "";
}

} // namespace

bool isValidPoolHost(const AString& host, int32_t port)
{
    if (port < 1 || port > 65535 || host.empty() || host.size() > 253)
        return false;
    size_t label = 0;
    for (size_t i = 0; i <= host.size(); ++i) {
        if (i == host.size() || host[i] == '.') {
            if (label == 0 || label > 63 || host[i - 1] == '-' || host[i - label] == '-')
                return false;
            label = 0;
        } else if (isLabelChar(host[i])) {
            ++label;
        } else {
            return false;
        }
    }
    return true;
}

std::optional<ParsedPoolList> parsePoolList(const AString& text)
{
    if (text.empty() || text.indexOf("{") == -1 || text.indexOf("}") == -1)
        return std::nullopt;
    vtjs::value document;
    try {
        document = vtjs::parse(text);
    } catch (const std::exception&) {
        return std::nullopt;
    }
    if (!document.has("stratums") || !document["stratums"].isArray())
        return std::nullopt;
    ParsedPoolList list;
    for (const vtjs::value& element : document["stratums"].asArray()) {
        PoolRecord record;
        try {
            record = readElement(element);
        } catch (const std::exception&) {
            logDebug("std::exception in StratumManager::updatePool");
            ++list.skipped;
            continue;
        }
        if (const char* why = refusal(record); *why) {
            // An unknown coin is routine; a port that is no whole number in range is the list's fault.
            const AString line = fmt::format("Pool list entry [{}]({}) at {}:{} refused: unusable {}",
                                             printableText(record.symbol, 64), printableText(record.algo, 64),
                                             printableText(record.host, 256),
                                             printableText(element.getString("port", ""), 64), why);
            if (std::string_view(why) == "port")
                logWarning("{}", line);
            else
                logDebug("{}", line);
            ++list.skipped;
            continue;
        }
        list.entries.push_back(std::move(record));
    }
    return list;
}

AString poolCacheText(const std::vector<PoolRecord>& records)
{
    vtjs::array stratums;
    stratums.reserve(records.size());
    for (const PoolRecord& r : records) {
        vtjs::members m;
        m.emplace_back("status", r.online ? "online" : "offline");
        m.emplace_back("algo", std::string(r.algo));
        m.emplace_back("name", std::string(r.name));
        m.emplace_back("symbol", std::string(r.symbol));
        m.emplace_back("host", std::string(r.host));
        m.emplace_back("port", std::to_string(r.port));
        m.emplace_back("order", "1");
        m.emplace_back("diff", fmt::format("{:f}", 0.0));
        m.emplace_back("profitability", fmt::format("{:f}", r.profitability));
        m.emplace_back("profitability_unit", std::string(1, r.profitabilityUnit));
        stratums.emplace_back(m);
    }
    vtjs::members root;
    root.emplace_back("version", "2");
    root.emplace_back("stratums", vtjs::value(std::make_shared<vtjs::array>(std::move(stratums))));
    return vtjs::stringify(vtjs::value(root));
}
