// UpdateManager: the "update-mgr" thread that checks the firmware catalogue and the published program
// version every 900 s, and starts the image download when the firmware store marks one pending.
#pragma once

#include <atomic>
#include <cstdint>
#include <functional>
#include <optional>
#include <vector>

#include "vlib/astring.h"
#include "vlib/thread/guardedthread.h"
#include "vlib/web.h"

class UpdateManager
{
public:
    static constexpr int64_t periodSec = 900;
    static constexpr int napMs = 1000;
    // A catalogue pass that leaves the update pending is retried 10 s after its end, then twice as long
    // each time up to 10 min: a failing catalogue server is not asked every second.
    static constexpr int64_t firstRetrySec = 10;
    static constexpr int64_t maxRetrySec = 600;
    // Bounds of one software text request: a stalled or huge answer never holds the thread long.
    static constexpr long requestTimeoutMs = 30000;
    static constexpr size_t maxTextBytes = 4096;
    // The longest fetched text a message shows.
    static constexpr size_t maxShownBytes = 64;

    // Base address of the maker's software texts ("/cli.txt", "/commit.txt"); set by the endpoints
    // at start-up before the thread starts.
    static inline AString softwareUrl;

    // What the checker asks of the firmware store; start-up wires these to the store before start().
    // An unset operation counts as nothing to do.
    struct FirmwareHooks
    {
        std::function<void(const web::Stop&)> checkUpdates; // fetch the catalogue tag, mark an update pending
        std::function<bool()> updatePending;   // the tag changed since the last catalogue pass
        std::function<int()> downloadState;    // 0 while no catalogue pass runs
        std::function<void()> downloadUpdates; // start a catalogue pass on its own thread
    };
    static inline FirmwareHooks firmware;
    // The hooks wired to the program's firmware store, as start-up sets them.
    static FirmwareHooks storeHooks();

    // Clears the stop flag and starts the thread unless it exists already.
    static void start();
    // Sets the stop flag, wakes the nap and joins the thread; harmless when none runs.
    static void stop();
    static bool isRunning();

    // One software check: fetches both texts and logs a message for each that differs from this
    // build; returns at once while another check runs. stop ends its requests at once. A version text
    // without the shape of this program's version (digit groups, then letters and digits), or a revision
    // text that is not 40 hex digits, announces nothing: a warning says so once, until a text of that
    // shape is read again.
    static void checkSoftwareUpdate(const web::Stop& stop = {});

    // When the loop checked last and when it may start the next catalogue pass.
    struct Schedule
    {
        std::optional<int64_t> lastCheck; // second of the previous check; none before the first
        int64_t passEnd = 0;              // second the last catalogue pass was seen ended
        bool passRunning = false;         // a catalogue pass was seen running and not yet seen ended
        int64_t retryDelay = 0;           // the wait after the last pass's end; 0 while nothing is pending
    };
    // One pass of the thread's loop at monotonic second now; stop ends its requests at once. False
    // when downloads are off and nothing was done. A now behind a stamp of the schedule starts that wait
    // over from it.
    static bool cycle(Schedule& schedule, int64_t now, const web::Stop& stop = {});
    // Downloads are off: "--nodownload" on the command line or "nodownload" in the configuration.
    static bool downloadsDisabled();

    // The build's full source revision, which "/commit.txt" is compared with.
    static const char* revision();

    // The main loop shuts down with exit code 0 (stop) or 29 (restart).
    static void requestStop();
    static void requestRestart();
    // Ends the process at once with exit code 30, which asks its supervisor to install an update.
    [[noreturn]] static void exitForUpdate();
    // How the process ends at once with an exit code: start-up hands down its own (the clean-up, the
    // terminal's mode back, then the end); without it, the end alone.
    static inline void (*endProcess)(int code) = nullptr;

    // Appends the path of every entry that is no folder; descends into sub-folders when recursive.
    // Entries that cannot be examined are skipped.
    static void listFiles(const AString& folder, std::vector<AString>& files, bool recursive = true);

private:
    static void run();

    static inline std::atomic<bool> checking{false};
    static inline std::atomic<bool> warnedNoVersion{false};  // the version text held no version
    static inline std::atomic<bool> warnedNoRevision{false}; // the revision text held no revision
    static inline std::atomic<bool> running{false};
    static inline GuardedThread worker;
};
