#include "tests/devices/virtual/mockbus.h"

#include <dlfcn.h>
#include <glib/gstdio.h>
#include <linux/usbdevice_fs.h>
#include <poll.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <umockdev.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstddef>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <map>
#include <set>
#include <stdexcept>
#include <thread>

namespace {

// A hub on the way to a device: answers its descriptors and stalls everything else.
class HubPeer : public UsbPeer
{
public:
    explicit HubPeer(bool root) : _root(root) {}
    std::string speedText() const override { return "480"; }
    std::vector<uint8_t> descriptors() const override
    {
        std::vector<uint8_t> out = deviceDescriptor(9, _root ? 0x1D6B : 0x05E3, _root ? 0x0002 : 0x0608, 0);
        out.insert(out.end(),
                   {9, 2, 25, 0, 1, 1, 0, 0xE0, 0, 9, 4, 0, 0, 1, 9, 0, 0, 0, 7, 5, 0x81, 3, 1, 0, 12});
        return out;
    }
    PeerReply control(const SetupPacket& setup, uint8_t* data) override
    {
        PeerReply reply = PeerReply::stall();
        answerStandardRequest(*this, {}, setup, data, reply);
        return reply;
    }
    PeerReply bulkOut(uint8_t, const uint8_t*, size_t) override { return PeerReply::stall(); }

private:
    bool _root;
};

std::string sysName(int bus, const std::vector<int>& ports)
{
    if (ports.empty())
        return "usb" + std::to_string(bus);
    // Plain appends: GCC 12 at -O3 misreads "text" + std::string&& as an overlapping copy.
    std::string name = std::to_string(bus);
    name += '-';
    for (size_t i = 0; i < ports.size(); ++i) {
        if (i)
            name += '.';
        name += std::to_string(ports[i]);
    }
    return name;
}

// The path of the testbed's uevent listener ("ROOT/eventN") a datagram socket sends to; empty for
// any other send. umockdev connects first and then names the address without its length, so a send
// without one goes to the connected peer, whose address a failed send forgets: ask before sending.
std::string eventListener(int fd, const msghdr* msg)
{
    sockaddr_un to{};
    socklen_t length = sizeof to;
    if (msg && msg->msg_name && msg->msg_namelen > 0) {
        length = std::min<socklen_t>(msg->msg_namelen, sizeof to);
        std::memcpy(&to, msg->msg_name, length);
    } else if (getpeername(fd, reinterpret_cast<sockaddr*>(&to), &length) != 0)
        return "";
    if (length <= offsetof(sockaddr_un, sun_path) || to.sun_family != AF_UNIX)
        return "";
    size_t pathLength = std::min<size_t>(length - offsetof(sockaddr_un, sun_path), sizeof to.sun_path);
    std::string path(to.sun_path, strnlen(to.sun_path, pathLength));
    std::string name = path.substr(path.rfind('/') + 1);
    if (name.size() <= 5 || name.compare(0, 5, "event") != 0 ||
        name.find_first_not_of("0123456789", 5) != std::string::npos)
        return "";
    int type = 0;
    socklen_t len = sizeof type;
    bool datagram = getsockopt(fd, SOL_SOCKET, SO_TYPE, &type, &len) == 0 && type == SOCK_DGRAM;
    return datagram ? path : "";
}

// Listeners whose queue stayed full through a whole wait: until one takes an event again, its events
// find room at once or are dropped, so a listener that stopped reading costs the bus one wait.
// Never destroyed: a send may come from a thread still running while the process exits.
struct StuckListeners
{
    std::mutex lock;
    std::set<std::string> paths;
};
StuckListeners& stuck()
{
    static auto* listeners = new StuckListeners;
    return *listeners;
}

// Waits (bounded) until the socket's listener has room; false when it had none.
bool roomFor(int fd, const std::string& listener)
{
    constexpr int kRoomBoundMs = 3000;
    {
        std::lock_guard<std::mutex> hold(stuck().lock);
        if (stuck().paths.count(listener))
            return false;
    }
    pollfd room{fd, POLLOUT, 0};
    if (poll(&room, 1, kRoomBoundMs) > 0)
        return true;
    std::fprintf(stderr,
                 "mocked bus: uevent listener %s kept its queue full for %d ms; its events are dropped "
                 "until it reads again\n",
                 listener.c_str(), kRoomBoundMs);
    std::lock_guard<std::mutex> hold(stuck().lock);
    stuck().paths.insert(listener);
    return false;
}

} // namespace

