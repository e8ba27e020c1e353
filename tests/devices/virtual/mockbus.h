// MockBus: puts UsbPeer devices on a mocked USB bus (umockdev) that libusb sees as real hardware,
// in this process and in children started with its environment: enumeration, hot-plug, transfers,
// time-outs, stalls, resets and reboots that bring a device back under a new address.
// The process must run under umockdev-wrapper; the bus is gone with the object.
#pragma once

#include <condition_variable>
#include <deque>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "tests/devices/virtual/usbpeer.h"

typedef struct _UMockdevTestbed UMockdevTestbed;
struct MockEndpoint;

class MockBus
{
public:
    // Throws std::runtime_error when the umockdev preload is missing.
    MockBus();
    ~MockBus();
    MockBus(const MockBus&) = delete;
    MockBus& operator=(const MockBus&) = delete;

    // True when this process runs with the umockdev preload (umockdev-wrapper).
    static bool preloaded();
    // A program that owns a bus calls this first: without the preload it re-starts itself (argv)
    // under umockdev-wrapper, with the sanitizer's link-order check off; returns only when preloaded.
    static void ensurePreloaded(char** argv);

    // Plugs the device in behind the port chain of a bus (hubs on the way appear as needed) and
    // sends the arrival; returns its sysfs name, "1-1.4" for bus 1 and ports {1, 4}. An empty chain
    // makes the device the bus's root ("usb1").
    std::string plug(std::shared_ptr<UsbPeer> device, int bus, std::vector<int> ports);
    // Sends the departure and takes the device off the bus; its open handles then see "no device".
    // Does nothing for a device that is not plugged in.
    void unplug(const UsbPeer& device);
    // Makes every open of the device fail with an I/O error while it stays on the bus, or opens work
    // again.
    void setOpenable(const UsbPeer& device, bool openable);
    // The device's bus number and current address (devnum); address 0 when it is not on the bus.
    std::pair<int, int> location(const UsbPeer& device) const;
    // Interface claims and releases the host made on the device, in order ("claim 1", "release 0").
    std::vector<std::string> interfaceEvents(const UsbPeer& device) const;
    // The requests of the device's clients the bus holds: completed and not yet reaped, or in flight.
    size_t requestsHeld(const UsbPeer& device) const;
    // Waits until every reboot asked for so far has brought its device back; false on time-out.
    bool settle(int timeoutMs);

    // Called from the ioctl thread when a device asked for a reboot.
    void scheduleReboot(const UsbPeer* device);

private:
    struct Node;
    Node* find(const UsbPeer& device) const;
    std::string addRecord(Node& node);
    void attachNode(Node& node, unsigned interfaces);
    void ensureHub(int bus, const std::vector<int>& ports);
    void unplugLocked(Node& node);
    void rebootLoop();

    UMockdevTestbed* _testbed;
    std::string _root;        // the testbed's folder, where device nodes live
    mutable std::mutex _lock; // nodes and the testbed
    std::vector<std::unique_ptr<Node>> _nodes;
    std::vector<std::unique_ptr<MockEndpoint>> _endpoints; // live until the testbed goes
    std::vector<int> _nextAddress;                         // per bus

    std::mutex _queueLock;
    std::condition_variable _queueCv;
    std::deque<const UsbPeer*> _reboots;
    bool _rebooting = false;
    bool _stopping = false;
    std::thread _rebootThread;
};
