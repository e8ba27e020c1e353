// The local board commands "-ls", "-resetall" and "-program": this process drives the boards itself.
#include <fmt/format.h>

#include <algorithm>
#include <cctype>
#include <cstring>
#include <memory>
#include <vector>

#include "cli/clicommands.h"
#include "cli/cliclient.h"
#include "devices/devicemanager.h"
#include "devices/firmware.h"
#include "devices/programmer.h"
#include "devices/usbdevice.h"
#include "devices/vt01device.h"
#include "utils/algotable.h"
#include "utils/datadir.h"
#include "utils/format.h"
#include "vlib/commandline.h"
#include "vlib/logging.h"
#include "vlib/stopwatch.h"

namespace {

constexpr int settleMs = 250;

void rule()
{
    printOutput(AString(60, '='));
}

// Starts libusb, lets the boards already plugged in arrive and lists them without a miner core; a
// board whose serial read fails is read again for as long as the miner would.
void findBoards()
{
    DeviceManager::initUSB();
    msleep(settleMs);
    DeviceManager::updateUntilSerialsRead();
}

void releaseBoards()
{
    DeviceManager::deregisterHotplug();
    DeviceManager::clear();
    DeviceManager::exitUSB();
}

void printBoard(const char* bus, int number, IDevice& board)
{
    printOutput(fmt::format("{}:{:02}. {}-{}: {}  Fw: {}", bus, number, printableText(board.manufacturer()),
                            printableText(board.product()), printableText(board.serial()),
                            printableText(board.biosVersion())));
    if (!CommandLine::has("-v") && !CommandLine::has("--verbose"))
        return;
    board.poll();
    const char* algo = board.algoName(0);
    AString line =
        fmt::format("     Algo: {} {}", algo ? printableText(algo) : AString("Waiting for algo..."),
                    printableText(board.firmwareVersion()));
    if (algo)
        line += " Expected hashrate: " + formatHashrate(board.nominalHashrate(0));
    printOutput(line);
}

// Sends the two reset requests; false, with a line saying so, when the board refused either.
bool resetBoard(USBDevice& board)
{
    const AString serial = printableText(board.serial());
    printOutput(serial + " reset");
    const int first = board.controlTransfer(0x77, 0x14, 0, 0, nullptr, 0);
    const int second = board.controlTransfer(0x77, 0x23, 0x13, 0x11, nullptr, 0);
    if (first >= 0 && second >= 0)
        return true;
    printOutput(fmt::format("{} reset failed ({}, {})", serial, first, second));
    return false;
}

// The boards on the bus the command could not take, each as a line that names its port and says why it
// was not listed, reset or programmed (verb): a serial that stayed unreadable, and (with twins) the
// serial of a board already taken.
std::vector<AString> leftOutBoards(const char* verb, bool twins)
{
    std::vector<AString> lines;
    for (const AString& port : DeviceManager::unreadableBoards())
        lines.push_back(
            fmt::format("The board at USB:{} was not {}: its serial could not be read", port, verb));
    if (!twins)
        return lines;
    for (const DeviceManager::RefusedBoard& twin : DeviceManager::refusedBoards()) {
        const auto holder = DeviceManager::find(twin.serial);
        lines.push_back(fmt::format(
            "The board at USB:{} was not {}: its serial {} is the serial of the board "
            "at USB:{} too",
            twin.port, verb, printableText(twin.serial), holder ? holder->portPath() : AString("?")));
    }
    return lines;
}

// The named serials that two boards or more on the bus carry, each named on a warning line with the
// ports of its boards: the command cannot tell which board is meant, so it programs none of them.
std::vector<AString> ambiguousSerials(const std::vector<AString>& named)
{
    std::vector<AString> ambiguous;
    const auto twins = DeviceManager::refusedBoards();
    for (const AString& serial : named) {
        std::vector<AString> ports;
        AString shown;
        for (const auto& board : DeviceManager::devices())
            if (AString(board->serial()).toLower() == serial) {
                ports.push_back("USB:" + board->portPath());
                shown = board->serial();
            }
        for (const auto& twin : twins)
            if (twin.serial.toLower() == serial)
                ports.push_back("USB:" + twin.port);
        if (ports.size() < 2)
            continue;
        AString where = ports.front();
        for (size_t i = 1; i < ports.size(); ++i)
            where += (i + 1 < ports.size() ? ", " : " and ") + ports[i];
        logWarning("The serial {} names {} boards, at {}: none of them was programmed", printableText(shown),
                   ports.size(), where);
        ambiguous.push_back(serial);
    }
    return ambiguous;
}

// The serials the command line names after the image name: every word that is neither "all", an
// option, nor the value of an option given in its space form.
std::vector<AString> namedSerials(const std::vector<AString>& args, size_t first)
{
    const AString conf = CliCommands::optionValue("-conf"), data = CliCommands::optionValue("-datadir");
    std::vector<AString> serials;
    for (size_t i = first; i < args.size(); ++i) {
        const AString word = args[i].toLower();
        if (word != "all" && !word.startsWith("-") && word != conf && word != data)
            serials.push_back(word);
    }
    return serials;
}

// Why the board does not hold the image file after the command, or empty when it does: it was not
// reached (loaded false: the image could not be used), reads back no configuration, or another
// algorithm id than the image's.
AString notProgrammed(const IDevice& board, const AString& file, bool loaded)
{
    if (!loaded)
        return "was not programmed";
    if (Firmware::isHeldBy(board, file))
        return "";
    if (board.algoCount() == 0)
        return "was not configured";
    return fmt::format("was not configured to {}: it reads back {}", Firmware::algoOfImage(file),
                       printableText(slotAlgoText(board)));
}

// Names on a line of its own each board the command was to program and did not: a named serial no
// selected board carries, a board whose serial stayed unreadable (when every board was meant or a
// named one is missing), a second board with a taken serial (when every board was meant), a selected board
// that does not read back the image file (each was marked unconfigured when its programming began), every
// selected board when the image could not be loaded. True when there was none.
bool reportUnprogrammed(const std::vector<AString>& named, bool all,
                        const std::vector<std::shared_ptr<IDevice>>& selected, const AString& file,
                        bool loaded)
{
    bool ok = true;
    for (const AString& serial : named) {
        if (std::any_of(selected.begin(), selected.end(),
                        [&](const auto& b) { return AString(b->serial()).toLower() == serial; }))
            continue;
        logWarning("{} was not found", printableText(serial));
        ok = false;
    }
    if (all || !ok)
        for (const AString& line : leftOutBoards("programmed", all)) {
            logWarning("{}", line);
            ok = false;
        }
    for (const auto& board : selected) {
        const AString reason = notProgrammed(*board, file, loaded);
        if (reason.empty())
            continue;
        logWarning("{} {}", printableText(board->serial()), reason);
        ok = false;
    }
    return ok;
}

bool isAlgorithmName(const AString& name)
{
    return std::any_of(std::begin(AlgoTable), std::end(AlgoTable),
                       [&](const AlgoRow& row) { return row.id && name == row.name; });
}

// An algorithm name of the table, or an image id of 16 hex digits: nothing else may name a file.
bool acceptableImageName(const AString& name)
{
    if (isAlgorithmName(name))
        return true;
    if (name.size() != 16)
        return false;
    for (char c : name)
        if (!std::isxdigit(static_cast<unsigned char>(c)))
            return false;
    return true;
}

// The name has no image in the firmware folder: an algorithm lacks its image (the command downloads
// none), anything else is no name the command knows.
void refuseImageName(const AString& name)
{
    if (isAlgorithmName(name)) {
        logWarning("No {} image in the firmware folder {}: start the miner with image downloads on to "
                   "fetch one, or copy the image there",
                   name, DataDir::firmwarePath());
        return;
    }
    logWarning("Invalid algo or firmware image ID: {}", printableText(name, 64));
    CliCommands::printHelp("");
}

} // namespace