// umockdev 0.17 sends each uevent to every listener's socket and aborts the whole process when a
// send fails after its connect succeeded: a program that exits (closing its listener) while one of
// its boards reboots, or a listener whose queue of ten datagrams is full. The kernel's netlink
// does neither, so the bus does not either: an event for a listener that went away is delivered to
// no one, and a full queue gets a bounded wait for room before that event is dropped.
extern "C" ssize_t sendmsg(int fd, const msghdr* msg, int flags)
{
    using Send = ssize_t (*)(int, const msghdr*, int);
    static const Send next = reinterpret_cast<Send>(dlsym(RTLD_NEXT, "sendmsg"));
    int callerErrno = errno; // the lookup's own failures are not the send's
    std::string listener = eventListener(fd, msg);
    errno = callerErrno;
    ssize_t sent = next(fd, msg, flags);
    int error = errno;
    if (listener.empty() || (sent < 0 && error != EAGAIN && error != ECONNREFUSED))
        return errno = error, sent;
    if (sent < 0 && error == EAGAIN && roomFor(fd, listener)) {
        sent = next(fd, msg, flags);
        error = errno;
    }
    if (sent >= 0) {
        std::lock_guard<std::mutex> hold(stuck().lock);
        stuck().paths.erase(listener);
        return sent;
    }
    if (error != EAGAIN && error != ECONNREFUSED)
        return errno = error, sent;
    size_t length = 0;
    for (size_t i = 0; i < size_t(msg->msg_iovlen); ++i)
        length += msg->msg_iov[i].iov_len;
    return ssize_t(length);
}

namespace {

using Pairs = std::vector<std::pair<std::string, std::string>>;

// Name/value pairs as the NULL-terminated list umockdev takes; valid while pairs lives.
std::vector<const char*> flatten(const Pairs& pairs)
{
    std::vector<const char*> out;
    for (auto& [name, value] : pairs) {
        out.push_back(name.c_str());
        out.push_back(value.c_str());
    }
    out.push_back(nullptr);
    return out;
}

std::string format(const char* fmt, int value)
{
    char buf[32];
    std::snprintf(buf, sizeof buf, fmt, value);
    return buf;
}

// A string descriptor as the kernel shows it in sysfs (UTF-8), asked of the device like at
// enumeration; "" when it has none.
std::string stringAttribute(UsbPeer& peer, uint8_t index)
{
    if (index == 0)
        return "";
    uint8_t buf[255] = {};
    PeerReply r = peer.control({0x80, 6, uint16_t(0x0300 | index), 0x0409, sizeof buf}, buf);
    if (r.kind != PeerReply::Done || r.length < 2)
        return "";
    std::string text;
    for (size_t i = 2; i + 1 < r.length; i += 2) {
        unsigned u = buf[i] | buf[i + 1] << 8;
        if (u < 0x80) {
            text += char(u);
        } else if (u < 0x800) {
            text += char(0xC0 | u >> 6);
            text += char(0x80 | (u & 0x3F));
        } else {
            text += char(0xE0 | u >> 12);
            text += char(0x80 | (u >> 6 & 0x3F));
            text += char(0x80 | (u & 0x3F));
        }
    }
    return text + "\n";
}

} // namespace

// What an ioctl handler reaches its endpoint through. umockdev's thread may be inside a handler when
// the bus goes, and disconnecting a handler does not wait for it: the bus closes the gate first, which
// waits for a handler inside and turns later ones away, and GLib frees the gate with the handler's
// closure, after its last call has returned. umockdev sends an answer from its own loop after the
// handler returns, and that loop ends with the testbed: the clients answered while the gate closes are
// kept, so the bus can let them read their answer before it goes.
struct IoctlGate
{
    std::mutex lock;
    MockEndpoint* endpoint = nullptr;
    std::atomic<bool> closing{false};
    std::set<UMockdevIoctlClient*> answeredWhileClosing; // each with a reference
};

