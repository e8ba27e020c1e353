// DataDir: the folder of the program's writable data and its subfolders, decided once at start-up.
#pragma once

#include <sys/types.h>

#include <functional>
#include <optional>
#include <string>

#include "vlib/astring.h"

class ByteArray;
struct Folder;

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
    // Creates each missing subfolder in the opened folder (makeFolder: root's own whatever a default ACL
    // says); an existing entry, even a file or a link that leads nowhere, is left alone.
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
    // The user owning the folder held since it was chosen (folder()); none before one is chosen (it never
    // resolves) or when it cannot be examined.
    static std::optional<uid_t> owner();
    // The chosen folder, opened once when it was chosen (following the path as it stood then), so that
    // what works relative to it stays in that folder whatever becomes of the path; -1 before.
    static int folder() { return descriptor; }

    // Who besides the process's trusted users may change the open file fd at path ("user x (uid 1)"); empty: no
    // one. Set at start by root's process; unset, every file is taken as it is.
    using FileJudge = std::function<AString(int fd, const AString& path)>;
    static void setFileJudge(FileJudge judge);
    // Takes fd (owned from here on; -1: the subfolder is not used) as the subfolder name, in place of
    // what createAll or a first use opened there.
    static void useSubfolder(const AString& name, int fd);
    // The subfolder name ("": the data folder itself) as a Folder: opened once, relative to the data
    // folder (a link there followed), on its first use unless useSubfolder gave it. fd -1 when it is not
    // there or not used.
    static Folder folderOf(const AString& name);
    // Opens the file name of the subfolder sub as openFileNoWait does (relative to the folder's
    // descriptor, never following a link) and judges what it opened by its descriptor: a file another user
    // may change is closed again, said once ("... may be changed by ...: it is not used"), and -1 given
    // with errno EPERM. A refusal for what stands at the name is said once too.
    static int openFile(const AString& sub, const AString& name, int flags, mode_t perms = 0660);
    // The whole of the file name of sub, opened by openFile for reading; nullopt when it is missing,
    // refused or unreadable (errno says why), or holds more than limit bytes (EFBIG).
    static std::optional<ByteArray> readFile(const AString& sub, const AString& name, int64_t limit = INT64_MAX);
    // Replaces the file name of sub with data as writeFileAtomically does, every step relative to the
    // held folder: a folder removed meanwhile gets nothing, and nothing goes where its path leads now.
    // False when the folder is not held or any step fails.
    static bool writeFile(const AString& sub, const AString& name, const std::string& data);
    // Removes the name (a link itself, never what it leads to) from the held folder sub; false when it
    // could not (errno says why).
    static bool removeFile(const AString& sub, const AString& name);

private:
    static AString sub(const char* name);
    static void forgetSubfolders();

    static inline AString base;
    static inline int descriptor = -1;
};
