/*
 * Keeps a static list of watched files with their last stamps and a list of (path, listener)
 * pairs, each under its own mutex. check copies the file list and stats each file outside the
 * lock, stores any new stamp, then calls notify. notify copies the listener list and calls
 * fileChanged with no lock held. start and stop drive an optional GuardedThread that runs check
 * every 150 ms.
 */
#include "vlib/watchdogfile.h"

#include <sys/stat.h>

#include <algorithm>

WatchdogFile::Stamp WatchdogFile::stampOf(const AString& path)
{
    struct stat st;
    // A missing or unreadable file yields the all-zero stamp, so deleting a watched file counts as
    // a change, and creating it again does too.
    if (path.empty() || ::stat(path.c_str(), &st) != 0)
        return {};
    return {int64_t(st.st_mtim.tv_sec), int64_t(st.st_mtim.tv_nsec), int64_t(st.st_size)};
}

void WatchdogFile::addFile(const AString& path)
{
    if (path.empty())
        return;
    // The stat is taken before the lock, so a slow filesystem does not hold up check or other
    // callers.
    Stamp stamp = stampOf(path);
    std::lock_guard lock(filesMutex);
    if (std::none_of(files.begin(), files.end(), [&](const File& f) { return f.path == path; }))
        files.push_back({path, stamp});
}

void WatchdogFile::removeFile(const AString& path)
{
    std::lock_guard lock(filesMutex);
    std::erase_if(files, [&](const File& f) { return f.path == path; });
}

bool WatchdogFile::isWatched(const AString& path)
{
    std::lock_guard lock(filesMutex);
    return std::any_of(files.begin(), files.end(), [&](const File& f) { return f.path == path; });
}

void WatchdogFile::addListener(const AString& path, const std::shared_ptr<IWatchdogFileNotify>& listener)
{
    if (!listener)
        return;
    std::lock_guard lock(listenersMutex);
    auto same = [&](const Listener& l) { return l.path == path && l.listener == listener; };
    if (std::none_of(listeners.begin(), listeners.end(), same))
        listeners.push_back({path, listener});
}

void WatchdogFile::removeListener(const AString& path, const std::shared_ptr<IWatchdogFileNotify>& listener)
{
    if (!listener)
        return;
    std::lock_guard lock(listenersMutex);
    std::erase_if(listeners, [&](const Listener& l) { return l.path == path && l.listener == listener; });
}

void WatchdogFile::check()
{
    std::vector<File> snapshot;
    {
        std::lock_guard lock(filesMutex);
        snapshot = files;
    }
    for (const File& file : snapshot) {
        Stamp now = stampOf(file.path);
        if (now == file.stamp)
            continue;
        {
            // Stored before notifying, so a listener that throws does not get the same change
            // again on the next check. A path removed meanwhile matches nothing and is not added
            // back.
            std::lock_guard lock(filesMutex);
            for (File& f : files)
                if (f.path == file.path)
                    f.stamp = now;
        }
        notify(file.path);
    }
}

void WatchdogFile::notify(const AString& path)
{
    std::vector<Listener> snapshot;
    {
        std::lock_guard lock(listenersMutex);
        // The copy holds its own references, so a listener removed during the walk stays alive
        // until its call has returned.
        snapshot = listeners;
    }
    for (const Listener& l : snapshot)
        if (l.path == path)
            l.listener->fileChanged(path);
}

void WatchdogFile::start()
{
    thread.start("watchdog", run);
}

void WatchdogFile::stop()
{
    thread.stop();
}

void WatchdogFile::run()
{
    while (!thread.stopRequested()) {
        check();
        // Returns as soon as a stop is asked, so stop does not wait out the 150 ms.
        thread.nap(150);
    }
}
