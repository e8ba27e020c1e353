// DeviceManager: finds VT01 boards on USB through libusb's hot-plug events and keeps every board
// object made in this process, reopening a returning board in place.
#pragma once

#include <cstdint>
#include <deque>
#include <memory>
#include <mutex>
#include <vector>

#include "vlib/astring.h"
#include "vlib/thread/guardedthread.h"

class IDevice;
class IDeviceSink;
class VT01Device;
struct libusb_context;
struct libusb_device;

// Process-wide; every operation may be called from any thread, but updateUSB (and so loopOnce) runs
// on one thread at a time: the main loop's, or a local command's.
class DeviceManager
{
public:
    // Any device type or bus in count and countOnline.
    static constexpr int ANY = 0xFFFF;

    // Starts libusb on its default context and registers for arrivals and departures of the
    // maker's vendor id, with the boards already present reported at once. When libusb or its
    // hot-plug support cannot start, one error line says so and the program runs on without boards.
    static void initUSB();
    // Deregisters the hot-plug callback when one is registered.
    static void deregisterHotplug();
    // Deregisters, drops the queued events and releases the libusb context initUSB took; the board
    // objects must be gone (clear) before the context is released.
    static void exitUSB();
    // True between a successful initUSB and exitUSB.
    static bool usbAvailable();

    // Lets libusb deliver its pending events (at most 100 us of waiting).
    static void handleEvents();
    // handleEvents, then updateUSB(true); a standard exception is logged at debug level.
    static void loopOnce();
    // Handles the queued departures (the board is closed and stays listed), then the arrivals (a
    // known serial is reopened in place, a new one becomes a board object, handed to the miner core
    // when notify is set and a sink is installed). An arrival whose serial cannot be read is tried
    // again on later passes, SERIAL_RETRY_PAUSE_MS apart, until SERIAL_RETRY_WINDOW_MS after its
    // first try or until it leaves. An arrival whose serial an open board on the bus already holds is
    // refused and kept in sight while it stays on the bus: the first pass that finds its serial free
    // (the holder has left the bus and not come back within the pass) takes it up as an arrival.
    // Last, a board closed by its own reset that is still on the bus REBOOT_WAIT_MS later never
    // rebooted, so no arrival would come for it: it is reopened in place, not configured unless it
    // says it is out of programming mode, and tried again at each pass while it cannot be opened.
    static void updateUSB(bool notify);
    static constexpr int64_t SERIAL_RETRY_PAUSE_MS = 250;
    static constexpr int64_t SERIAL_RETRY_WINDOW_MS = 5000;
    static constexpr int64_t REBOOT_WAIT_MS = 3000;
    // The passes of a command that drives the boards without the main loop: updateUSB without
    // hand-over, repeated until no arrival waits for another serial read (so each gets the window
    // above) or a quit is requested; an arrival still unread then is given up as unreadable.
    static void updateUntilSerialsRead();
    // The port paths ("1-1.2") of the boards still on the bus whose serial stayed unreadable for the
    // whole window, since libusb was started.
    static std::vector<AString> unreadableBoards();
    // A board refused because an open board on the bus holds its serial, as it waits on the bus.
    struct RefusedBoard
    {
        AString serial; // as the board list shows it
        AString port;   // its port path ("1-1.2")
    };
    // The refused boards still waiting for their serial, in order of arrival.
    static std::vector<RefusedBoard> refusedBoards();

    // The miner core's entry for new boards; null (the default) hands nothing over.
    static void setSink(IDeviceSink* sink);
    // Lists a new board object and, when notify is set and a sink is installed, hands it to the miner
    // core: what the arrival of a serial not yet listed does with the board it makes.
    static void add(const std::shared_ptr<VT01Device>& board, bool notify);

    // Listed objects of that device type and bus (ANY matches every value).
    static int count(int type = ANY, int bus = ANY);
    // As count, only objects whose board is open, as their snapshots read (no transfer is waited on).
    static int countOnline(int type = ANY, int bus = ANY);
    // The object at that position; null outside 0 .. count()-1.
    static std::shared_ptr<VT01Device> deviceAt(int index);
    // The first object whose serial equals the text exactly; null when none.
    static std::shared_ptr<VT01Device> find(const AString& serial);
    // True when the object is listed; false for null.
    static bool contains(const IDevice* device);
    static bool contains(const std::shared_ptr<IDevice>& device);
    // A copy of the list, in order of creation.
    static std::vector<std::shared_ptr<VT01Device>> devices();
    // Empties the list; each object goes with its last shared pointer.
    static void clear();
    // True for the maker's USB vendor id.
    static bool isVendor(uint16_t vendorId);

