// Conf: the program's settings, one JSON object read from "veltra.conf" and reloaded when the file changes.
#pragma once

#include <atomic>
#include <functional>
#include <memory>
#include <mutex>
#include <set>
#include <shared_mutex>
#include <tuple>
#include <vector>

#include "config/settings.h"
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

    // Reads path (empty: the path loaded before) and makes it the configuration, with the override's user
    // put in. At the first load a missing file falls back to "veltra.conf" in the data folder, and that
    // one to systemPath; later one leaves the settings and the watch as they are, so the file's next
    // version applies. False, with a
    // log line, when nothing could be loaded; the previous settings then stay. Main thread only.
    bool load(const AString& path);
    // The watched file changed: reloads the path loaded before.
    void fileChanged(const AString& path) override;

    // The key's value when its row in the settings table takes it, else the row's default; never throw.
    // A value refused is warned about once, and again only after a load changed it (see refuse). A key
    // that is not in the table, or of another type, does not compile.
    AString getString(TextKey key) const;
    bool getBool(FlagKey key) const;
    // A whole number within int's range (3, 3e3, 8.0) and the row's range; any other value is refused.
    int getInt(WholeKey key) const;
    // The value of the row's key as the getter of its type reads it (null for an Objects row).
    vtjs::value valueOf(const Setting& row) const;

    // "user", with the donation account as default.
    AString user() const;
    // "api": the HTTP JSON API is on (only a JSON true counts).
    bool apiEnabled() const { return getBool("api"); }
    // The user for a coin symbol (case matters): the first non-empty string member of that name in the
    // objects of "wallets", else "user", else the donation account.
    AString getUser(const AString& symbol) const;
    // The problems the miner would meet in a loaded document, one line each: a key of the settings table
    // whose value its row refuses (the start's warning line, which names the file), "alien_enable" without
    // the keys it needs, and a document with no account (an empty or missing "user"), which noAccount
    // says. The value itself is never shown.
    static std::vector<AString> problemsOf(const vtjs::value& document, const AString& file, bool& noAccount);
    // Why the file is not a configuration the miner loads ("Invalid JSON at line 2, column 12", "not
    // readable: ..."), empty when document holds its object.
    static AString readDocument(const AString& file, vtjs::value& document);

    // "coin_filter" upper-cased; "*" when empty, and " *" appended when it only excludes coins.
    AString coinFilter() const;
    // "rigname" when it consists of letters, digits, "-" and "_" only; else empty text, with one
    // warning per load for a non-empty name.
    AString rigName();
    // Unless "user_override_disabled" is true, an e-mail address in the override file (under 1024 bytes)
    // replaces "user" in the loaded settings and in those of every later load that does not set that key
    // true (the configuration file stays as it is). Disabled, the file is read at the first later load
    // that no longer sets the key true. Nothing before the first load. Main thread only.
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
    // The last fallback of the first load: where the Debian package keeps the service's configuration, so
    // that root's commands find it with no option. Tests point it elsewhere.
    AString systemPath = "/etc/veltra/veltra.conf";
    // Set by start-up for root's command that acts as the data folder's owner: at the first load, the data
    // folder's veltra.conf that is no regular file or cannot be read or parsed gives way to systemPath,
    // with one line saying so.
    bool systemFallback = false;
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
    // The parsed object of path, or false after logging why not (why given: put there instead).
    bool read(const AString& path, vtjs::value& document, AString* why = nullptr);
    // Why path names no file within the size limit; empty when it does.
    static AString unfitToRead(const AString& path);
    bool loadMissing(const AString& path);
    // "user_override_disabled" is true in the document.
    static bool overrideDisabled(const vtjs::value& document);
    // The e-mail address in the override file, its finding logged; empty when it has none.
    static AString overrideAddress(const AString& file);
    // Makes user the "user" member of the document (an object), adding it when missing.
    static void putUser(vtjs::value& document, const AString& user);
    Alien readAlien() const;
    // The member of the document, or null; configMutex must be held.
    const vtjs::value* member(const AString& key) const;
    // Warns that the key's value is refused and the default used; once per key, value and warning.
    void refuse(const Setting& row, const vtjs::value& value, const char* wrong) const;
    // Forgets the warnings of keys whose value the document just loaded no longer has; configMutex held.
    void forgetChangedRefusals();

    mutable std::shared_mutex configMutex; // readers on every thread, replaced by the main thread
    vtjs::value config;
    // The address the override file gave, put into every document loaded after it; main thread only.
    AString overrideUser;
    // The override file, while the settings kept it from being read; main thread only.
    AString unreadOverride;
    std::atomic<bool> rigNameWarned{false};
    // The refusals warned about, as key, the value's JSON text and the warning, so that a setting read
    // every few milliseconds is named once, not at every read.
    mutable std::mutex refusedMutex;
    mutable std::set<std::tuple<std::string, std::string, std::string>> refusedWarned;
    std::mutex listenersMutex;
    std::vector<std::shared_ptr<IConfNotifier>> listeners;
    std::mutex callbacksMutex;
    std::vector<std::function<void()>> callbacks;
};

// The program's configuration, as its readers name it: conf().getBool("logdebug").
inline Conf& conf()
{
    return *Conf::instance();
}
