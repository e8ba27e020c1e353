#include "cli/cliclient.h"

#include <fmt/format.h>
#include <time.h>

#include <atomic>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <optional>
#include <stdexcept>

#include "cli/clicommands.h"
#include "utils/algotable.h"
#include "utils/format.h"
#include "utils/hostname.h"
#include "version.h"
#include "vlib/commandline.h"
#include "vlib/console.h"
#include "vlib/json/vtjs.h"
#include "vlib/logging.h"
#include "vlib/stopwatch.h"

namespace {

struct Warnings
{
    const char* noReply;  // nothing came back
    const char* badReply; // the reply was no valid answer to the command
};

constexpr Warnings statusWarnings{"Failed to query current status of the running veltra-cli (-1)",
                                  "Failed to query current status of the running veltra-cli (-2)"};
constexpr Warnings stopWarnings{"Failed to stop running veltra-cli (-1)",
                                "Failed to stop running veltra-cli (-2)"};
constexpr Warnings firmwareWarnings{"Failed to query current status of the running veltra-cli (-1)",
                                    "Failed to to complete request against running veltra-cli (-2)"};
constexpr Warnings operationWarnings{"Failed to perform operation on running veltra-cli (RPC Error: -1)",
                                     "Failed to perform operation on running veltra-cli (RPC Error: -2)"};

bool verbose()
{
    return CommandLine::has("-v") || CommandLine::has("--verbose");
}

// A plain line whose text is ready (and may hold reply text, so it is no format).
void plain(const AString& text)
{
    writeLog("", text);
}

// Whether the reply is valid JSON: it parses, and holds no control byte below 0x20 and no byte outside
// well-formed UTF-8, which a JSON text never carries as they are (the miner's writer escapes them).
// Only another process sends such a reply, and the client prints nothing of it.
bool validReply(const AString& reply)
{
    const auto* p = reinterpret_cast<const unsigned char*>(reply.data());
    const auto* end = p + reply.size();
    while (p < end) {
        const size_t length = *p < 0x80 ? size_t(*p >= 0x20) : utf8Length(p, end);
        if (!length)
            return false;
        p += length;
    }
    return vtjs::isValid(reply);
}

// The parsed reply; throws when it is no valid JSON (validReply).
vtjs::value parseReply(const AString& reply)
{
    if (!validReply(reply))
        throw std::runtime_error("Invalid response");
    return vtjs::parse(reply);
}

// A valid reply as it came, on a line of its own, with DEL and the C1 controls (U+0080-U+009F), which
// JSON strings may carry as they are, written as their \u escapes: the same JSON, and nothing a terminal
// takes as a control. Through printOutput, since the logging sink would cut a long reply (a long image
// or pool list) and leave scripts broken JSON.
void raw(const AString& reply)
{
    AString out;
    out.reserve(reply.size() + 1);
    for (size_t i = 0; i < reply.size(); ++i) {
        const auto byte = static_cast<unsigned char>(reply[i]);
        const auto next = i + 1 < reply.size() ? static_cast<unsigned char>(reply[i + 1]) : 0;
        if (byte == 0x7F)
            out += "\\u007f";
        else if (byte == 0xC2 && next >= 0x80 && next < 0xA0)
            out += fmt::format("\\u{:04x}", reply[++i] & 0xFF);
        else
            out += char(byte);
    }
    printOutput(out);
}

// A reply member as text, made safe for the terminal.
AString text(const vtjs::value& member)
{
    return printableText(member.asString());
}

bool succeeded(const AString& reply);

// The reply as "--raw" and the switch commands print it: as it came (raw), and true when its "result"
// is; a reply that is no valid JSON prints only the refusal (the command's warning) and is false.
bool printAsItCame(const AString& reply, const char* refusal)
{
    logTimestamps = false;
    if (!reply.empty() && !validReply(reply)) {
        logWarning("{}", refusal);
        return false;
    }
    raw(reply);
    return succeeded(reply);
}

// Sends the request and hands the parsed reply to print, the common path of the query commands:
// "--raw" prints the reply as it came and is true when its "result" is; otherwise no reply and a bad
// reply print the command's warnings, and it is true when the reply was printed in full. A reply that
// is no valid JSON is a bad reply either way.
bool query(const char* request, const Warnings& warnings,
           const std::function<void(const vtjs::value&)>& print)
{
    const AString reply = CliCommands::ipcCall(request);
    if (CommandLine::has("--raw"))
        return printAsItCame(reply, warnings.badReply);
    if (reply.empty()) {
        logWarning("{}", warnings.noReply);
        return false;
    }
    std::optional<LogTimestampsOff> stampsOff; // from the first printed line on, a warning after it too
    bool ok = true;
    try {
        const vtjs::value root = parseReply(reply);
        if (!root["result"].asBool())
            throw std::runtime_error("Invalid response");
        stampsOff.emplace();
        print(root);
    } catch (const std::exception&) {
        logWarning("{}", warnings.badReply);
        ok = false;
    }
    return ok;
}

void printStatus(const vtjs::value& root)
{
    const vtjs::value info = root["response"][0];
    const bool running = info["running"].asBool();
    const AString uptime = info.has("uptime") ? uptimeText(info["uptime"].asInt64()) : AString();
    const AString version = info.has("version") ? text(info["version"]) : AString();
    const auto pid = static_cast<unsigned>(info["pid"].asInt());
    plain(fmt::format("Veltra CLI v.{} is already running with PID {}.", version, pid));
    if (running)
        plain(fmt::format("   Status : \033[32m Running \033[0m with PID: {} {}", pid, uptime));
    else
        plain("   Status : \033[31m Offline \033[0m");
    if (info["api"].asBool()) {
        AString bind = text(info["api_bind"]);
        if (bind == "0.0.0.0")
            bind = hostName();
        plain(
            fmt::format("   API srv: \033[32m On \033[0m  at http://{}:{}", bind, info["api_port"].asInt()));
    } else {
        plain("   API srv: \033[33m Off \033[0m");
    }
    plain("   Cloud  : \033[33m Off \033[0m");
}

AString localTimeText(uint32_t seconds)
{
    const time_t when = seconds;
    struct tm local = {};
    char buffer[32] = {};
    if (localtime_r(&when, &local))
        strftime(buffer, sizeof buffer, "%a, %m/%d/%Y %H:%M:%S", &local);
    return buffer;
}

AString bytesOf(const vtjs::value& member)
{
    return formatBytes(static_cast<uint64_t>(member.asInt64()));
}

void printSystem(const vtjs::value& root)
{
    const vtjs::value info = root["response"][0];
    plain(fmt::format(" System Time  : {}", localTimeText(static_cast<uint32_t>(info["timestamp"].asInt()))));
    plain(fmt::format(" Running on   : {}", text(info["platform"])));
    plain(fmt::format(" OS           : {}", text(info["os"])));
    plain(fmt::format("{:=^50}", " Resources "));
    plain(fmt::format("{:^12} {:<12} {:<12} {:<12}", "-", "CLI", "Used", "Total"));
    plain(fmt::format("{:<12} {:<12} {:<12} {:<12}", "Virt RAM", bytesOf(info["vram_velt"]),
                      bytesOf(info["vram_used"]), text(info["vram"])));
    plain(fmt::format("{:<12} {:<12} {:<12} {:<12}", "RAM", bytesOf(info["ram_velt"]),
                      bytesOf(info["ram_used"]), text(info["ram"])));
    plain(fmt::format("{:<12} {:<12.2f} {:<12.2f} {:<12}", "CPU %", info["cpu_velt"].asDouble(),
                      info["cpu_all"].asDouble(), ""));
    plain("");
}

void printPurge(const vtjs::value& root)
{
    const vtjs::value info = root["response"][0];
    plain("Purge cache command successfull");
    printPlus(fmt::format("Purged {} of firmware cache", bytesOf(info["firmware"])));
    printPlus(fmt::format("Purged {} of stratum cache", bytesOf(info["stratummanager"])));
    printPlus(fmt::format("Purged {} of mining manager cache", bytesOf(info["miningmanager"])));
}

// The algorithm id in the first two hex digits of an image file name; 0 when they are no number.
int imageAlgoId(const AString& file)
{
    const AString digits = file.left(2);
    char* end = nullptr;
    const unsigned long id = std::strtoul(digits.c_str(), &end, 16);
    if (digits.empty() || end != digits.c_str() + digits.size())
        return 0;
    return static_cast<int>(id & 0xFF);
}

void printFirmware(const vtjs::value& root)
{
    plain("List of firmware images:");
    for (const vtjs::value& image : root["response"].elements()) {
        const int status = image["status"].asInt();
        const int progress = image["progress"].asInt();
        const AString file = image["file"].asString();
        if (!isKnownAlgo(imageAlgoId(file)))
            continue;
        const AString algo = text(image["algo"]);
        const AString version = text(image["version"]);
        const AString tag = text(image["tag"]);
        const int64_t hashrate = image["hashrate"].asInt64();
        const int64_t size = image["size"].asInt64();
        const AString id = printableText(file.size() > 4 ? file.left(file.size() - 4) : AString());
        const AString rate = hashrate ? formatHashrate(double(hashrate)) : AString();
        plain(fmt::format("{} {} - {:<10} v.{:<7} {}", firmwareMarker(status, progress), id, algo, version,
                          rate));
        if (verbose())
            plain(fmt::format("    size: {} tag: {}", formatBytes(static_cast<uint64_t>(size)), tag));
    }
}

void printDevices(const vtjs::value& root)
{
    plain("List of known devices:");
    for (const vtjs::value& device : root["response"].elements()) {
        AString detail = " -- Waiting for mining data";
        AString status = colorYellow(text(device["status"]));
        if (device["working"].asBool()) {
            detail = fmt::format("{} ({}) at {} Expected: {}", text(device["allocation"]),
                                 text(device["algo"]), formatHashrate(device["hashrate"].asDouble()),
                                 formatHashrate(device["expected"].asDouble()));
            status = colorGreen(text(device["status"]));
        }
        plain(fmt::format("[{}] {} Status: {} {}", text(device["type"]),
                          colorBrightWhite(text(device["serial"])), status, detail));
        if (!verbose())
            continue;
        plain(fmt::format("      BIOS Version: \033[0;37m{}\033[0m", text(device["version"])));
        plain(fmt::format("      Temp: {:.2f}\xe2\x84\x83   VCC: {:.3f}V   VCCA: {:.3f}V",
                          device["temp"].asDouble(), device["vcc"].asDouble(), device["vccaux"].asDouble()));
        const AString lastError = text(device["lasterror"]);
        if (!lastError.empty())
            plain(fmt::format("      Last error: {}", lastError));
    }
}

void printPools(const vtjs::value& root)
{
    plain("List of known pools:");
    for (const vtjs::value& pool : root["response"].elements()) {
        const AString name = fmt::format("\033[1;37m{}\033[0m({})", text(pool["coin"]), text(pool["algo"]));
        const bool online = pool["online"].asBool();
        const AString state = online ? "[\033[1;32mOnline\033[0m ]" : "[\033[1;31mOffline\033[0m]";
        plain(fmt::format("{} (\033[4m{}\033[0m)-mining {:<16} at {} Diff:{}", state, text(pool["type"]),
                          name, text(pool["address"]), text(pool["diff"])));
        if (!verbose())
            continue;
        const AString user = pool["user"].isNull() ? AString() : text(pool["user"]);
        plain(fmt::format("       Pool status:  {}", text(pool["status"])));
        if (!online && pool.has("lasterror"))
            plain(fmt::format("       Last error: {}", text(pool["lasterror"])));
        else
            plain(fmt::format("       Logged in as: '{}' with {} reconnects in the past", user,
                              pool["reconnects"].asInt()));
        const double coinDiff = pool["coindiff"].asDouble();
        plain(fmt::format("       Current diff: {:.2f}; Global diff: {:.2f}; Global Hashrate: {}",
                          pool["diff"].asDouble(), coinDiff, formatHashrate(coinDiff * 4294967296.0 / 60)));
        plain(fmt::format("       A/R: {}/{}; Profitability: {:.6f}", pool["accepted"].asInt(),
                          pool["rejected"].asInt(), pool["profitability"].asDouble()));
    }
}

// True when the reply is a valid JSON object whose "result" is true.
bool succeeded(const AString& reply)
{
    try {
        return parseReply(reply)["result"].asBool();
    } catch (const std::exception&) {
        return false;
    }
}

// True when the switch reply lists names as unknown and none as switched.
bool everyNameUnknown(const AString& reply)
{
    try {
        const vtjs::value result = parseReply(reply)["response"][0];
        return result["ok"].elements().empty() && !result["unknown"].elements().empty();
    } catch (const std::exception&) {
        return false;
    }
}

} // namespace

