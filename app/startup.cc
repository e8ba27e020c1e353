#include "app/startup.h"

#include <curl/curl.h>

#include <algorithm>
#include <clocale>
#include <ctime>

#include "api/apisupervisor.h"
#include "app/app.h"
#include "cli/clicache.h"
#include "maker/cloudmanager.h"
#include "datafolder/datafiles.h"
#include "app/eventqueue.h"
#include "datafolder/folderowner.h"
#include "watching/history.h"
#include "watching/rigfigures.h"
#include "api/httpapi.h"
#include "app/logsetup.h"
#include "app/mainloop.h"
#include "app/servicenotice.h"
#include "app/signals.h"
#include "maker/updatemanager.h"
#include "config/conf.h"
#include "config/confcheck.h"
#include "config/settings.h"
#include "config/maker.h"
#include "devices/devicemanager.h"
#include "devices/firmware.h"
#include "devices/programmer.h"
#include "mining/miningmanager.h"
#include "pools/stratummanager.h"
#include "utils/datadir.h"
#include "utils/format.h"
#include "version.h"
#include "vlib/afile.h"
#include "vlib/commandline.h"
#include "vlib/console.h"
#include "vlib/diag.h"
#include "vlib/eventloop.h"
#include "vlib/logging.h"
#include "vlib/stopwatch.h"
#include "vlib/watchdogfile.h"
#include "vlib/web.h"

namespace {

// How long the shutdown waits for the pool manager's thread to see the quit request.
constexpr int poolStopWaitMs = 10000;

// The HTTP API server as the supervisor drives it.
class HttpApiControl : public ApiControl
{
public:
    bool isRunning() override { return api::isRunning(); }
    int port() override { return api::port; }
    AString bindAddress() override { return api::bindAddress; }
    void stop() override { api::stop(); }
    void startFromConfig() override { api::startFromConfig(); }
};

// The managers behind one pass of the main loop.
class ProgramDuties : public MainLoopDuties
{
public:
    explicit ProgramDuties(ServiceNotice& serviceNotice) : notice(serviceNotice) {}

