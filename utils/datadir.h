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
    // Creates each missing subfolder with its parents; an existing entry, even a file, is left alone.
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

private:
    static AString sub(const char* name);

    static inline AString base;
};