    // The manager's own thread, which the program does not use (its main loop makes the passes):
    // start makes the "device-mgr" thread, which runs loopOnce every 50 ms until a quit is
    // requested or stop is called; nothing while it runs, and one that ended on its own (a quit, a
    // failure) is replaced.
    static void start();
    // Ends the thread and waits for it.
    static void stop();
    // stop, then clear.
    static void shutdown();
    // Set from the thread's start until stop.
    static bool isRunning();

private:
    static int onHotplug(libusb_context* context, libusb_device* device, int event, void* userData);
    static void handleDeparture(libusb_device* device);
    // Says the board left and closes it: its departure, or an arrival that finds its device gone first.
    static void closeDeparted(VT01Device& board);
    // Handles one arrival; "" when done with it, else why its serial could not be read.
    static AString handleArrival(libusb_device* device, bool notify);
    // Tries again the arrivals whose serial could not be read and whose pause is over.
    static void retryUnread(bool notify);
    // Keeps an arrival whose serial could not be read (and its libusb reference) for a later try;
    // false, with an error line, once the board has left or its window is over.
    static bool keepUnread(libusb_device* device, const AString& error, int64_t firstMs);
    // Logs that the board's serial stays unread and notes its port when it is still on the bus.
    static void giveUpUnread(libusb_device* device, const AString& error, bool present);
    // Drops the kept arrivals of that device, or all of them for null.
    static void dropUnread(libusb_device* device);
    static bool reopen(const std::shared_ptr<VT01Device>& board, libusb_device* device);
    // Keeps a refused arrival (with a libusb reference) until its serial is free or it leaves; one
    // already kept is not kept twice.
    static void keepRefused(libusb_device* device, const AString& serial);
    // Takes up the refused arrivals whose serial is free and forgets those no longer on the bus.
    static void retryRefused(bool notify);
    // Drops the refused arrivals of that device, or all of them for null.
    static void dropRefused(libusb_device* device);
    // Reopens the boards whose reset is REBOOT_WAIT_MS old and that never left the bus.
    static void reopenUnrebooted();
    // Reopens one of them on the bus device it never left; false when it could not be opened.
    static bool reopenInPlace(const std::shared_ptr<VT01Device>& board);
    static void logConnected(const VT01Device& board);
    static void run();

    // Lock order: each of these guards its own list and is never held while another is taken, nor
    // across a call into a board, libusb or the sink.
    static inline std::mutex _devicesLock;
    static inline std::deque<std::shared_ptr<VT01Device>> _devices;
    static inline std::mutex _arrivedLock;
    static inline std::deque<libusb_device*> _arrived; // each holds a libusb reference
    static inline std::mutex _leftLock;
    static inline std::deque<libusb_device*> _left; // each holds a libusb reference
    struct UnreadArrival
    {
        libusb_device* device; // holds a libusb reference
        int64_t firstMs;       // monotonic time of the first try
        int64_t nextMs;        // no try before this time
    };
    static inline std::mutex _unreadLock; // _unread and _unreadable
    static inline std::deque<UnreadArrival> _unread;
    static inline std::vector<AString> _unreadable;
    struct RefusedArrival
    {
        libusb_device* device; // holds a libusb reference
        RefusedBoard board;
    };
    static inline std::mutex _refusedLock; // _refused
    static inline std::deque<RefusedArrival> _refused;

    static inline std::mutex _usbLock; // the fields below
    static inline bool _usbReady = false;
    static inline int _hotplugHandle = 0;
    static inline bool _hotplugRegistered = false;
    static inline IDeviceSink* _sink = nullptr;

    // Stopped and joined at the latest when the program ends; declared after what the thread uses, so
    // it goes first.
    static inline GuardedThread _thread;
};

// The link speed as the board lines show it: "480MBit/s", "5GBit/s", "Unknown speed" for 0; a slow
// link (1 to 479 Mbit/s) gets the mark after it, both in yellow, and then the grey colour code.
AString linkSpeedText(uint32_t mbits, const char* slowMark);