    void devicesPass() override
    {
        DeviceManager::loopOnce();
        rigHistory().sample(int64_t(std::time(nullptr)), readRig);
        EventQueue::poll(monotonicSec());
        sendHeldConsoleText(); // a console that takes output again gets what it missed, logged or not
        // The keep-alive comes from this loop alone, so a loop that hangs is restarted by the watchdog.
        notice.tick([] { return serviceStatus(readRig(), unixOfMonotonic(monotonicSec())); }, monotonicMs());
    }
    void checkConfigFile() override { WatchdogFile::check(); }
    void superviseApi(unsigned tick) override
    {
        const Conf* conf = Conf::instance();
        const ApiSettings settings{conf->getBool("api"), conf->getInt("apiport"),
                                   conf->getString("apibind")};
        supervisor.tick(tick, settings, control);
    }
    int readKey() override { return App::readKey(); }
    void dumpDiagnostics() override { Diag::dump(""); }
    void printProfitability() override { StratumManager::printProfitabilityEstimate(); }
    void printDevices() override
    {
        LogTimestampsOff stampsOff; // the table's lines only: other threads keep their stamps
        logDebug("{}", AString(62, '='));
        MininngManager::instance()->printDevices();
        logDebug("{}", AString(62, '-'));
    }
    void printResources() override { App::printResources(); }
    void rescanImages() override { Firmware::scan(); }
    int64_t nowMs() override { return monotonicMs(); }
    void pause() override { msleep(20); }

private:
    ServiceNotice& notice;
    ApiSupervisor supervisor;
    HttpApiControl control;
};

// Whether log files are written in the log folder: not when another user may change the way to it.
bool logFolderFollowed = true;

// The subfolders the program reads, writes or removes in, each judged as the data folder is.
constexpr const char* usedSubfolders[] = {"cache", "firmware", "backup", "log"};

// Root's process judges each file it opens in the data folder: one another user may change is not used.
void judgeFilesForRoot()
{
    if (worksForRoot())
        DataDir::setFileJudge(
            [](int fd, const AString& path) { return holdersText(fileHolders(fd, path, geteuid())); });
}

// Judges the used subfolders once and hands each folder the judge reached to DataDir, which holds it for the
// run, so that every file of theirs is opened, written, renamed and removed relative to it: false, after an
// error line, when another user, a group or everyone may change the way to root's cache, image or backup
// folder; the log folder is then only left alone, said once (in any process: another user's link there
// too), and another user's process leaves alone a subfolder that is another user's link, said once.
// Root's process judges each file it opens there too.
bool subfoldersUsable()
{
    for (const char* name : usedSubfolders) {
        JudgedWay way = judgedSubfolder(DataDir::folder(), DataDir::path(), name);
        DataDir::useSubfolder(name, way.holders.empty() ? way.folder.release() : -1);
        if (way.holders.empty())
            continue;
        const AString folder = printableText(DataDir::path() + name + "/");
        const AString mend = mendText(way.holders, "Give it, and the way to it, to the data folder's owner "
                                                   "(chown), or remove it so that it is made again");
        if (AString(name) == "log") {
            // Root's process says what mends it; another user's leaves a link of a third user's alone.
            logWarning(
                "Log folder {} may be changed by {}: no log file is written, pruned or cleaned there{}",
                folder, holdersText(way.holders), worksForRoot() ? ". " + mend : AString());
            logFolderFollowed = false;
            continue;
        }
        if (!worksForRoot()) {
            logWarning("Data folder's {} may be changed by {}: this process does not use it", folder,
                       holdersText(way.holders));
            continue;
        }
        logError("Data folder's {} may be changed by {}: this process does not use it. {}. Exiting.", folder,
                 holdersText(way.holders), mend);
        return false;
    }
    judgeFilesForRoot();
    return true;
}

// The file the start reads first: the "-conf" option's when it exists, else the one beside the program.
AString firstConfPath(const AString& confOption)
{
    if (confOption.empty() || !AFile::exists(confOption))
        return CommandLine::applicationDir() + "/veltra.conf";
    return confOption;
}

// Data folder, logging and configuration: steps every process takes; false ends it with code 1.
bool prepare(AString& confPath)
{
    const AString confOption = App::optionValue("-conf");
    const AString dataOption = App::optionValue("-datadir");
    confPath = firstConfPath(confOption);
    // Root where another user may change the path: settled before the folder is made or touched.
    if (!openDataFolder(dataOption))
        return false;
    DataDir::createAll();
    setupLogging();
    if (!subfoldersUsable())
        return false;
    // Oversized logs go before any log file is opened, so none is removed while written to.
    pruneLogs(DataDir::folderOf("log"), logFileLimit);
    if (logFolderFollowed)
        setLogFile(DataDir::folderOf("log"), "update.log", "update");
    // The fallbacks stay, but a path the user named and that was not used is said.
    if (!confOption.empty() && confPath != confOption)
        logWarning("Config file {} not found: not used", confOption);
    if (!dataOption.empty() && DataDir::path() != (dataOption.endsWith("/") ? dataOption : AString(dataOption + "/")))
        logWarning("Data folder {} is not a writable folder: not used, {} instead", dataOption, DataDir::path());
    return true;
}

// The file "-checkconf" checks: its value, else the one the miner's start would load: the first, then the
// data folder's (the folder the start would choose, nothing made), then the system's.
AString checkedConfPath()
{
    if (const AString named = App::optionValue("-checkconf"); !named.empty())
        return named;
    const AString first = firstConfPath(App::optionValue("-conf"));
    if (AFile::exists(first))
        return first;
    const AString chosen = DataDir::choice(App::optionValue("-datadir"));
    if (AFile::exists(chosen + "veltra.conf"))
        return chosen + "veltra.conf";
    return Conf::instance()->systemPath;
}

// Root's check of the data folder's own file reads it as root's commands do: the folder judged and, when
// another user holds it, taken on as that user's; the file then opened relative to the folder judged,
// never through a link, and judged itself. Nothing is made. False, after the judge's line, when root's
// command may not use the folder.
bool readDataFolderAsRootsCommand(const AString& file)
{
    const AString chosen = DataDir::choice(App::optionValue("-datadir"));
    if (geteuid() != 0 || file != chosen + "veltra.conf")
        return true;
    commandLineProcess = true;
    JudgedWay way = judgeWay(chosen, geteuid());
    if (!settleFolderUser(chosen, way.holders))
        return false;
    if (way.missing.empty() && way.folder.fd >= 0)
        DataDir::take(chosen, way.folder.release());
    judgeFilesForRoot();
    return true;
}

// The options whose value is a path.
constexpr const char* pathOptions[] = {"-checkconf", "-conf", "-datadir"};

// The path option given an empty value ("-conf=", or "-conf" then an empty argument), as typed; empty
// when none is. Such a value is no path: read as missing it would check or load another file.
AString emptyPathOption()
{
    const std::vector<AString> args = CommandLine::arguments();
    for (size_t i = 1; i < args.size(); ++i) {
        const AString arg = args[i].toLower();
        for (const char* option : pathOptions) {
            const AString name(option);
            const bool emptyAfterSign = arg == name + "=" || arg == "-" + name + "=";
            const bool emptyNext = arg == name && i + 1 < args.size() && args[i + 1].empty();
            if (emptyAfterSign || emptyNext)
                return args[i];
        }
    }
    return {};
}

// "-checkconf[=PATH]": the configuration check alone, without data folder, boards, network or channel.
// Its problems go to standard error, one line each; its exit code is the check's.
int checkConfiguration()
{
    logToStderr = true;
    logTimestamps = false;
    const AString file = checkedConfPath();
    if (!readDataFolderAsRootsCommand(file))
        return confCheckBroken;
    const ConfCheck check = checkConfFile(file);
    for (const AString& problem : check.problems)
        vlog(check.exitCode() == confCheckNoAccount ? "warning" : "error", "{}", problem);
    return check.exitCode();
}

// "-checkconf --explain": the table of settings the check walks, one key a line on standard output.
int explainSettings()
{
    logTimestamps = false;
    for (const std::string& line : settingsExplained())
        logPlain(line);
    return 0;
}

// Releases what an early return leaves behind.
void endEarly()
{
    api::stop();
    App::stopIpcServer();
    curl_global_cleanup();
}

// Stops the managers in their order; every thread is ended and joined before what it uses goes.
void shutdown()
{
    EventLoop::stop();
    api::stop();
    App::stopIpcServer();
    printPlus("Stopping Pool Manager...");
    StratumManager::stop();
    for (int waited = 0; StratumManager::isRunning() && waited < poolStopWaitMs; waited += 100)
        msleep(100);
    StratumManager::shutdown();
    UpdateManager::stop();
    CloudManager::stop();
    printPlus("Stopping Hardware Manager...");
    Programmer::stop();
    DeviceManager::deregisterHotplug();
    printPlus("Stopping Stats engine...");
    Firmware::shutdown();
    printPlus("Bye!");
}

// The miner's whole run, from the host report through the main loop to the shutdown; its exit code.
int mine()
{
    App::printSystemInfo();
    logInfo("[DIR ] Using {} as data folder", DataDir::path());
    logInfo("[CONF] Found config at: {}", Conf::instance()->path);
    App::setStatus("Starting up...");
    if (Conf::instance()->apiEnabled())
        api::startFromConfig();
    Conf::instance()->applyUserOverride();
    Firmware::downloadUpdates(false);
    const bool downloadsOff =
        CommandLine::has("--nodownload") || Conf::instance()->getBool("nodownload");
    if (downloadsOff && Firmware::count(FwStatus::Verified) == 0) {
        logError("No firmware images availabe. Enable image download or provide valid images at {}",
                 DataDir::firmwarePath());
        printPlus("Bye!");
        endEarly();
        return 0;
    }
    printPlus("Starting miner...");
    const AString user = Conf::instance()->user();
    if (user.empty() || user == donationUser)
        logWarning(
            "*** NOTE *** you're running your miner at our donation address. Please enter your username "
            "in veltra.conf to receive mined coins");
    muteLog("perf", !Conf::instance()->getBool("logperf"));
    muteLog("ipc", !Conf::instance()->getBool("logipc"));
    setLogLevelAlias("version", 8);

    Programmer::start();
    App::setStatus("Initializing Device Manager...");
    printPlus("Starting Device Manager...");
    MininngManager* miner = MininngManager::instance();
    DeviceManager::initUSB();
    App::setStatus("Initializing Pool manager...");
    printPlus("Starting Pool manager...");
    StratumManager::start();
    UpdateManager::firmware = UpdateManager::storeHooks();
    UpdateManager::endProcess = App::exitAtOnce;
    UpdateManager::start();
    EventLoop::add(miner);
    EventLoop::start();
    printPlus("Running...waiting for a job from the pool");
    App::setStatus("Ready");

    // The channel has answered commands since before the start-up; the loop that keeps the watchdog
    // begins next.
    ServiceNotice notice;
    if (notice.listening())
        notice.ready(serviceStatus(readRig(), unixOfMonotonic(monotonicSec())), monotonicMs());
    ProgramDuties duties(notice);
    MainLoop(duties).run();

    notice.stopping();
    shutdown();
    curl_global_cleanup();
    return App::restartRequested ? 29 : 0;
}

} // namespace