// One URB the host submitted, with the resolved memory that goes back on reaping.
struct Urb
{
    UMockdevIoctlData* urb;
    UMockdevIoctlData* buffer; // null for an empty transfer
    usbdevfs_urb* fields() const { return reinterpret_cast<usbdevfs_urb*>(urb->data); }
};

// The usbdevfs side of one device node: answers libusb's ioctls from the peer. Each client (one open
// descriptor of a host process) has requests of its own, which go with it as the kernel drops a closed
// descriptor's: the endpoint holds a reference on every client it knows, so no later client takes its
// address, and forgets a client whose connection ended, with its requests, at the next ioctl it answers.
struct MockEndpoint
{
    struct Client
    {
        std::deque<Urb> done;      // waiting to be reaped
        std::vector<Urb> inflight; // never answered: time out unless discarded
        std::vector<Urb> reaped;   // handed back; freed at the client's next ioctl
        std::set<unsigned> claimed;
    };

    MockBus* bus;
    std::shared_ptr<UsbPeer> peer;
    unsigned interfaces;
    UMockdevIoctlBase* handler = nullptr;
    IoctlGate* gate = nullptr; // GLib's to free, with the handler
    std::mutex lock;
    bool gone = false;
    std::map<UMockdevIoctlClient*, Client> clients;
    std::vector<std::string> interfaceEvents;

    static void release(std::vector<Urb>& urbs);
    static void releaseAll(Client& state);
    void handle(UMockdevIoctlClient* client);
    void submit(UMockdevIoctlClient* client, Client& state, UMockdevIoctlData* arg);
    void reap(UMockdevIoctlClient* client, Client& state, UMockdevIoctlData* arg);
    void discard(UMockdevIoctlClient* client, Client& state, UMockdevIoctlData* arg);
    void interfaceRequest(UMockdevIoctlClient* client, Client& state, UMockdevIoctlData* arg, bool claim);
    void disconnect();
    std::vector<UMockdevIoctlClient*> forgetEnded();
    bool clientsConnected();
    size_t requestsHeld();
};

void MockEndpoint::release(std::vector<Urb>& urbs)
{
    for (Urb& u : urbs) {
        if (u.buffer)
            g_object_unref(u.buffer);
        g_object_unref(u.urb);
    }
    urbs.clear();
}

void MockEndpoint::releaseAll(Client& state)
{
    std::vector<Urb> all(state.done.begin(), state.done.end());
    all.insert(all.end(), state.inflight.begin(), state.inflight.end());
    all.insert(all.end(), state.reaped.begin(), state.reaped.end());
    release(all);
    state = {};
}

