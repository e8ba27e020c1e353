// What root's process makes in its data folder gives no other user a right, whatever default ACL the data
// folder or a subfolder carries; where root cannot take such rights away, the folder is refused with the
// mend. Each run is real root in a mount namespace of its own, on a tmpfs: the host's folders stay as they
// are.
#include <acl/libacl.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <linux/audit.h>
#include <linux/filter.h>
#include <linux/seccomp.h>
#include <sched.h>
#include <sys/acl.h>
#include <sys/mount.h>
#include <sys/prctl.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/xattr.h>
#include <unistd.h>

#include <cstddef>
#include <cstdio>
#include <cstdlib>
#include <functional>
#include <string>
#include <vector>

#include "datafolder/datafiles.h"
#include "datafolder/folderowner.h"
#include "tests/support/scratchdir.h"
#include "utils/datadir.h"
#include "vlib/afile.h"
#include "vlib/atomicwrite.h"
#include "vlib/console.h"
#include "vlib/logging.h"
#include "vlib/ownmade.h"

namespace {

constexpr uid_t nobodyUid = 65534;

// The ACLs a case puts on its folder, in setfacl's long text.
struct AclCase
{
    const char* name;
    const char* defaults;
    const char* access; // nullptr: the mode bits alone
};

const AclCase aclCases[] = {
    {"user entry", "u::rwx,g::r-x,o::r-x,u:65534:rwx,m::rwx", nullptr},
    {"group entry", "u::rwx,g::r-x,o::r-x,g:65534:rwx,m::rwx", nullptr},
    {"other entry", "u::rwx,g::r-x,o::rwx", nullptr},
    {"owning group entry", "u::rwx,g::rwx,o::r-x", nullptr},
    {"reading user under a wide mask", "u::rwx,g::r-x,o::r-x,u:65534:r-x,m::rwx", nullptr},
    {"default and access entries", "u::rwx,g::r-x,o::r-x,u:65534:rwx,g:65534:rwx,m::rwx",
     "u::rwx,g::r-x,o::r-x,u:65534:r-x,m::r-x"},
};

// The folders a case puts its ACL on: the data folder itself, then each subfolder root uses.
const char* const places[] = {"", "log", "firmware", "cache", "backup"};

// Sets an ACL of the given type from its text on path; false when the system refuses it.
bool setTextAcl(const std::string& path, const char* text, acl_type_t type)
{
    acl_t acl = acl_from_text(text);
    const bool set = acl && acl_set_file(path.c_str(), type, acl) == 0;
    if (acl)
        acl_free(acl);
    return set;
}

// The rights another user has on the open object through its ACL, read back by the system's library: each
// named entry's under the mask, and any write the owning group or everyone has. Empty: none.
std::string othersRights(int fd)
{
    acl_t acl = acl_get_fd(fd);
    if (!acl)
        return "no ACL could be read";
    acl_permset_t maskSet = nullptr;
    std::string rights;
    const auto has = [](acl_permset_t set, acl_perm_t perm) { return set && acl_get_perm(set, perm) == 1; };
    acl_entry_t entry;
    for (int which = ACL_FIRST_ENTRY; acl_get_entry(acl, which, &entry) == 1; which = ACL_NEXT_ENTRY) {
        acl_tag_t tag;
        acl_get_tag_type(entry, &tag);
        if (tag == ACL_MASK)
            acl_get_permset(entry, &maskSet);
    }
    const auto effective = [&](acl_permset_t set, acl_perm_t perm) {
        return has(set, perm) && (!maskSet || has(maskSet, perm));
    };
    for (int which = ACL_FIRST_ENTRY; acl_get_entry(acl, which, &entry) == 1; which = ACL_NEXT_ENTRY) {
        acl_tag_t tag;
        acl_permset_t set;
        acl_get_tag_type(entry, &tag);
        acl_get_permset(entry, &set);
        const bool any = effective(set, ACL_READ) || effective(set, ACL_WRITE) || effective(set, ACL_EXECUTE);
        if ((tag == ACL_USER || tag == ACL_GROUP) && any)
            rights += tag == ACL_USER ? " a named user's" : " a named group's";
        if (tag == ACL_GROUP_OBJ && effective(set, ACL_WRITE))
            rights += " the owning group's write";
        if (tag == ACL_OTHER && has(set, ACL_WRITE))
            rights += " everyone's write";
    }
    acl_free(acl);
    return rights;
}

// Whether the open folder passes an ACL on to what is made in it.
bool hasDefaultAcl(int fd)
{
    acl_t acl = acl_get_file(("/proc/self/fd/" + std::to_string(fd)).c_str(), ACL_TYPE_DEFAULT);
    int entries = 0;
    acl_entry_t entry;
    for (int which = ACL_FIRST_ENTRY; acl && acl_get_entry(acl, which, &entry) == 1; which = ACL_NEXT_ENTRY)
        ++entries;
    if (acl)
        acl_free(acl);
    return entries > 0;
}

// The system's architecture as seccomp names it; 0 where the test does not know it.
#if defined(__x86_64__)
constexpr unsigned filterArch = AUDIT_ARCH_X86_64;
#elif defined(__aarch64__)
constexpr unsigned filterArch = AUDIT_ARCH_AARCH64;
#else
constexpr unsigned filterArch = 0;
#endif

// Keeps the system from removing an ACL through a descriptor (fremovexattr answers EOPNOTSUPP), as a file
// system would whose ACLs the process cannot set; false when no filter could be set.
bool refuseAclRemoval()
{
    sock_filter filter[] = {
        BPF_STMT(BPF_LD | BPF_W | BPF_ABS, offsetof(seccomp_data, arch)),
        BPF_JUMP(BPF_JMP | BPF_JEQ | BPF_K, filterArch, 1, 0),
        BPF_STMT(BPF_RET | BPF_K, SECCOMP_RET_ALLOW),
        BPF_STMT(BPF_LD | BPF_W | BPF_ABS, offsetof(seccomp_data, nr)),
        BPF_JUMP(BPF_JMP | BPF_JEQ | BPF_K, SYS_fremovexattr, 0, 1),
        BPF_STMT(BPF_RET | BPF_K, SECCOMP_RET_ERRNO | (EOPNOTSUPP & SECCOMP_RET_DATA)),
        BPF_STMT(BPF_RET | BPF_K, SECCOMP_RET_ALLOW),
    };
    sock_fprog program{static_cast<unsigned short>(sizeof filter / sizeof filter[0]), filter};
    return filterArch != 0 && prctl(PR_SET_NO_NEW_PRIVS, 1, 0, 0, 0) == 0 &&
           prctl(PR_SET_SECCOMP, SECCOMP_MODE_FILTER, &program) == 0;
}

// What fn writes to standard error (the log's lines, with logToStderr).
std::string stderrOf(const std::function<void()>& fn)
{
    std::fflush(stderr);
    FILE* sink = std::tmpfile();
    const int saved = dup(STDERR_FILENO);
    dup2(fileno(sink), STDERR_FILENO);
    fn();
    std::fflush(stderr);
    dup2(saved, STDERR_FILENO);
    close(saved);
    std::string text;
    std::rewind(sink);
    for (int c; (c = std::fgetc(sink)) != EOF;)
        text += char(c);
    std::fclose(sink);
    return text;
}

// One case's world: a fresh tmpfs as the data folder, the place's subfolder made and both ACLs set on it.
bool arrange(const std::string& data, const char* place, const AclCase& acl)
{
    umount2(data.c_str(), MNT_DETACH);
    if (mount("tmpfs", data.c_str(), "tmpfs", 0, "mode=755") != 0)
        return false;
    const std::string folder = *place ? data + "/" + place : data;
    if (*place && mkdir(folder.c_str(), 0755) != 0)
        return false;
    return setTextAcl(folder, acl.defaults, ACL_TYPE_DEFAULT) &&
           (!acl.access || setTextAcl(folder, acl.access, ACL_TYPE_ACCESS));
}

// Opens the data folder and its subfolders as the start does (as root's process: each subfolder judged and
// held); the refusals' text, empty when every folder was taken.
std::string openAsTheStartDoes(const std::string& data)
{
    return stderrOf([&] {
        if (!openDataFolder(data))
            return;
        DataDir::createAll();
        for (const char* name : {"cache", "firmware", "backup", "log"}) {
            JudgedWay way = judgedSubfolder(DataDir::folder(), DataDir::path(), name);
            if (!way.holders.empty())
                std::fprintf(stderr, "%s: %s\n", name, mendText(way.holders, "chown").c_str());
            DataDir::useSubfolder(name, way.holders.empty() ? way.folder.release() : -1);
        }
    });
}

// What root makes in the held folder sub ("": the data folder), each as the miner makes it: a log line's
// file, a download's temporary file, a cache written whole, a folder; what gives another user a right, or
// has another mode than it would have without any ACL (umask 022), said. Empty: all as they should be.
std::string checkMade(const char* sub)
{
    const Folder folder = DataDir::folderOf(sub);
    if (folder.fd < 0)
        return std::string("no folder held at ") + sub;
    std::string faults;
    const auto check = [&](const std::string& what, int fd, mode_t mode) {
        struct stat made;
        if (fd < 0 || fstat(fd, &made) != 0) {
            faults += what + " was not made; ";
            return;
        }
        const std::string rights = othersRights(fd);
        if (!rights.empty())
            faults += what + " gives" + rights + "; ";
        if ((made.st_mode & 07777) != mode)
            faults += what + " has mode " + std::to_string(made.st_mode & 07777) + "; ";
        if (S_ISDIR(made.st_mode) && hasDefaultAcl(fd))
            faults += what + " passes a default ACL on; ";
    };
    const auto reopened = [&](const char* name) { return openat(folder.fd, name, O_RDONLY | O_CLOEXEC); };

    setLogFile(folder, "error.log", "error");
    logError("a line");
    removeLogFile("error");
    int fd = reopened("error.log");
    check("the log file", fd, 0644);
    close(fd);
    const TemporaryFile download = createTemporaryFile(folder, ".download-image.img", 0666);
    check("the download's temporary file", download.file ? fileno(download.file) : -1, 0644);
    if (download.file)
        std::fclose(download.file);
    writeFileAtomically(folder, "whole.cache", "written whole");
    fd = reopened("whole.cache");
    check("the cache written whole", fd, 0640);
    close(fd);
    fd = makeFolder(folder.fd, "made");
    check("the folder made", fd, 0755);
    close(fd);
    return faults;
}

class RootsMade : public ::testing::Test
{
protected:
    void SetUp() override
    {
        if (geteuid() != 0)
            GTEST_SKIP() << "needs root to make files as root and give folders to other users";
        GTEST_FLAG_SET(death_test_style, "threadsafe");
        data = scratch.path("data");
        mkdir(data.c_str(), 0755);
    }
    // Runs body in a child of its own mount namespace with umask 022; the child's exit code is the test's.
    void inNamespace(const std::function<int()>& body)
    {
        EXPECT_EXIT(
            {
                umask(022);
                logToStderr = true;
                if (unshare(CLONE_NEWNS) != 0 ||
                    mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0)
                    std::_Exit(2);
                std::_Exit(body());
            },
            ::testing::ExitedWithCode(0), "");
    }
    ScratchDir scratch;
    std::string data;
};

// Every default ACL on the data folder or on a subfolder: root takes the folder, and all it makes there
// (the subfolders it makes in the data folder too) has the mode it would have without the ACL, gives no
// other user a right and passes no ACL on.
TEST_F(RootsMade, NothingRootMakesGivesAnotherUserARight)
{
    inNamespace([&] {
        int faults = 0;
        for (const AclCase& acl : aclCases)
            for (const char* place : places) {
                if (!arrange(data, place, acl))
                    return 3;
                const std::string refused = openAsTheStartDoes(data);
                std::string found = refused.empty() ? "" : "refused: " + refused;
                for (const char* sub : {"", "log", "firmware", "cache", "backup"})
                    if (found.empty()) {
                        const std::string made = checkMade(sub);
                        found = made.empty() ? "" : std::string("in ") + sub + "/: " + made;
                    }
                if (!found.empty()) {
                    std::fprintf(stderr, "%s at %s/: %s\n", acl.name, place, found.c_str());
                    ++faults;
                }
            }
        return faults;
    });
}

// Where the system keeps root from removing an ACL, a folder whose default ACL would give others rights is
// refused, the advice naming that ACL and setfacl -k; after that advice is followed, the folder is taken.
// A folder with no default ACL needs no removal and is taken all the same.
TEST_F(RootsMade, AFolderWhoseDefaultAclRootCannotTakeAwayIsRefusedUntilTheAclGoes)
{
    if (filterArch == 0)
        GTEST_SKIP() << "no seccomp filter of the test's for this architecture";
    inNamespace([&] {
        int faults = 0;
        const auto fault = [&](const std::string& what) {
            std::fprintf(stderr, "%s\n", what.c_str());
            ++faults;
        };
        if (!refuseAclRemoval())
            return 4;
        for (const char* place : places) {
            if (!arrange(data, place, aclCases[0]))
                return 3;
            const std::string folder = *place ? data + "/" + place : data;
            const std::string mend = "setfacl -k " + folder;
            const std::string refused = openAsTheStartDoes(data);
            if (refused.find(mend) == std::string::npos)
                fault(std::string("no ") + mend + " in: " + refused);
            if (!*place && refused.find("the default ACL of " + folder) == std::string::npos)
                fault("the data folder's refusal names no default ACL: " + refused);
            if (std::string(place) != "" && DataDir::folderOf(place).fd >= 0)
                fault(std::string(place) + " is held though refused");
            // The advice followed (setfacl -k removes by path, which the filter lets through).
            if (removexattr(folder.c_str(), "system.posix_acl_default") != 0)
                return 5;
            const std::string again = openAsTheStartDoes(data);
            if (!again.empty())
                fault("still refused after " + mend + ": " + again);
            else if (const std::string made = checkMade(place); !made.empty())
                fault(std::string("after the mend, in ") + place + "/: " + made);
        }
        umount2(data.c_str(), MNT_DETACH);
        if (mount("tmpfs", data.c_str(), "tmpfs", 0, "mode=755") != 0)
            return 3;
        if (const std::string refused = openAsTheStartDoes(data); !refused.empty())
            fault("a folder without default ACL refused: " + refused);
        return faults;
    });
}

// Another user's own data folder keeps its default ACL: what that user's process makes gets the entries
// the folder's owner chose.
TEST_F(RootsMade, AnotherUsersFolderKeepsItsDefaultAcl)
{
    inNamespace([&] {
        const AclCase another{"another user's entry", "u::rwx,g::r-x,o::r-x,u:4242:rwx,m::rwx", nullptr};
        if (!arrange(data, "", another) || chown(data.c_str(), nobodyUid, nobodyUid) != 0)
            return 3;
        if (setresgid(nobodyUid, nobodyUid, nobodyUid) != 0 || setresuid(nobodyUid, nobodyUid, nobodyUid) != 0)
            return 4;
        if (!openDataFolder(data))
            return 5;
        const NoWaitOpen file =
            openFileNoWait(DataDir::folderOf(""), "error.log", O_WRONLY | O_CREAT | O_APPEND, 0666);
        const std::string rights = othersRights(file.fd);
        std::fprintf(stderr, "rights: %s\n", rights.c_str());
        return rights.find("a named user's") != std::string::npos ? 0 : 1;
    });
}

} // namespace