namespace {

// Set when a line of the command's output did not reach standard output.
std::atomic<bool> outputLost{false};

// Says on standard error, the first time only, that the command's output was lost for the error.
void sayOutputLost(int error)
{
    if (outputLost.exchange(true))
        return;
    fmt::print(stderr, "The command's output could not be written to standard output: {}\n",
               std::strerror(error));
    std::fflush(stderr);
}

} // namespace

void printOutput(const AString& text)
{
    errno = 0;
    const bool written = std::fwrite(text.data(), 1, text.size(), stdout) == text.size() &&
                         std::fputc('\n', stdout) != EOF && std::fflush(stdout) == 0;
    const int error = errno;
    // A reader that has read all it wants (| head -1) leaves the command a success.
    if (!written && error != EPIPE)
        sayOutputLost(error);
}

bool commandOutputWritten()
{
    // The replies printed as lines go through the console, which keeps its first lost write.
    if (const int error = consoleWriteError(); error != 0)
        sayOutputLost(error);
    return !outputLost;
}

AString uptimeText(int64_t seconds)
{
    const auto days = static_cast<int32_t>(seconds / 86400);
    const AString clock =
        fmt::format("{:02}:{:02}:{:02}", (seconds % 86400) / 3600, (seconds % 3600) / 60, seconds % 60);
    if (days == 0)
        return "for " + clock;
    return fmt::format("for {} {}{}", days, days == 1 ? "day " : "days ", clock);
}

