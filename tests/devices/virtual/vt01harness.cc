// vt01-harness: virtual VT01 boards on a mocked USB bus, and a program run against them.
//
//   vt01-harness [--boards N] [--rate H/S] [--control PATH] [--do CONTROL-LINE]... [--] [COMMAND [ARGS...]]
//
// Puts N boards (serials VT01H0000001...) behind hub ports 1-1.1, 1-1.2, ..., each stating the nominal
// hash rate H/S (default 20000; 0 for none) and really hashing at it, applies each --do line as the
// control socket would (a board set up before its program sees it), starts COMMAND as
// its child with the mocked-bus environment and exits with the child's status. Without a command it
// runs until interrupted. Tests (and people) drive the boards over a line-based control socket
// whose path the child finds in VT01_HARNESS; see tests/README.md for the commands. The messages of
// the libraries under the bus (GLib's, umockdev's) go to standard error through the program's console
// code: never waited for while the harness runs, and at its end consoleExitWaitMs at most, so a console
// nobody reads holds up neither the harness nor the end of its child's run.
#include <glib.h>
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <map>
#include <sstream>
#include <string>
#include <vector>

#include "tests/devices/virtual/mockbus.h"
#include "tests/devices/virtual/nonceengine.h"
#include "tests/devices/virtual/vt01board.h"
#include "vlib/console.h"

namespace {

volatile sig_atomic_t stopRequested = 0;

void onSignal(int)
{
    stopRequested = 1;
}

std::string serialFor(int n)
{
    char buf[16];
    std::snprintf(buf, sizeof buf, "VT01H%07d", n);
    return buf;
}

// "1-1.4" -> bus 1, ports {1, 4}; false when malformed.
bool parseLocation(const std::string& text, int& bus, std::vector<int>& ports)
{
    size_t dash = text.find('-');
    if (dash == std::string::npos || dash == 0)
        return false;
    bus = std::atoi(text.substr(0, dash).c_str());
    ports.clear();
    std::stringstream rest(text.substr(dash + 1));
    for (std::string part; std::getline(rest, part, '.');) {
        int port = std::atoi(part.c_str());
        if (port <= 0 || port > 15)
            return false;
        ports.push_back(port);
    }
    return bus > 0 && bus < 128 && !ports.empty() && ports.size() <= 6;
}

// Test images that begin with "ALGO" and an algorithm id byte configure slot 0 with that algorithm,
// as a real configuration image would; any other image loads nothing.
void loadAlgorithmImage(BoardState& state, const std::vector<uint8_t>& image)
{
    static const uint8_t marker[] = {'A', 'L', 'G', 'O'};
    if (image.size() > sizeof marker && std::equal(marker, marker + sizeof marker, image.begin()))
        state.algoIds = {image[sizeof marker], 0, 0, 0};
    state.programState = VT01_STATE_READY;
}

class Harness
{
public:
    explicit Harness(uint32_t rate) : _rate(rate) {}

    void add(const std::string& serial, int bus, std::vector<int> ports)
    {
        auto board = std::make_shared<VirtualBoard>(boardWithSerial(serial));
        board->update([&](BoardState& s) { s.nominalRate = _rate; });
        auto engine = std::make_shared<NonceEngine>();
        board->setEngine(engine);
        board->setImageLoader(loadAlgorithmImage);
        _bus.plug(board, bus, ports);
        _boards[serial] = board;
        _engines[serial] = engine;
    }
    // Runs one control command; the reply line starts with "ok" or "error".
    std::string command(const std::string& line);
    bool quitRequested() const { return _quit; }

private:
    std::string list() const;
    std::string set(VirtualBoard& board, const std::string& field, const std::string& value);
    std::string engine(NonceEngine& engine, const std::string& mode, const std::string& target);