void MockEndpoint::handle(UMockdevIoctlClient* client)
{
    unsigned long request = umockdev_ioctl_client_get_request(client);
    UMockdevIoctlData* arg = umockdev_ioctl_client_get_arg(client);
    bool reboot = false;
    std::vector<UMockdevIoctlClient*> ended;
    {
        std::lock_guard<std::mutex> g(lock);
        ended = forgetEnded();
        auto [known, added] = clients.try_emplace(client);
        if (added)
            g_object_ref(client);
        Client& state = known->second;
        release(state.reaped);
        if (request == USBDEVFS_REAPURB || request == USBDEVFS_REAPURBNDELAY) {
            reap(client, state, arg);
        } else if (request == USBDEVFS_DISCARDURB) {
            discard(client, state, arg);
        } else if (gone) {
            umockdev_ioctl_client_complete(client, -1, ENODEV);
        } else if (request == USBDEVFS_SUBMITURB) {
            submit(client, state, arg);
            reboot = peer->takeReboot();
        } else if (request == USBDEVFS_GET_CAPABILITIES) {
            // One URB per bulk transfer, whatever its size: the board sees each transfer whole.
            UMockdevIoctlData* caps = umockdev_ioctl_data_resolve(arg, 0, sizeof(uint32_t), nullptr);
            uint32_t value = USBDEVFS_CAP_ZERO_PACKET | USBDEVFS_CAP_NO_PACKET_SIZE_LIM;
            std::memcpy(caps->data, &value, sizeof value);
            umockdev_ioctl_client_complete(client, 0, 0);
            g_object_unref(caps);
        } else if (request == USBDEVFS_CLAIMINTERFACE || request == USBDEVFS_RELEASEINTERFACE) {
            interfaceRequest(client, state, arg, request == USBDEVFS_CLAIMINTERFACE);
        } else if (request == USBDEVFS_RESET) {
            peer->busReset();
            umockdev_ioctl_client_complete(client, 0, 0);
        } else if (request == USBDEVFS_SETCONFIGURATION || request == USBDEVFS_SETINTERFACE) {
            umockdev_ioctl_client_complete(client, 0, 0);
        } else if (request == USBDEVFS_GETDRIVER) {
            umockdev_ioctl_client_complete(client, -1, ENODATA); // no kernel driver bound
        } else {
            umockdev_ioctl_client_complete(client, -1, ENOTTY);
        }
    }
    for (UMockdevIoctlClient* c : ended)
        g_object_unref(c);
    if (reboot)
        bus->scheduleReboot(peer.get());
}

void MockEndpoint::submit(UMockdevIoctlClient* client, Client& state, UMockdevIoctlData* arg)
{
    Urb u{umockdev_ioctl_data_resolve(arg, 0, sizeof(usbdevfs_urb), nullptr), nullptr};
    if (!u.urb) {
        umockdev_ioctl_client_complete(client, -1, EFAULT);
        return;
    }
    usbdevfs_urb* f = u.fields();
    if (f->buffer_length > 0)
        u.buffer =
            umockdev_ioctl_data_resolve(u.urb, offsetof(usbdevfs_urb, buffer), f->buffer_length, nullptr);
    uint8_t* bytes = u.buffer ? u.buffer->data : nullptr;
    size_t length = u.buffer ? size_t(f->buffer_length) : 0;

    PeerReply reply = PeerReply::stall();
    if (f->type == USBDEVFS_URB_TYPE_CONTROL && length >= 8) {
        SetupPacket s{bytes[0], bytes[1], uint16_t(bytes[2] | bytes[3] << 8),
                      uint16_t(bytes[4] | bytes[5] << 8), uint16_t(bytes[6] | bytes[7] << 8)};
        if (size_t(s.length) + 8 <= length)
            reply = peer->control(s, bytes + 8);
    } else if (f->type == USBDEVFS_URB_TYPE_BULK && !(f->endpoint & 0x80)) {
        reply = peer->bulkOut(f->endpoint, bytes, length);
    }
    f->actual_length = int(reply.length);
    f->status = reply.kind == PeerReply::Stall ? -EPIPE : 0;
    if (reply.kind == PeerReply::NoAnswer)
        state.inflight.push_back(u);
    else
        state.done.push_back(u);
    umockdev_ioctl_client_complete(client, 0, 0);
}

void MockEndpoint::reap(UMockdevIoctlClient* client, Client& state, UMockdevIoctlData* arg)
{
    if (state.done.empty()) {
        umockdev_ioctl_client_complete(client, -1, gone ? ENODEV : EAGAIN);
        return;
    }
    UMockdevIoctlData* slot = umockdev_ioctl_data_resolve(arg, 0, sizeof(void*), nullptr);
    if (!slot) { // the client went while asking; its requests go with it
        umockdev_ioctl_client_complete(client, -1, EFAULT);
        return;
    }
    Urb u = state.done.front();
    state.done.pop_front();
    umockdev_ioctl_data_set_ptr(slot, 0, u.urb);
    umockdev_ioctl_client_complete(client, 0, 0);
    g_object_unref(slot);
    state.reaped.push_back(u);
}

