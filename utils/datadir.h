// DataDir: the folder of the program's writable data and its subfolders, decided once at start-up.
#pragma once

#include <sys/types.h>

#include <optional>

#include "vlib/astring.h"

class DataDir
{
public:
    // Takes path (the "-datadir" value) as the first candidate and resolves; false as resolve().
    static bool set(const AString& path);
    // Chooses the first folder the program may write to and enter of the set path, "/var/veltra/" and
    // the home folder's ".veltra" (created when missing). When there is none, logs "Don't have write
    // access to ... Exiting." and returns false: the application then ends with exit code 1.
    static bool resolve();
    // The folder resolve() takes with first as the set path, without making anything: first or
    // "/var/veltra/" when usable, else the home folder's ".veltra/", which may not exist yet.
    static AString choice(const AString& first);
    // Takes chosen (a choice() result) as the data folder, opened as fd (owned from here on), when the
    // process may write to and enter it; else as resolve() fails (fd is closed).
    static bool take(const AString& chosen, int fd);
    // Whether chosen is the home folder's ".veltra/" of a process without a home folder: never made.
    static bool homeless(const AString& chosen);
    // Creates each missing subfolder in the opened folder; an existing entry, even a file or a link that
    // leads nowhere, is left alone.
    static void createAll();
    // The value of HOME, else the password database's home folder of the real user; empty when unknown.
    static AString homePath();

    // The base path, always ending with "/"; each getter resolves first when nothing is chosen yet.
    static AString path();
    static AString firmwarePath();
    static AString cachePath();
    static AString settingsPath();
    static AString logPath();
    static AString backupPath();
    static AString wwwPath(); // never created
    // The user owning the chosen folder; none before one is chosen (it never resolves) or when it cannot
    // be examined.
    static std::optional<uid_t> owner();
    // The chosen folder, opened once when it was chosen (following the path as it stood then), so that
    // what works relative to it stays in that folder whatever becomes of the path; -1 before.
    static int folder() { return descriptor; }

private:
    static AString sub(const char* name);

    static inline AString base;
    static inline int descriptor = -1;
};