AString firmwareMarker(int status, int progress)
{
    switch (status) {
    case 1:
        return "[\033[1;32mR\033[0m]";
    case 2:
        return "[\033[1;31mI\033[0m]";
    case 3:
        return fmt::format("[D:{:.2f}%]", progress / 100.0);
    default:
        return "[\033[1;33mU\033[0m]";
    }
}

bool CliCommands::rpcStatus()
{
    return query(R"({"cmd":"status","params":[]})", statusWarnings, printStatus);
}

bool CliCommands::rpcStop()
{
    return query(R"({"cmd":"stop","params":[]})", stopWarnings, [](const vtjs::value& root) {
        printPlus("Stopped veltra-cli with PID:" + text(root["response"][0]["pid"]));
    });
}

bool CliCommands::rpcRestart()
{
    const AString reply = ipcCall(R"({"cmd":"restart","params":[]})");
    const AString refusal = fmt::format("Failed to restart running veltra-cli ({})", reply.empty() ? -1 : -2);
    if (CommandLine::has("--raw"))
        return printAsItCame(reply, refusal.c_str());
    LogTimestampsOff stampsOff;
    const bool restarted = succeeded(reply);
    if (restarted) {
        printPlus("Restarted veltra-cli");
        msleep(400);
        rpcStatus();
    } else {
        logWarning("{}", refusal);
    }
    return restarted;
}