void MockEndpoint::discard(UMockdevIoctlClient* client, Client& state, UMockdevIoctlData* arg)
{
    unsigned long address = 0;
    std::memcpy(&address, arg->data, std::min<size_t>(sizeof address, size_t(arg->data_len)));
    auto it = std::find_if(state.inflight.begin(), state.inflight.end(),
                           [&](const Urb& u) { return u.urb->client_addr == address; });
    if (it == state.inflight.end()) {
        umockdev_ioctl_client_complete(client, -1, EINVAL);
        return;
    }
    it->fields()->status = -ENOENT;
    it->fields()->actual_length = 0;
    state.done.push_back(*it);
    state.inflight.erase(it);
    umockdev_ioctl_client_complete(client, 0, 0);
}

void MockEndpoint::interfaceRequest(UMockdevIoctlClient* client, Client& state, UMockdevIoctlData* arg,
                                    bool claim)
{
    UMockdevIoctlData* d = umockdev_ioctl_data_resolve(arg, 0, sizeof(unsigned), nullptr);
    unsigned number = 0;
    std::memcpy(&number, d->data, sizeof number);
    g_object_unref(d);
    interfaceEvents.push_back((claim ? "claim " : "release ") + std::to_string(number));
    // As the kernel: an interface the device lacks is ENOENT, releasing an unclaimed one EINVAL.
    int error = 0;
    if (number >= interfaces)
        error = ENOENT;
    else if (claim)
        state.claimed.insert(number);
    else if (!state.claimed.erase(number))
        error = EINVAL;
    umockdev_ioctl_client_complete(client, error ? -1 : 0, error);
}

// The device left: what was in flight completes with ESHUTDOWN, as the kernel does on disconnect.
void MockEndpoint::disconnect()
{
    std::lock_guard<std::mutex> g(lock);
    gone = true;
    for (auto& [client, state] : clients) {
        for (Urb& u : state.inflight) {
            u.fields()->status = -ESHUTDOWN;
            u.fields()->actual_length = 0;
            state.done.push_back(u);
        }
        state.inflight.clear();
    }
}

// umockdev 0.17 never says "client-vanished", nor notifies the end of a client's connection: a client
// whose connection ended is found by asking. Its requests are released; the caller, without the lock,
// drops the references returned.
std::vector<UMockdevIoctlClient*> MockEndpoint::forgetEnded()
{
    std::vector<UMockdevIoctlClient*> ended;
    for (auto it = clients.begin(); it != clients.end();) {
        if (umockdev_ioctl_client_get_connected(it->first)) {
            ++it;
            continue;
        }
        releaseAll(it->second);
        ended.push_back(it->first);
        it = clients.erase(it);
    }
    return ended;
}

// True while a client the endpoint or its gate answered is connected: its last answer may not have
// left, or umockdev has not yet seen it go.
bool MockEndpoint::clientsConnected()
{
    std::set<UMockdevIoctlClient*> known;
    {
        std::lock_guard<std::mutex> g(lock);
        for (auto& [client, state] : clients)
            known.insert(client);
    }
    std::lock_guard<std::mutex> g(gate->lock);
    known.insert(gate->answeredWhileClosing.begin(), gate->answeredWhileClosing.end());
    return std::any_of(known.begin(), known.end(),
                       [](UMockdevIoctlClient* c) { return umockdev_ioctl_client_get_connected(c); });
}

size_t MockEndpoint::requestsHeld()
{
    std::lock_guard<std::mutex> g(lock);
    size_t held = 0;
    for (auto& [client, state] : clients)
        held += state.done.size() + state.inflight.size();
    return held;
}

namespace {

gboolean onIoctl(UMockdevIoctlBase*, UMockdevIoctlClient* client, gpointer data)
{
    auto* gate = static_cast<IoctlGate*>(data);
    std::lock_guard<std::mutex> g(gate->lock);
    if (gate->endpoint)
        gate->endpoint->handle(client);
    else
        umockdev_ioctl_client_complete(client, -1, ENODEV);
    if (gate->closing && gate->answeredWhileClosing.insert(client).second)
        g_object_ref(client);
    return TRUE;
}


void freeGate(gpointer gate, GClosure*)
{
    delete static_cast<IoctlGate*>(gate);
}

} // namespace

