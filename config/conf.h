// Conf: the program's settings, one JSON object read from "veltra.conf" and reloaded when the file changes.
#pragma once

#include <atomic>
#include <functional>
#include <memory>
#include <mutex>
#include <shared_mutex>
#include <vector>

#include "vlib/astring.h"
#include "vlib/json/vtjs.h"
#include "vlib/watchdogfile.h"

// Listener told after every successful load.
class IConfNotifier
{
public:
    virtual ~IConfNotifier() = default;
    virtual void confChanged() = 0;
};

class Conf : public IWatchdogFileNotify, public std::enable_shared_from_this<Conf>
{
public:
    // A configuration file larger than this is refused.
    static constexpr int64_t maxFileSize = 1 << 20;
    static constexpr const char* userOverrideFile = "/boot/vtuser.override";

    // The program's one configuration, made on first use.
    static Conf* instance();

    // Reads path (empty: the path loaded before) and makes it the configuration; a missing file falls back
    // to "veltra.conf" in the data folder. False, with a log line, when nothing could be loaded; the
    // previous settings then stay. Main thread only.
    bool load(const AString& path);
    // The watched file changed: reloads the path loaded before.
    void fileChanged(const AString& path) override;

    // The member's value when it has exactly the getter's JSON type, else def; never throw, never log.
    AString getString(const AString& key, const AString& def) const;
    bool getBool(const AString& key, bool def) const;
    // A number's leading integer part (12.7 gives 12, 1e3 gives 1); def when it does not fit in an int.
    int getInt(const AString& key, int def) const;

    // "user", with the donation account as default.
    AString user() const;
    // "api": the HTTP JSON API is on (only a JSON true counts).
    bool apiEnabled() const { return getBool("api", false); }
    // The user for a coin symbol (case matters): the first non-empty string member of that name in the
    // objects of "wallets", else "user", else the donation account.
    AString getUser(const AString& symbol) const;
    // "coin_filter" upper-cased; "*" when empty, and " *" appended when it only excludes coins.
    AString coinFilter() const;
    // "rigname" when it consists of letters, digits, "-" and "_" only; else empty text, with one
    // warning per load for a non-empty name.
    AString rigName();
    // Unless "user_override_disabled" is true, an e-mail address in the override file (under 1024 bytes)
    // replaces "user" in the loaded settings (the configuration file stays as it is).
    void applyUserOverride(const AString& file = userOverrideFile);

    void addListener(const std::shared_ptr<IConfNotifier>& listener);
    // Removes the first registration of this listener object.
    void removeListener(const std::shared_ptr<IConfNotifier>& listener);
    // Adds a callable run after every successful load; an empty one is ignored.
    void addCallback(const std::function<void()>& callback);
    // Removes every callback that holds the same plain function; other callables are never removed.
    void removeCallback(const std::function<void()>& callback);
    // Tells the listeners, then the callbacks, each in registration order, with no lock held.
    void notify();

    // The file the settings came from; empty before the first load. Main thread only.
    AString path;
    bool firstLoad = true;
    // The alien pool as configured at the first load; later changes are only warned about. Written
    // before other threads start, read without a lock afterwards.
    bool alienEnable = false;
    AString alienAlgo;
    AString alienPool;
    AString alienUser;
    AString alienPass;
    // Set by no key; the start-up prints a deprecation notice when it is.
    bool www = false;
    bool wwwEnabled() const { return www; }

private:
    struct Alien
    {
        bool enable = false;
        AString algo, pool, user, pass;
        bool operator==(const Alien&) const = default;
    };
    // The parsed object of path, or false after logging why not.
    bool read(const AString& path, vtjs::value& document);
    bool loadMissing(const AString& path);
    Alien readAlien() const;
    // The member of the document, or null; configMutex must be held.
    const vtjs::value* member(const AString& key) const;

    mutable std::shared_mutex configMutex; // readers on every thread, replaced by the main thread
    vtjs::value config;
    std::atomic<bool> rigNameWarned{false};
    std::mutex listenersMutex;
    std::vector<std::shared_ptr<IConfNotifier>> listeners;
    std::mutex callbacksMutex;
    std::vector<std::function<void()>> callbacks;
};