    const uint32_t _rate; // the nominal rate of each board made
    MockBus _bus;
    std::map<std::string, std::shared_ptr<VirtualBoard>> _boards;
    std::map<std::string, std::shared_ptr<NonceEngine>> _engines;
    bool _quit = false;
};

std::string Harness::list() const
{
    std::string out = "ok";
    for (auto& [serial, board] : _boards) {
        auto [bus, address] = _bus.location(*board);
        out += " " + serial + ":" + std::to_string(bus) + ":" + std::to_string(address);
    }
    return out;
}

std::string Harness::set(VirtualBoard& board, const std::string& field, const std::string& value)
{
    unsigned long v = std::strtoul(value.c_str(), nullptr, 0);
    bool known = true;
    board.update([&](BoardState& s) {
        if (field == "temperature")
            s.temperatureWord = uint32_t(v);
        else if (field == "vccint")
            s.vccint = uint16_t(v);
        else if (field == "vccaux")
            s.vccaux = uint16_t(v);
        else if (field == "progress")
            s.progress = uint32_t(v);
        else if (field == "nonce")
            s.nonce = uint32_t(v);
        else if (field == "rate")
            s.nominalRate = uint32_t(v);
        else if (field == "state")
            s.programState = uint8_t(v);
        else if (field == "signature0")
            s.signature0 = uint32_t(v);
        else if (field == "version") {
            s.versionMajor = uint8_t(v >> 8);
            s.versionMinor = uint8_t(v);
        } else if (field == "algos") {
            std::stringstream ids(value);
            std::string id;
            for (int slot = 0; slot < 4; ++slot)
                s.algoIds[slot] =
                    std::getline(ids, id, ',') ? uint8_t(std::strtoul(id.c_str(), nullptr, 0)) : 0;
        } else
            known = false;
    });
    return known ? "ok" : "error unknown field " + field;
}

// engine SERIAL normal|wrong|never [TARGET]: how the board's hashing core behaves; TARGET (64 hex
// digits, most significant first) replaces the work's target from the next unit of work on.
std::string Harness::engine(NonceEngine& engine, const std::string& mode, const std::string& target)
{
    EngineSettings settings;
    if (mode == "wrong")
        settings.fault = EngineSettings::WrongNonces;
    else if (mode == "never")
        settings.fault = EngineSettings::NeverFinish;
    else if (mode != "normal")
        return "error unknown engine mode " + mode;
    if (!target.empty()) {
        std::array<uint8_t, 32> t{};
        if (target.size() != 64 || target.find_first_not_of("0123456789abcdefABCDEF") != std::string::npos)
            return "error target needs 64 hex digits";
        for (size_t i = 0; i < 32; ++i)
            t[i] = uint8_t(std::stoul(target.substr(2 * i, 2), nullptr, 16));
        settings.target = t;
    }
    engine.configure(settings);
    return "ok";
}

std::string Harness::command(const std::string& line)
{
    std::stringstream in(line);
    std::string verb, serial, a, b, c;
    in >> verb >> serial >> a >> b >> c;
    if (verb == "list")
        return list();
    if (verb == "settle")
        return _bus.settle(5000) ? "ok" : "error reboots still pending";
    if (verb == "quit") {
        _quit = true;
        return "ok";
    }
    if (verb == "plug") {
        int bus;
        std::vector<int> ports;
        if (serial.empty() || !parseLocation(a, bus, ports))
            return "error usage: plug SERIAL BUS-PORT[.PORT...]";
        auto known = _boards.find(serial);
        if (known != _boards.end()) {
            // An unplugged board comes back as itself (its state and counters kept).
            if (_bus.location(*known->second).second != 0)
                return "error " + serial + " exists";
            _bus.plug(known->second, bus, ports);
            return "ok";
        }
        add(serial, bus, ports);
        return "ok";
    }
    auto it = _boards.find(serial);
    if (it == _boards.end())
        return "error no board " + serial;
    VirtualBoard& board = *it->second;
    if (verb == "unplug") {
        _bus.unplug(board);
        return "ok";
    }
    if (verb == "fault") {
        // fault SERIAL REQUEST|bulk stall|timeout|short [LENGTH] [TIMES]
        int key = a == "bulk" ? FAULT_BULK : int(std::strtol(a.c_str(), nullptr, 0));
        FaultRule rule;
        rule.kind = b == "timeout" ? FaultRule::Timeout : b == "short" ? FaultRule::Short : FaultRule::Stall;
        if (b != "stall" && b != "timeout" && b != "short")
            return "error unknown fault " + b;
        std::string times;
        if (rule.kind == FaultRule::Short) {
            rule.length = std::strtoul(c.c_str(), nullptr, 0);
            in >> times;
        } else {
            times = c;
        }
        rule.times = times.empty() ? -1 : std::atoi(times.c_str());
        board.injectFault(key, rule);
        return "ok";
    }
    if (verb == "clear") {
        board.clearFaults();
        return "ok";
    }
    if (verb == "set")
        return set(board, a, b);
    if (verb == "engine")
        return engine(*_engines[serial], a, b);
    if (verb == "found") {
        std::string out = "ok";
        for (uint32_t nonce : _engines[serial]->found())
            out += " " + std::to_string(nonce);
        return out;
    }
    if (verb == "log") {
        BoardLog log = board.log();
        return "ok requests=" + std::to_string(log.requests.size()) +
               " work=" + std::to_string(log.work.size()) + " images=" + std::to_string(log.images.size()) +
               " reboots=" + std::to_string(log.reboots) + " resets=" + std::to_string(log.busResets) +
               " lastwork=" + std::to_string(log.lastWorkNs) +
               " hashes=" + std::to_string(_engines[serial]->hashesDone());
    }
    return "error unknown command " + verb;
}

int listenOn(const std::string& path)
{
    sockaddr_un addr{};
    addr.sun_family = AF_UNIX;
    if (path.size() >= sizeof addr.sun_path)
        return -1;
    std::strcpy(addr.sun_path, path.c_str());
    unlink(path.c_str());
    int fd = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0 || bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 || listen(fd, 4) != 0)
        return -1;
    return fd;
}