struct MockBus::Node
{
    std::shared_ptr<UsbPeer> peer;
    int bus = 0;
    std::vector<int> ports;
    int address = 0; // 0 while unplugged
    std::string syspath;
    std::string devnode;
    MockEndpoint* endpoint = nullptr;
};

bool MockBus::preloaded()
{
    const char* preload = std::getenv("LD_PRELOAD");
    return preload && std::strstr(preload, "libumockdev-preload");
}

void MockBus::ensurePreloaded(char** argv)
{
    if (preloaded())
        return;
    std::string asan = std::getenv("ASAN_OPTIONS") ? std::getenv("ASAN_OPTIONS") : "";
    if (asan.find("verify_asan_link_order") == std::string::npos)
        setenv("ASAN_OPTIONS", (asan.empty() ? asan : asan + ":").append("verify_asan_link_order=0").c_str(),
               1);
    std::vector<char*> args{const_cast<char*>("umockdev-wrapper")};
    for (char** a = argv; *a; ++a)
        args.push_back(*a);
    args.push_back(nullptr);
    execvp(args[0], args.data());
    std::fprintf(stderr, "%s: cannot start umockdev-wrapper: %s\n", argv[0], std::strerror(errno));
    std::exit(127);
}

MockBus::MockBus()
{
    if (!preloaded())
        throw std::runtime_error("the mocked USB bus needs the umockdev preload: run under umockdev-wrapper");
    _testbed = umockdev_testbed_new();
    gchar* root = umockdev_testbed_get_root_dir(_testbed);
    _root = root;
    g_free(root);
    _rebootThread = std::thread([this] { rebootLoop(); });
}

MockBus::~MockBus()
{
    {
        std::lock_guard<std::mutex> g(_queueLock);
        _stopping = true;
    }
    _queueCv.notify_all();
    _rebootThread.join();
    for (auto& e : _endpoints) {
        e->gate->closing = true;
        std::lock_guard<std::mutex> g(e->gate->lock);
        e->gate->endpoint = nullptr;
    }
    // Each host reads its last answer and lets go of the device (a program ending mid-transfer, a
    // harness's child that exited) before umockdev's loop ends with the testbed, which would leave
    // that answer unsent and the connection open; one that keeps the device is not waited for beyond
    // the bound.
    constexpr auto kClientsBound = std::chrono::seconds(2);
    const auto deadline = std::chrono::steady_clock::now() + kClientsBound;
    while (std::chrono::steady_clock::now() < deadline &&
           std::any_of(_endpoints.begin(), _endpoints.end(), [](auto& e) { return e->clientsConnected(); }))
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    std::vector<UMockdevIoctlClient*> answered;
    for (auto& e : _endpoints) {
        {
            std::lock_guard<std::mutex> g(e->gate->lock);
            answered.insert(answered.end(), e->gate->answeredWhileClosing.begin(),
                            e->gate->answeredWhileClosing.end());
            e->gate->answeredWhileClosing.clear();
        }
        g_signal_handlers_disconnect_by_data(e->handler, e->gate);
        g_object_unref(e->handler);
    }
    g_object_unref(_testbed);
    for (UMockdevIoctlClient* client : answered)
        g_object_unref(client);
    for (auto& e : _endpoints)
        for (auto& [client, state] : e->clients) {
            MockEndpoint::releaseAll(state);
            g_object_unref(client);
        }
}

MockBus::Node* MockBus::find(const UsbPeer& device) const
{
    for (auto& n : _nodes)
        if (n->peer.get() == &device)
            return n.get();
    return nullptr;
}

