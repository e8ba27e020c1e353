// WatchdogFile: polls watched files and tells the listeners of a file when it has changed.
#pragma once

#include <cstdint>
#include <memory>
#include <mutex>
#include <vector>

#include "vlib/astring.h"
#include "vlib/thread/guardedthread.h"

// Listener of WatchdogFile; the configuration object is the one implementation.
class IWatchdogFileNotify
{
public:
    virtual ~IWatchdogFileNotify() = default;
    // Called with no watcher lock held, so it may add or remove files and listeners.
    virtual void fileChanged(const AString& path) = 0;
};

class WatchdogFile
{
public:
    // What a check compares: modification time to the nanosecond and size; all zero for a missing file.
    struct Stamp
    {
        int64_t seconds = 0;
        int64_t nanoseconds = 0;
        int64_t size = 0;
        bool operator==(const Stamp&) const = default;
    };

    // Watches path from its present state on; an empty or already watched path is ignored.
    static void addFile(const AString& path);
    // Stops watching path; an empty or unwatched path is ignored.
    static void removeFile(const AString& path);
    // True when exactly this path text is watched.
    static bool isWatched(const AString& path);

    // Registers listener for path; a null listener or a repeated (path, listener) pair is ignored.
    static void addListener(const AString& path, const std::shared_ptr<IWatchdogFileNotify>& listener);
    // Removes every registration of this listener object for path.
    static void removeListener(const AString& path, const std::shared_ptr<IWatchdogFileNotify>& listener);

    // Notifies the listeners of every watched file whose stamp differs from the stored one.
    static void check();
    // Calls fileChanged(path) on every listener registered for exactly this path, in registration order.
    static void notify(const AString& path);

    // The present stamp of path.
    static Stamp stampOf(const AString& path);

    // A thread of the watcher's own, named "watchdog", that checks every 150 ms; nothing in the program
    // needs it, since the main loop calls check(). start() does nothing while it runs and replaces one
    // that a throwing listener ended; stop() returns once the thread has ended. From a listener on that
    // thread, stop() only asks and returns, and a start() after it goes on checking once the present
    // check has ended.
    static void start();
    static void stop();

private:
    struct File
    {
        AString path;
        Stamp stamp;
    };
    struct Listener
    {
        AString path;
        std::shared_ptr<IWatchdogFileNotify> listener;
    };

    static void run();

    static inline std::mutex filesMutex;
    static inline std::vector<File> files;
    static inline std::mutex listenersMutex;
    static inline std::vector<Listener> listeners;
    // Stopped and joined at the latest when the program ends; declared after what the thread uses, so
    // it goes first.
    static inline GuardedThread thread;
};