// Serves one control connection: a command per line, a reply line each, until the peer closes.
void serve(int fd, Harness& harness)
{
    std::string pending;
    char buf[512];
    pollfd p{fd, POLLIN, 0};
    // A connection that stays silent for 10 s is dropped so the harness never hangs on it.
    while (poll(&p, 1, 10000) > 0) {
        ssize_t n = read(fd, buf, sizeof buf);
        if (n <= 0)
            break;
        pending.append(buf, size_t(n));
        for (size_t eol; (eol = pending.find('\n')) != std::string::npos;) {
            std::string reply = harness.command(pending.substr(0, eol)) + "\n";
            pending.erase(0, eol + 1);
            if (write(fd, reply.data(), reply.size()) < 0)
                return;
        }
        if (pending.size() > 4096)
            break;
    }
}

// GLib's log writer: the harness shares its console with its child, and a test may leave that console
// unread (a full pipe); a blocking write there, a teardown warning of umockdev's say, would keep the
// harness from ever ending.
GLogWriterOutput writeWithoutWaiting(GLogLevelFlags level, const GLogField* fields, gsize count, gpointer)
{
    const char* domain = nullptr;
    for (gsize i = 0; i < count; ++i)
        if (std::strcmp(fields[i].key, "GLIB_DOMAIN") == 0 && fields[i].length < 0)
            domain = static_cast<const char*>(fields[i].value);
    if (g_log_writer_default_would_drop(level, domain)) // debug lines, as G_MESSAGES_DEBUG asks
        return G_LOG_WRITER_HANDLED;
    gchar* line = g_log_writer_format_fields(level, fields, count, FALSE);
    writeConsoleText(AString(line) + "\n");
    g_free(line);
    return G_LOG_WRITER_HANDLED;
}

} // namespace