bool CliCommands::rpcInfoSystem()
{
    return query(R"({"cmd":"infosystem","params":[]})", statusWarnings, printSystem);
}

bool CliCommands::rpcPurgeCache()
{
    return query(R"({"cmd":"purgecache","params":[]})", operationWarnings, printPurge);
}

bool CliCommands::rpcListFirmware()
{
    return query(R"({"cmd":"listfirmware","params":[]})", firmwareWarnings, printFirmware);
}

bool CliCommands::rpcListDevices()
{
    return query(R"({"cmd":"listdevice","params":[]})", operationWarnings, printDevices);
}

bool CliCommands::rpcListPools()
{
    return query(R"({"cmd":"listpool","params":[]})", operationWarnings, printPools);
}

bool CliCommands::rpcEnableDisable(bool enable, const AString& object, const vtjs::value& params)
{
    const vtjs::value command(
        vtjs::members{{"cmd", AString(enable ? "enable" : "disable") + object}, {"params", params}});
    const AString reply = ipcCall(vtjs::stringify(command));
    return printAsItCame(reply, operationWarnings.badReply) && !everyNameUnknown(reply);
}

bool CliCommands::reportAlreadyRunning()
{
    if (otherInstanceSeen) {
        writeConsoleText(fmt::format("\033[36mVeltra CLI v.{}.{}.{} is already running with PID {}.\033[0m\n",
                                     unsigned(instanceRecord.major), unsigned(instanceRecord.minor),
                                     unsigned(instanceRecord.patch), static_cast<long long>(instanceRecord.pid)));
    }
    if (!isIpcServer() && !reportUntrustedChannelHolder())
        rpcStatus();
    return false;
}