// Writes the sysfs record under a new address and attaches the device node; no uevent yet.
std::string MockBus::addRecord(Node& node)
{
    if (int(_nextAddress.size()) <= node.bus)
        _nextAddress.resize(node.bus + 1, 2);
    node.address = node.ports.empty() ? 1 : _nextAddress[node.bus]++;
    std::string name = sysName(node.bus, node.ports);
    std::string parent;
    if (!node.ports.empty()) {
        std::vector<int> up(node.ports.begin(), node.ports.end() - 1);
        for (auto& n : _nodes)
            if (n->bus == node.bus && n->ports == up)
                parent = n->syspath;
    }
    std::vector<uint8_t> desc = node.peer->descriptors();
    node.devnode = "/dev/bus/usb/" + format("%03d", node.bus) + "/" + format("%03d", node.address);
    Pairs attributes = {{"busnum", format("%d\n", node.bus)},
                        {"devnum", format("%d\n", node.address)},
                        {"speed", node.peer->speedText() + "\n"},
                        {"bConfigurationValue", "1\n"},
                        {"bNumInterfaces", format("%2d\n", desc[22])},
                        {"idVendor", format("%04x\n", desc[8] | desc[9] << 8)},
                        {"idProduct", format("%04x\n", desc[10] | desc[11] << 8)}};
    Pairs properties = {{"DEVNAME", node.devnode},
                        {"DEVTYPE", "usb_device"},
                        {"BUSNUM", format("%03d", node.bus)},
                        {"DEVNUM", format("%03d", node.address)}};
    std::vector<const char*> attrs = flatten(attributes), props = flatten(properties);
    gchar* syspath =
        umockdev_testbed_add_devicev(_testbed, "usb", name.c_str(), parent.empty() ? nullptr : parent.c_str(),
                                     const_cast<gchar**>(attrs.data()), const_cast<gchar**>(props.data()));
    if (!syspath)
        throw std::runtime_error("umockdev could not add " + name);
    node.syspath = syspath;
    g_free(syspath);
    umockdev_testbed_set_attribute_binary(_testbed, node.syspath.c_str(), "descriptors", desc.data(),
                                          int(desc.size()));
    const std::pair<const char*, uint8_t> strings[] = {
        {"manufacturer", desc[14]}, {"product", desc[15]}, {"serial", desc[16]}};
    for (auto [attribute, index] : strings)
        if (std::string text = stringAttribute(*node.peer, index); !text.empty())
            umockdev_testbed_set_attribute(_testbed, node.syspath.c_str(), attribute, text.c_str());
    attachNode(node, desc[22]);
    return name;
}

// Creates the device node the host opens and attaches a handler that answers its ioctls.
void MockBus::attachNode(Node& node, unsigned interfaces)
{
    std::string nodePath = _root + node.devnode;
    g_mkdir_with_parents(nodePath.substr(0, nodePath.rfind('/')).c_str(), 0755);
    g_file_set_contents(nodePath.c_str(), "", 0, nullptr);

    auto endpoint = std::make_unique<MockEndpoint>();
    endpoint->bus = this;
    endpoint->peer = node.peer;
    endpoint->interfaces = interfaces;
    endpoint->handler = umockdev_ioctl_base_new();
    endpoint->gate = new IoctlGate;
    endpoint->gate->endpoint = endpoint.get();
    g_signal_connect_data(endpoint->handler, "handle-ioctl", G_CALLBACK(onIoctl), endpoint->gate, freeGate,
                          GConnectFlags(0));
    GError* error = nullptr;
    if (!umockdev_testbed_attach_ioctl(_testbed, node.devnode.c_str(), endpoint->handler, &error)) {
        std::string why = error ? error->message : "unknown error";
        g_clear_error(&error);
        throw std::runtime_error("umockdev could not attach to " + node.devnode + ": " + why);
    }
    node.endpoint = endpoint.get();
    _endpoints.push_back(std::move(endpoint));
}

void MockBus::ensureHub(int bus, const std::vector<int>& ports)
{
    for (auto& n : _nodes)
        if (n->bus == bus && n->ports == ports)
            return;
    auto hub = std::make_unique<Node>();
    hub->peer = std::make_shared<HubPeer>(ports.empty());
    hub->bus = bus;
    hub->ports = ports;
    addRecord(*hub);
    umockdev_testbed_uevent(_testbed, hub->syspath.c_str(), "add");
    _nodes.push_back(std::move(hub));
}

