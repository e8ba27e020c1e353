// The command-line front end: help, the data-folder clean-up and the dispatch of the client commands.
#include <fmt/format.h>

#include <vector>

#include "cli/clicommands.h"
#include "cli/cliclient.h"
#include "datafolder/datafiles.h"
#include "config/maker.h"
#include "utils/datadir.h"
#include "utils/format.h"
#include "vlib/commandline.h"
#include "vlib/json/vtjs.h"
#include "vlib/logging.h"

namespace {

// The words that make this process a client of the running miner.
const std::vector<AString> rpcWords{"status",     "stop",   "restart", "list",    "info",
                                    "purgecache", "enable", "disable", "-program"};

// Each entry becomes one plain log line; an empty entry gives the blank separator lines of the
// help texts.
void lines(std::initializer_list<const char*> texts)
{
    for (const char* text : texts)
        logPlain(text);
}

// Shared by the "list", "enable" and "info" help topics.
void printOptionLines()
{
    lines({"Options:", "--verbose  - provide more detailed statistics of requested info.",
           "--raw      - prints out raw json response."});
}

// Removes the plain files of the data subfolder name, in the folder judged and held since start-up, whose
// names end with suffix (all for an empty one), printing one line per file; false when any removal failed.
bool removeFiles(const AString& name, const AString& suffix = "")
{
    // Only a failed removal clears ok, so a folder with no matching files counts as cleaned.
    bool ok = true;
    // The filter ignores the size, and endsWith("") holds for every name, so an empty suffix
    // removes every plain file of the folder. The result callback gets error 0 for a removed file.
    removePlainFiles(
        DataDir::folderOf(name),
        [&suffix](const AString& file, int64_t) { return file.endsWith(suffix); },
        [&ok](const AString& path, int error) {
            // The names are the folder's: any user who may write there chose them.
            if (error == 0) {
                printPlus("Removed " + printableText(path));
            } else {
                printMinus(fmt::format("Failed to remove {} ({})", printableText(path), error));
                // The other files are still removed; only the result turns false.
                ok = false;
            }
        });
    return ok;
}

// "-clean" with "all", "cache", "log(s)" or "backup(s)"; everything when it is the last argument.
bool cleanDataFolder()
{
    // Only reached when "-clean" is present, so position is its index.
    const int position = CommandLine::indexOf("-clean");
    logTimestamps = false;
    logPlain("Cleaning up temporary files...");
    // No category word follows "-clean" when it is last. For example, with four arguments and
    // "-clean" at index 3, 3 + 1 == 4, so everything is cleaned.
    const bool all = position + 1 == int(CommandLine::arguments().size()) || CommandLine::has("all");
    const bool cache = all || CommandLine::has("cache");
    const bool logs = all || CommandLine::hasAny({"log", "logs"});
    const bool backups = all || CommandLine::hasAny({"backup", "backups"});
    // Naming no category is a failure (exit code 1), though the closing line is still printed.
    bool ok = cache || logs || backups;
    if (!ok)
        logWarning("Nothing to clean: name all, cache, log(s) or backup(s)");
    if (cache) {
        // removeFiles stands first so it always runs; "ok && removeFiles(...)" would skip the
        // later folders after one failure.
        ok = removeFiles("cache") && ok;
        // Only the ".cache" files of the firmware folder go; the images stay.
        ok = removeFiles("firmware", ".cache") && ok;
    }
    if (logs)
        ok = removeFiles("log") && ok;
    if (backups)
        ok = removeFiles("backup") && ok;
    printPlus("Cleaning up finished");
    return ok;
}

// "enable"/"disable" with "pool" and at least one coin symbol.
bool enableDisable()
{
    // Reached only after dispatchRpc's checkRpcPossible succeeded, so even this help needs a
    // reachable miner.
    if (CommandLine::has("help")) {
        CliCommands::printHelp("enable");
        return true;
    }
    // Only called when "enable" or "disable" is present, so with both refused, enable being false
    // means "disable".
    if (CommandLine::has("enable") && CommandLine::has("disable")) {
        logPlain("Invalid command and/or parameter");
        logPlain("enable and disable commands can not be used together");
        CliCommands::printHelp("");
        return false;
    }
    const bool enable = CommandLine::has("enable");
    const std::vector<AString> args = CommandLine::arguments();
    // The chosen word is present, so indexOf finds it and the cast keeps a valid index.
    const size_t position = size_t(CommandLine::indexOf(enable ? "enable" : "disable"));
    // "enable" as the last argument names no object.
    if (position + 1 >= args.size()) {
        logPlain("Invalid command and/or parameter");
        CliCommands::printHelp("");
        return false;
    }
    // Lowercased, so "POOL" matches and the command built from it is "enablepool" or
    // "disablepool".
    const AString object = args[position + 1].toLower();
    if (object == "pool") {
        std::vector<vtjs::value> coins;
        // Options ("--raw", "-v") may stand anywhere; no coin symbol begins with "-".
        for (size_t i = position + 2; i < args.size(); ++i)
            if (!args[i].startsWith("-"))
                coins.emplace_back(args[i].toLower());
        // Without a coin the miner would change nothing and report that as done.
        if (coins.empty()) {
            logPlain("Invalid command and/or parameter");
            CliCommands::printHelp("enable");
            return false;
        }
        // Example: "enable pool BTC --raw ETH" sends params ["btc","eth"].
        return CliCommands::rpcEnableDisable(enable, object, vtjs::value(coins));
    }
    // Named in the help, but no request is sent for these; the command fails with exit code 1.
    if (object == "device" || object == "firmware")
        logWarning("App::handleCommandLineRequest - not implemented");
    else
        logWarning("Invalid argument: {}", object);
    return false;
}

bool listCommand()
{
    if (CommandLine::has("help")) {
        CliCommands::printHelp("list");
        return true;
    }
    // The first word found wins, so "list firmware pool" lists firmware.
    if (CommandLine::has("firmware"))
        return CliCommands::rpcListFirmware();
    if (CommandLine::hasAny({"pool", "pools"}))
        return CliCommands::rpcListPools();
    if (CommandLine::hasAny({"device", "devices"}))
        return CliCommands::rpcListDevices();
    // "list" with no known object, for one.
    logWarning("App::handleCommandLineRequest - Unknown list requested");
    return false;
}

// Sends the client command the arguments name to the running miner; false when it failed.
bool dispatchRpc()
{
    // Every client command's output is printed without timestamps.
    logTimestamps = false;
    // checkRpcPossible prints its own reason when no request can be sent.
    if (!CliCommands::checkRpcPossible())
        return false;
    // Checked in this order, and the first match wins, so "status stop" only queries the status.
    if (CommandLine::has("status"))
        return CliCommands::rpcStatus();
    if (CommandLine::has("purgecache"))
        return CliCommands::rpcPurgeCache();
    if (CommandLine::has("stop"))
        return CliCommands::rpcStop();
    if (CommandLine::has("restart"))
        return CliCommands::rpcRestart();
    // "info" without "system" ends at the warning below, unless another word matches first.
    if (CommandLine::has("info") && CommandLine::has("system"))
        return CliCommands::rpcInfoSystem();
    if (CommandLine::has("list"))
        return listCommand();
    if (CommandLine::hasAny({"enable", "disable"}))
        return enableDisable();
    logWarning("App::handleCommandLineRequest - not implemented");
    return false;
}

// Case-insensitive and in both forms, "-conf PATH" and "-conf=PATH"; used only to decide whether
// unknown arguments get a warning.
bool startOption(const AString& arg)
{
    const AString lower = arg.toLower();
    return lower == "-conf" || lower == "-datadir" || lower.startsWith("-conf=") ||
           lower.startsWith("-datadir=");
}

} // namespace