int main(int argc, char** argv)
{
    // The harness owns the testbed, so it must itself run under the preload.
    MockBus::ensurePreloaded(argv);
    logToStderr = true;
    prepareConsole();
    g_log_set_writer_func(writeWithoutWaiting, nullptr, nullptr);
    int boards = 3;
    unsigned long rate = 20000;
    std::string control;
    std::vector<std::string> early; // control lines applied before the command starts
    int i = 1;
    for (; i < argc; ++i) {
        std::string arg = argv[i];
        if (arg == "--boards" && i + 1 < argc)
            boards = std::atoi(argv[++i]);
        else if (arg == "--rate" && i + 1 < argc)
            rate = std::strtoul(argv[++i], nullptr, 10);
        else if (arg == "--control" && i + 1 < argc)
            control = argv[++i];
        else if (arg == "--do" && i + 1 < argc)
            early.push_back(argv[++i]);
        else if (arg == "--") {
            ++i;
            break;
        } else if (arg.rfind("--", 0) == 0) {
            std::fprintf(
                stderr,
                "usage: vt01-harness [--boards N] [--rate H/S] [--control PATH] [--do CONTROL-LINE]... [--] "
                "[COMMAND [ARGS...]]\n");
            return 2;
        } else
            break;
    }
    if (boards < 0 || boards > 15) {
        std::fprintf(stderr, "vt01-harness: --boards takes 0 to 15\n");
        return 2;
    }
    if (rate > UINT32_MAX) {
        std::fprintf(stderr, "vt01-harness: --rate takes 0 to %u\n", UINT32_MAX);
        return 2;
    }
    if (control.empty()) {
        const char* tmp = std::getenv("TMPDIR");
        control =
            std::string(tmp && *tmp ? tmp : "/tmp") + "/vt01-harness-" + std::to_string(getpid()) + ".sock";
    }

    Harness harness{uint32_t(rate)};
    for (int n = 1; n <= boards; ++n)
        harness.add(serialFor(n), 1, {1, n});
    for (const std::string& line : early) {
        const std::string reply = harness.command(line);
        if (reply.rfind("ok", 0) != 0) {
            std::fprintf(stderr, "vt01-harness: --do %s: %s\n", line.c_str(), reply.c_str());
            return 2;
        }
    }
    int listener = listenOn(control);
    if (listener < 0) {
        std::perror(("vt01-harness: cannot listen on " + control).c_str());
        return 1;
    }
    setenv("VT01_HARNESS", control.c_str(), 1);
    signal(SIGINT, onSignal);
    signal(SIGTERM, onSignal);

    pid_t child = -1;
    if (i < argc) {
        child = fork();
        if (child == 0) {
            execvp(argv[i], argv + i);
            std::perror("vt01-harness: cannot start the command");
            _exit(127);
        }
    } else {
        std::printf("vt01-harness: %d boards; control socket %s\nexport UMOCKDEV_DIR=%s LD_PRELOAD=%s\n",
                    boards, control.c_str(), std::getenv("UMOCKDEV_DIR"), std::getenv("LD_PRELOAD"));
        std::fflush(stdout);
    }

    int status = 0;
    while (!stopRequested && !harness.quitRequested()) {
        if (child > 0 && waitpid(child, &status, WNOHANG) == child) {
            child = -1;
            break;
        }
        pollfd p{listener, POLLIN, 0};
        if (poll(&p, 1, 100) > 0) {
            int fd = accept4(listener, nullptr, nullptr, SOCK_CLOEXEC);
            if (fd >= 0) {
                serve(fd, harness);
                close(fd);
            }
        }
    }
    if (child > 0) {
        kill(child, SIGTERM);
        waitpid(child, &status, 0);
    }
    close(listener);
    unlink(control.c_str());
    if (WIFSIGNALED(status))
        return 128 + WTERMSIG(status);
    return WIFEXITED(status) ? WEXITSTATUS(status) : 0;
}