bool CliCommands::listLocalDevices()
{
    const bool listing = CommandLine::has("-ls");
    muteLog("", true);
    printOutput(listing ? "List of connected devices:" : "Resetting connected devices:");
    rule();
    findBoards();
    if (DeviceManager::count(DeviceManager::ANY, DeviceManager::ANY) == 0)
        printOutput("\tNo connected devices found");
    bool ok = true;
    int number = 0;
    for (const auto& board : DeviceManager::devices()) {
        ++number;
        const char* bus = board->busType() == 0 ? "USB" : "UNK";
        board->poll();
        if (listing)
            printBoard(bus, number, *board);
        else if (board->busType() == 0)
            ok = resetBoard(*board) && ok;
    }
    // A board on the bus left out is named, and the command fails.
    for (const AString& line : leftOutBoards(listing ? "listed" : "reset", true)) {
        printOutput("\t" + line);
        ok = false;
    }
    rule();
    printOutput("");
    releaseBoards();
    muteLog("", false);
    return ok;
}

bool CliCommands::programDevices()
{
    const std::vector<AString> args = CommandLine::arguments();
    const size_t position = size_t(CommandLine::indexOf("-program"));
    if (position + 1 >= args.size()) {
        logPlain("Invalid argument(s) supplied");
        printHelp("");
        return false;
    }
    AString name = args[position + 1].toLower();
    if (name == "keccakc")
        name = "keccak";
    if (!acceptableImageName(name)) {
        refuseImageName(name);
        return false;
    }
    Firmware::scan();
    const bool isAlgorithm = Firmware::hasImageFor(name);
    // Image files are named by their id in upper case, the name the programmer loads below.
    if (!isAlgorithm && !Firmware::imageExists(name.toUpper())) {
        refuseImageName(name);
        return false;
    }
    muteLog("info", true);
    findBoards();
    if (DeviceManager::count(DeviceManager::ANY, DeviceManager::ANY) == 0)
        printOutput("\tNo connected devices found");

    const bool all = position + 2 < args.size() && args[position + 2].toLower() == "all";
    std::vector<AString> named = all ? std::vector<AString>() : namedSerials(args, position + 2);
    // A serial that names two boards is no choice of one: neither is programmed, and the command fails.
    const std::vector<AString> ambiguous = ambiguousSerials(named);
    const auto isAmbiguous = [&](const AString& serial) {
        return std::find(ambiguous.begin(), ambiguous.end(), serial.toLower()) != ambiguous.end();
    };
    named.erase(std::remove_if(named.begin(), named.end(), isAmbiguous), named.end());
    // An image id was checked to be 16 hex digits, so it names a file of the firmware folder.
    const AString file = isAlgorithm ? Firmware::getFirmware(name, 0) : name.toUpper() + ".img";
    auto batch = std::make_shared<Programmer::Batch>();
    std::vector<std::shared_ptr<IDevice>> selected; // the programmer empties the batch
    for (const auto& board : DeviceManager::devices()) {
        if (board->busType() != 0)
            continue;
        if (!all && (!CommandLine::has(AString(board->serial()).toLower()) || isAmbiguous(board->serial())))
            continue;
        Programmer::verifyImage(file.c_str());
        batch->push_back(Programmer::Data{board, name, isAlgorithm});
        selected.push_back(board);
    }
    bool ok = !batch->empty();
    bool loaded = true;
    if (ok)
        loaded = Programmer::configure(batch);
    else if (ambiguous.empty())
        logWarning("Can't find device(s) to program");
    ok = ok && ambiguous.empty();
    if (!loaded)
        logWarning("The image {} is damaged or unreadable: no board was programmed", file);
    // Every board meant is accounted for, whatever the outcome of the batch.
    ok = reportUnprogrammed(named, all, selected, file, loaded) && ok;
    // No board may outlive the USB library's end: the requests of a batch put back for want of its
    // image go with the programmer's queue.
    Programmer::stop();
    Programmer::clearCache();
    selected.clear();
    releaseBoards();
    return ok;
}