AString CliCommands::optionValue(const AString& name)
{
    // A path may hold "=": the value is all of the argument after the first one.
    const AString value = CommandLine::valueToEnd(name, '=');
    if (!value.empty())
        return value;
    // The space form: the option, then its value as the next argument.
    const std::vector<AString> args = CommandLine::arguments();
    // at < 1 rules out an absent option (indexOf below 0) and index 0. A next argument starting
    // with "-" is taken as another option. For example, "-datadir /data" gives "/data", and
    // "-datadir -v" gives "".
    const int at = CommandLine::indexOf(name);
    if (at < 1 || size_t(at) + 1 >= args.size() || args[size_t(at) + 1].startsWith("-"))
        return {};
    return args[size_t(at) + 1];
}

// Tests the same words as the branches of handleCommandLineRequest that return true; the two lists
// must stay in step.
bool CliCommands::isCommandLineRequest()
{
    return CommandLine::hasAny({"-h", "--help", "-ls", "-resetall", "-program", "-clean"}) ||
           CommandLine::hasAny(rpcWords);
}

bool CliCommands::handleCommandLineRequest(int& exitCode)
{
    // Set before any branch, so a false return (go on to mine) also leaves exitCode 0.
    bool ok = true;
    exitCode = 0;
    // The branch order sets the precedence: "-ls -h" only prints the help, and "-program" is
    // handled here although rpcWords also holds it.
    if (CommandLine::hasAny({"-h", "--help"})) {
        printHelp("");
    } else if (CommandLine::hasAny({"-ls", "-resetall"})) {
        // Together they are refused; either one alone goes to listLocalDevices.
        if (CommandLine::has("-ls") && CommandLine::has("-resetall")) {
            logTimestamps = false;
            logPlain("\tInvalid Param: Program optiosn -ls and -resetall can not be used together");
            ok = false;
        } else {
            ok = listLocalDevices();
        }
    } else if (CommandLine::has("-program")) {
        // "-program help" prints its topic and programs nothing.
        if (CommandLine::has("help")) {
            printHelp("program");
        } else {
            logTimestamps = false;
            ok = programDevices();
        }
    } else if (CommandLine::has("-clean")) {
        ok = cleanDataFolder();
    } else if (CommandLine::hasAny(rpcWords)) {
        ok = dispatchRpc();
    } else {
        const std::vector<AString> args = CommandLine::arguments();
        // With at most one argument the process mines without checking or printing anything.
        if (args.size() <= 1)
            return false;
        logTimestamps = false;
        // A bare "help" prints the general help, yet the process still goes on to mine.
        if (CommandLine::has("help")) {
            printHelp("");
            return false;
        }
        // One "-conf"/"-datadir" option or "--nodownload" anywhere marks the whole list as known,
        // so "-conf=x bogus" gets no warning. An unknown argument only warns; mining still starts.
        bool known = CommandLine::has("--nodownload");
        for (const AString& arg : args)
            known = known || startOption(arg);
        if (!known) {
            logWarning("Invalid cli argument(s) supplied.");
            logPlain("");
        }
        // Restored for the miner's log after the lines above were printed without them.
        logTimestamps = true;
        return false;
    }
    // A successful command still exits with 1 when any of its output failed to reach standard
    // output.
    exitCode = ok && commandOutputWritten() ? 0 : 1;
    return true;
}

