// Programmer: loads FPGA images into VT01 boards on its own "programmer" thread: the queue of
// programming requests, the cache of checked and unpacked image payloads, and the sequence that
// drives a batch of boards through programming mode, the image data and the read-back.
#pragma once

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <tuple>

#include "devices/idevice.h"
#include "vlib/astring.h"
#include "vlib/bytearray.h"
#include "vlib/thread/guardedthread.h"
#include "vlib/thread/vector.h"

class Programmer
{
public:
    // One programming request.
    struct Data
    {
        std::shared_ptr<IDevice> device;
        AString name;            // an algorithm name, or an image id when isAlgorithm is false
        bool isAlgorithm = true; // true: the newest verified image of the algorithm
    };
    // The requests programmed together, all for one image; the list locks itself.
    using Batch = vlib::vector<Data>;

    // A checked image; payload is empty after a failed check.
    struct CacheEntry
    {
        std::shared_ptr<const ByteArray> payload;
        std::optional<int64_t> lastUse; // the cache clock's second when a sequence last took the payload
        // The file as it was checked (inode, size, modification time): a failed entry is checked
        // again once the file changed.
        std::tuple<uint64_t, int64_t, int64_t> stamp{};
    };

    // Starts the "programmer" thread; false when it already runs.
    static bool start();
    // Stops the thread, waits for it (a running sequence gives up at its next transfer), and drops the
    // queue.
    static void stop();
    // Queues a request; a board already queued keeps its one request, which takes the new name.
    static void enqueue(const std::shared_ptr<IDevice>& device, const char* name, bool isAlgorithm);
    // Drops the board's queued request; one whose batch is being formed or programmed goes on.
    static void withdraw(const IDevice* device);
    // One unit of the thread's work: the requested switches to programming mode first; then expire the
    // cache when the queue is empty, else program the front request together with the queued requests
    // for the same name.
    static void step();
    // Checks and unpacks an image file of the firmware folder into the cache: true when it checked,
    // or when the cache already held it (a failed entry only while the file is unchanged). A failed
    // check leaves an empty entry and marks the image damaged in the store.
    static bool verifyImage(const char* file);
    // Total bytes of the cached payloads; empties the cache.
    static uint64_t clearCache();
    // The queue and cache sizes at level "debug".
    static void diag();

    // Programs one image into the boards of the batch and empties it. False when the image is not
    // ready (no cache entry, or a failed one): the requests are queued again and no board is touched.
    static bool configure(const std::shared_ptr<Batch>& batch);
    // Puts one board into programming mode, where it holds no image (the host marks it not configured);
    // a board that does not get there within the wait is rebooted.
    static void switchToProgramMode(const std::shared_ptr<IDevice>& device);
    // Asks the "programmer" thread to put the board into programming mode before its next
    // programming; returns at once (the switch may take half a second a board).
    static void requestProgramMode(const std::shared_ptr<IDevice>& device);
    // The programming state byte: 0 without a board, 255 when the reply is not exactly 2 bytes.
    static int readStatus(const std::shared_ptr<IDevice>& device);
    // readStatus is anything but the programming-mode state.
    static bool notInProgramMode(const std::shared_ptr<IDevice>& device);

    // The board is queued, or in the batch being formed or programmed.
    static bool isPending(const IDevice* device);
    // The requests waiting, front first (a copy).
    static std::deque<Data> queued();
    // The cached payload of an image file, or null.
    static std::shared_ptr<const ByteArray> cached(const AString& file);
    // The thread's loop runs.
    static bool running() { return _worker.thread.running(); }
    // The caller is the "programmer" thread and a stop was asked: its sequences and waits give up.
    static bool stopping();
    // The clock the cache ages by, in seconds (monotonic by default); tests set their own.
    static void setClock(std::function<int64_t()> clock);

private:
    // Body of the "programmer" thread: steps until a stop is requested, pausing while the queue is empty.
    static void loop();
    // Removes and returns the queued requests for front's name, up to the "smartconfig" settings' limit.
    static std::deque<Data> takeMatching(const Data& front);
    // Queues the batch's requests again, except boards queued meanwhile, and empties the batch.
    static void putBack(Batch& batch);
    // The cached payload of file, its use time set to now; known tells whether an entry exists.
    static std::shared_ptr<const ByteArray> takePayload(const AString& file, bool& known);
    // Drops empty entries, those never taken and those unused for longer than the idle limit (a clock
    // behind an entry's last use restarts its idle time).
    static void expireCache();
    // The current second of the cache's clock.
    static int64_t now();
    // Waits up to ms for a stop request, or also for a new request when wakeOnRequest.
    static void pause(int ms, bool wakeOnRequest);
    // Logs a missing or unusable image once per name until it is found again.
    static void reportMissing(const AString& key, const std::function<void()>& log);
    // Forgets the missing-image reports of file and name, so a later loss is reported again.
    static void missingResolved(const AString& file, const AString& name);
    // The image file a request is for: the newest verified image of its algorithm, or its id as a file name.
    static AString resolveFile(const Data& request);

    struct ActiveBoards;

    static inline std::mutex _queueMutex;
    static inline std::deque<Data> _programQueue;
    static inline std::multiset<const IDevice*> _active; // boards of the running step, under _queueMutex
    static inline std::deque<std::shared_ptr<IDevice>> _switchQueue; // boards to switch; under _queueMutex
    static inline std::mutex _cacheMutex;
    static inline std::map<AString, CacheEntry> _fwCache;
    // Payloads still held by a running sequence after their entry went, by digest, so a new check
    // of the same image shares them instead of unpacking a second copy. By the file's tag, under _cacheMutex.
    static inline std::map<AString, std::weak_ptr<const ByteArray>> _payloads;
    static inline std::mutex _reportMutex;
    static inline std::set<AString> _reported;

    static inline std::mutex _wakeMutex;
    static inline std::condition_variable _wake;
    static inline bool _kicked = false; // a request came; under _wakeMutex
    static inline std::mutex _clockMutex;
    static inline std::function<int64_t()> _clock;
    // The thread, stopped and joined at the latest when the program ends; declared after what the
    // thread uses, so it goes first.
    struct Worker
    {
        GuardedThread thread;
        ~Worker() { stop(); }
    };
    static inline Worker _worker;
};