int runProcess(int argc, char** argv)
{
    installProcessHandlers();
    std::setlocale(LC_ALL, "en_US.UTF-8");
    App::setAppName("veltra-cli");
    CommandLine::init(argc, argv);
    if (const AString option = emptyPathOption(); !option.empty()) {
        logToStderr = true;
        logTimestamps = false;
        logError("The option {} names no file: its path is empty. Nothing was done.", printableText(option));
        return 1;
    }
    if (CommandLine::has("-checkconf") && CommandLine::has("--explain"))
        return explainSettings();
    if (CommandLine::has("-checkconf") || !CommandLine::valueToEnd("-checkconf", '=').empty())
        return checkConfiguration();
    // The data folder's rule tells a command from the miner.
    commandLineProcess = App::isCommandLineRequest();
    // A client command's "--raw" reply is meant for a pipe: standard output carries it alone.
    logToStderr = CommandLine::has("--raw") && App::isCommandLineRequest();
    App::printBanner();

    AString confPath;
    if (!prepare(confPath))
        return 1;
    // Before any thread exists: the HTTP client's global state is set up once, here.
    if (curl_global_init(CURL_GLOBAL_ALL) != CURLE_OK) {
        logError("FATAL: Failed to init CURL. Exiting...");
        return 1;
    }
    // Help needs no configuration: it is shown even where none exists yet.
    if (CommandLine::hasAny({"-h", "--help"})) {
        App::printHelp("");
        curl_global_cleanup();
        return 0;
    }
    App::loadEndpoints();
    web::userAgent = VELTRA_USER_AGENT;
    web::acceptEncoding = "gzip,deflate";
    // Root's command that took on the folder owner's ids: that owner's veltra.conf cannot stop it.
    Conf::instance()->systemFallback = worksForRoot() && geteuid() != 0;
    if (!Conf::instance()->load(confPath)) {
        logError("Failed to load config file. Please fix config errors and restart.");
        curl_global_cleanup();
        return 1;
    }
    if (logFolderFollowed && Conf::instance()->getBool("logtofile"))
        setLogFile(DataDir::folderOf("log"), "error.log", "error");
    CliCache::load();
    // The firmware store keeps its catalogue tag in the CLI cache, which saves it under its own lock.
    Firmware::setTagStore(CliCache::firmwareTag, [](const AString& tag) { CliCache::storeFirmwareTag(tag); });

    if (App::isCommandLineRequest()) {
        // A command never binds the IPC name: a miner starting meanwhile must find it free. The check
        // only notes another instance's record, which the command reports when no miner answers.
        if (!App::readInstanceRecord()) {
            endEarly();
            return 1;
        }
        int exitCode = 0;
        App::handleCommandLineRequest(exitCode);
        endEarly();
        return exitCode;
    }
    App::startIpcServer();
    const bool first = App::checkSingleInstance();
    int unused = 0;
    App::handleCommandLineRequest(unused); // help or a warning; the miner starts all the same
    if (!first) {
        App::reportAlreadyRunning();
        endEarly();
        return 1;
    }
    return mine();
}