std::string MockBus::plug(std::shared_ptr<UsbPeer> device, int bus, std::vector<int> ports)
{
    std::lock_guard<std::mutex> g(_lock);
    Node* node = find(*device);
    if (!node) {
        _nodes.push_back(std::make_unique<Node>());
        node = _nodes.back().get();
        node->peer = std::move(device);
    }
    if (node->address)
        unplugLocked(*node);
    if (!ports.empty())
        for (size_t depth = 0; depth < ports.size(); ++depth)
            ensureHub(bus, {ports.begin(), ports.begin() + depth});
    node->bus = bus;
    node->ports = std::move(ports);
    // Record and handler first, the uevent last: libusb's udev thread must find a complete device.
    std::string name = addRecord(*node);
    umockdev_testbed_uevent(_testbed, node->syspath.c_str(), "add");
    return name;
}

void MockBus::unplugLocked(Node& node)
{
    umockdev_testbed_uevent(_testbed, node.syspath.c_str(), "remove");
    node.endpoint->disconnect();
    umockdev_testbed_remove_device(_testbed, node.syspath.c_str());
    g_remove((_root + node.devnode).c_str());
    node.address = 0;
}

void MockBus::unplug(const UsbPeer& device)
{
    std::lock_guard<std::mutex> g(_lock);
    Node* node = find(device);
    if (node && node->address)
        unplugLocked(*node);
}

void MockBus::setOpenable(const UsbPeer& device, bool openable)
{
    std::lock_guard<std::mutex> g(_lock);
    Node* node = find(device);
    if (!node || !node->address)
        return;
    // A folder in the node's place: opening it fails with EISDIR. A missing node would not do, since
    // libusb takes a node that is gone for a device that left.
    const std::string path = _root + node->devnode;
    g_remove(path.c_str());
    if (openable)
        g_file_set_contents(path.c_str(), "", 0, nullptr);
    else
        g_mkdir(path.c_str(), 0755);
}

std::pair<int, int> MockBus::location(const UsbPeer& device) const
{
    std::lock_guard<std::mutex> g(_lock);
    Node* node = find(device);
    return node ? std::pair{node->bus, node->address} : std::pair{0, 0};
}

size_t MockBus::requestsHeld(const UsbPeer& device) const
{
    size_t held = 0;
    std::lock_guard<std::mutex> g(_lock);
    for (auto& e : _endpoints)
        if (e->peer.get() == &device)
            held += e->requestsHeld();
    return held;
}

std::vector<std::string> MockBus::interfaceEvents(const UsbPeer& device) const
{
    std::vector<std::string> events;
    std::lock_guard<std::mutex> g(_lock);
    for (auto& e : _endpoints)
        if (e->peer.get() == &device) {
            std::lock_guard<std::mutex> eg(e->lock);
            events.insert(events.end(), e->interfaceEvents.begin(), e->interfaceEvents.end());
        }
    return events;
}

void MockBus::scheduleReboot(const UsbPeer* device)
{
    {
        std::lock_guard<std::mutex> g(_queueLock);
        _reboots.push_back(device);
    }
    _queueCv.notify_all();
}

bool MockBus::settle(int timeoutMs)
{
    std::unique_lock<std::mutex> g(_queueLock);
    return _queueCv.wait_for(g, std::chrono::milliseconds(timeoutMs),
                             [this] { return _reboots.empty() && !_rebooting; });
}

// A rebooting device leaves the bus and comes back behind the same port under a new address.
void MockBus::rebootLoop()
{
    std::unique_lock<std::mutex> g(_queueLock);
    for (;;) {
        _queueCv.wait(g, [this] { return _stopping || !_reboots.empty(); });
        if (_stopping)
            return;
        const UsbPeer* device = _reboots.front();
        _reboots.pop_front();
        _rebooting = true;
        g.unlock();
        std::shared_ptr<UsbPeer> peer;
        std::vector<int> ports;
        int bus = 0;
        {
            std::lock_guard<std::mutex> lg(_lock);
            if (Node* node = find(*device); node && node->address) {
                peer = node->peer;
                bus = node->bus;
                ports = node->ports;
            }
        }
        if (peer)
            plug(peer, bus, ports); // plug of a present device unplugs it first
        g.lock();
        _rebooting = false;
        _queueCv.notify_all();
    }
}