bool CliCommands::checkRpcPossible()
{
    // A channel holder that gets no command ends the check before any request is sent.
    if (reportUntrustedChannelHolder())
        return false;
    if (instanceServes())
        return true;
    // Another instance was seen but does not serve the channel, so no client command can reach it.
    if (otherInstanceSeen) {
        logPlain("Found old versions of Veltra CLI. Cant' communicate with it.\n");
    } else {
        logTimestamps = false;
        logWarning("Veltra CLI is not started. Please start the CLI and try again\n");
    }
    return false;
}

void CliCommands::printHelp(const AString& topic)
{
    // Timestamps stay off after the help, including for any lines the caller prints next.
    logTimestamps = false;
    logPlain("More detailed info and examples are availabe at:");
    logPlain(fmt::format("https://docs.{}/software/cli", makerDomain));
    logPlain(fmt::format("https://docs.{}/software/integration", makerDomain));
    logPlain("");
    // An unknown topic, or "reset" beyond its one line, prints little more than the documentation
    // links above.
    if (topic.empty()) {
        lines({
            "================ Local Commands ================",
            "[-h] --help     Print this help.",
            "[-v] --verbose  Forcing verbose output, providing extended info where available.",
            "--raw           Prints out full RPC response in raw format.",
            "--nodownload    Prevents miner from automatically downloading any updates.",
            "-conf=PATH      Overrides default configration file.",
            "-datadir=PATH   Overrides default data folder.",
            "-checkconf[=PATH]  Checks the configuration file the miner would read (or PATH) and exits:",
            "                0 it would start on it, 2 it names no account, 1 any other problem.",
            "-checkconf --explain  Prints the configuration's keys: type, what each takes, default.",
            "",
            "-checkupdates   Check for updates",
            "-update         Install software updates",
            "",
            "-ls        List connected devices",
            "-resetall  Resets (power cycle) all connected VT01 devices.",
            "-program   Program specified device(s) with algo. Use '-program help' for more info.",
            "",
            "================ RPC Commands ================",
            "status     Prints status of the running software miner",
            "stop       Stop miner software",
            "restart    Restart miern software",
            "",
            "info [help] [system|device|firmware|pool",
            "list  [help] [device|firmware|pool] [params]",
            "reset [help] [device|firmware|pool] [params]",
            "disable [help] [device|firmware|pool] [params]",
            "enable [help] [device|firmware|pool] [params]",
            "update [help] [firmware|software|all]",
            "",
        });
    } else if (topic == "program") {
        lines({
            "Program specified device(s) with specified algorithm. This command doesn't check if mining "
            "software is running, thus might cause instant device reconfiguration or reset by the active "
            "miner. Command format:",
            "veltra-cli -program [algo|fwid] [device1] [device2]...",
            "   algo - textual algo representation. Ex: keccak",
            "   fwid - firmware ID can be received with 'list firmware' cmd. Ex: 080001005CBF20F0",
            "   deviceXX - device serial to program. all can be used as a shortcut",
            "",
            "--verbose  - not applicable. ignored",
            "--raw      - not applicable. ignored",
            "",
            "----- Examples:",
            "Program device 31817a1a15cc121c with keccak algo:",
            "veltra-cli -program keccak 31817a1a15cc121c",
            "",
            "Program device '31817a1a15cc121c' and '07e1218a59b898fd' with custom firmware 080001005CBF20F0:",
            "veltra-cli -program 080001005CBF20F0 31817a1a15cc121c 07e1218a59b898fd",
            "",
            "Program all connected devices with blakecoin algo:",
            "veltra-cli -program blakecoin all",
            "",
        });
    } else if (topic == "list") {
        lines({
            "Request list of pools, firmware images or device from running miner. Command format:",
            "veltra-cli [options] list [device|firmware|pool]",
            "   device   - prints device list similar to -ls cmd",
            "   firmware - prints list of known firmware images",
            "   pool     - prints list of known stratum pools",
            "",
        });
        printOptionLines();
    } else if (topic == "enable") {
        lines({
            "Enable or disable pools, devices or firmware images to be used by the running miner. Command "
            "format:",
            "veltra-cli [options] [enable|disable] [device|firmware|pool] id1 id2 idX",
            "   device   - enables/disables device. idX is device serial number",
            "   firmware - removes firmware image on disable. Does nothin on enable",
            "   pool     - enables/disables pool. idX is coin name",
            "",
        });
        printOptionLines();
    } else if (topic == "reset") {
        logPlain("not yet implemented");
    } else if (topic == "info") {
        lines({
            "Provides more info about the running miner. Command format:",
            "veltra-cli [options] info [system|device|firmware|pool] id1 id2 idX",
            "   TODO: description",
            "",
        });
        printOptionLines();
    }
}
