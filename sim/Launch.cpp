#include "Launch.h"

#include "SimulatedBox.h"
#include "common/BoxWiring.h"

#include <fcntl.h>
#include <sched.h>
#include <signal.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <sys/statvfs.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <mutex>
#include <sstream>
#include <utility>

extern char** environ;

namespace sim {

namespace {

// A machine's folder shown to the command through an overlay whose upper
// layer is the command's own: it sees the folder, and its writes there
// never reach the machine.
struct PrivateFolder {
    std::string folder;  // "/etc"
    std::string upper, work, options;
    // The mounts below the folder, which the overlay does not show, and
    // where the child finds them again: a recursive bind of the folder in
    // the scratch.
    std::string lower;
    std::vector<std::string> mounts, mountSources;
};

// Everything the child needs, made before fork: after it, a process with
// other threads may only make plain system calls.
struct ChildPlan {
    std::vector<std::string> argv;
    std::vector<std::string> env;
    // An ordinary user's commands join this user namespace; -1 for root.
    int userNamespace = -1;
    std::string scratch, upperConfig;
    PrivateFolder etc;
    // The box's record folder and boot id (sim/SimulatedBox.h), shown at
    // the box's paths. Where the machine has no record folder to show it on
    // (no package installed), /var/lib is made private too, and the folder
    // made in its upper layer; where it has one, the machine's is covered.
    std::string recordFolder, bootIdFile, upperRecordParent, upperRecord;
    std::optional<PrivateFolder> varLib;
    RecordPlace record = RecordPlace::Box;
    // For a missing place where the machine has the folder: an empty one
    // shown over its parent.
    std::string emptyParent, recordParent;
    std::optional<std::string> config;
    std::string upperNames;
    std::optional<std::string> names;
    std::string upperBoot;
    std::optional<std::string> boot;
    std::string dev;
    std::optional<std::string> systemLog;
    // Our working folder, entered again once /etc is private: a folder in
    // /etc would otherwise still be the machine's own.
    std::string workingFolder;
    int stdoutFd = -1, stderrFd = -1;
    std::vector<int> passFds;  // sorted, each above 2
};

// The folder of the box's state, shown as the machine's with the box's own
// record in it.
constexpr const char* VAR_LIB = "/var/lib";

// Debian keeps i2c-tools and other administration programs here; an
// ordinary user's PATH often lacks them.
constexpr const char* ADMIN_FOLDERS[] = {"/usr/sbin", "/sbin"};
// The C library's search path where PATH is unset.
constexpr const char* DEFAULT_PATH = "/bin:/usr/bin";

std::string withAdminFolders(const std::string& path) {
    std::string result = path;
    for (const char* folder : ADMIN_FOLDERS) {
        const std::string padded = ":" + result + ":";
        if (padded.find(std::string(":") + folder + ":") == std::string::npos)
            result += (result.empty() ? "" : ":") + std::string(folder);
    }
    return result;
}

// Ours, with umockdev's preload library first and the administration
// folders at the end of PATH.
std::vector<std::string> commandEnvironment() {
    std::vector<std::string> env;
    std::string preload = std::string("LD_PRELOAD=") + PRELOAD_LIBRARY;
    const std::string key = "LD_PRELOAD=";
    const std::string pathKey = "PATH=";
    std::string path = DEFAULT_PATH;
    for (char** e = environ; *e; ++e) {
        std::string entry = *e;
        if (entry.rfind(pathKey, 0) == 0) {
            path = entry.substr(pathKey.size());
        } else if (entry.rfind(key, 0) != 0) {
            env.push_back(entry);
        } else if (entry.find(PRELOAD_LIBRARY) != std::string::npos) {
            preload = entry;  // a test process that runs under the preload already
        } else if (entry.size() > key.size()) {
            preload += ":" + entry.substr(key.size());
        }
    }
    env.push_back(pathKey + withAdminFolders(path));
    env.push_back(preload);
    return env;
}

// A mount point as /proc/self/mountinfo writes it: space, tab, newline and
// backslash as octal escapes.
std::string unescapeMountPoint(const std::string& text) {
    std::string result;
    for (size_t i = 0; i < text.size(); ++i) {
        if (text[i] == '\\' && i + 3 < text.size()) {
            const std::string digits = text.substr(i + 1, 3);
            if (digits.find_first_not_of("01234567") == std::string::npos) {
                result += static_cast<char>((digits[0] - '0') * 64 + (digits[1] - '0') * 8 + (digits[2] - '0'));
                i += 3;
                continue;
            }
        }
        result += text[i];
    }
    return result;
}

// The outermost mounts below folder (a container's /etc/hosts, say), but
// not one on the box's own files: there the command sees what --config,
// --names and --boot say.
std::vector<std::string> mountsBelow(const std::string& folder) {
    std::vector<std::string> points;
    std::ifstream in("/proc/self/mountinfo");
    for (std::string line; std::getline(in, line);) {
        std::istringstream fields(line);
        std::string id, parent, device, root, point;
        if (!(fields >> id >> parent >> device >> root >> point)) continue;
        point = unescapeMountPoint(point);
        if (point.rfind(folder + "/", 0) == 0 && point != box::PORT_CONFIG_PATH && point != box::NAMES_CONFIG_PATH &&
            point != box::BOOT_CONFIG_PATH)
            points.push_back(point);
    }
    std::sort(points.begin(), points.end());
    std::vector<std::string> outermost;
    for (const auto& point : points) {
        const bool inside = std::any_of(outermost.begin(), outermost.end(), [&point](const std::string& outer) {
            return point == outer || point.rfind(outer + "/", 0) == 0;
        });
        if (!inside) outermost.push_back(point);
    }
    return outermost;
}

// The first byte of a failure report: which part of the start failed.
constexpr char FAILED_ETC = 'e';
constexpr char FAILED_START = 's';

// The child's file calls go straight to the kernel: test programs run under
// umockdev's preload library, whose wrappers of these take locks that
// another thread may have held at fork, never to be released in the child.
int rawOpen(const char* path, int flags, mode_t mode) {
    return static_cast<int>(::syscall(SYS_openat, AT_FDCWD, path, flags, mode));
}
ssize_t rawWrite(int fd, const void* bytes, size_t count) { return ::syscall(SYS_write, fd, bytes, count); }
void rawClose(int fd) { ::syscall(SYS_close, fd); }
int rawMkdir(const char* path, mode_t mode) { return static_cast<int>(::syscall(SYS_mkdirat, AT_FDCWD, path, mode)); }
int rawChdir(const char* path) { return static_cast<int>(::syscall(SYS_chdir, path)); }

bool inEtc(const std::string& path) { return path == "/etc" || path.rfind("/etc/", 0) == 0; }

// Reports a failed step to the parent through the error pipe and ends the
// child: which part failed, errno, the step; the parent words the reason.
[[noreturn]] void fail(int errorPipe, char part, const char* step) {
    const int saved = errno;
    char report[1024];
    report[0] = part;
    std::memcpy(report + 1, &saved, sizeof saved);
    const size_t head = 1 + sizeof saved;
    const size_t length = std::min(std::strlen(step), sizeof report - head);
    std::memcpy(report + head, step, length);
    (void)!rawWrite(errorPipe, report, head + length);  // one write: a pipe keeps it whole
    _exit(127);
}

// reason: the step that failed and why.
std::string privateEtcFailure(const std::string& reason) {
    return "cannot give the command a private /etc (" + reason +
           "); this needs root, or unprivileged user namespaces and overlay mounts in them";
}

std::string failedStep(const std::string& step, int error) { return step + ": " + std::strerror(error); }

// The reason that a report of fail() gives, in words.
std::string failureText(const std::string& report) {
    int reason = 0;
    std::memcpy(&reason, report.data() + 1, std::min(sizeof reason, report.size() - 1));
    const std::string text = failedStep(report.substr(std::min(report.size(), 1 + sizeof reason)), reason);
    return report[0] == FAILED_ETC ? privateEtcFailure(text) : text;
}

bool writeFile(const char* path, const std::string& text) {
    const int fd = rawOpen(path, O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
    if (fd < 0) return false;
    const bool ok = rawWrite(fd, text.data(), text.size()) == static_cast<ssize_t>(text.size());
    rawClose(fd);
    return ok;
}

// A mount's flags as statvfs reports them, and the mount flags that keep
// them on a remount.
constexpr std::pair<unsigned long, unsigned long> KEPT_MOUNT_FLAGS[] = {
    {ST_NOSUID, MS_NOSUID},   {ST_NODEV, MS_NODEV},           {ST_NOEXEC, MS_NOEXEC},
    {ST_NOATIME, MS_NOATIME}, {ST_NODIRATIME, MS_NODIRATIME}, {ST_RELATIME, MS_RELATIME},
};

// The folder's layers made in the scratch; what goes into its upper layer
// is written before the overlay is mounted.
void prepareLayers(const PrivateFolder& layers, int errorPipe) {
    const auto failed = [errorPipe](const char* step) { fail(errorPipe, FAILED_ETC, step); };
    if (rawMkdir(layers.upper.c_str(), 0755) != 0 || rawMkdir(layers.work.c_str(), 0700) != 0)
        failed("make overlay folders");
    if (!layers.mounts.empty() &&
        (rawMkdir(layers.lower.c_str(), 0700) != 0 ||
         ::mount(layers.folder.c_str(), layers.lower.c_str(), nullptr, MS_BIND | MS_REC, nullptr) != 0))
        failed("keep the mounts below a private folder");
}

void mountLayers(const PrivateFolder& layers, int errorPipe) {
    const auto failed = [errorPipe](const char* step) { fail(errorPipe, FAILED_ETC, step); };
    if (::mount("overlay", layers.folder.c_str(), "overlay", 0, layers.options.c_str()) != 0)
        failed("mount an overlay on a private folder");
    // The mounts below the folder again, read-only, so that writes there
    // cannot reach the machine either. A remount keeps the flags it may not
    // drop.
    for (size_t i = 0; i < layers.mounts.size(); ++i) {
        const char* point = layers.mounts[i].c_str();
        struct statvfs flags {};
        if (::mount(layers.mountSources[i].c_str(), point, nullptr, MS_BIND | MS_REC, nullptr) != 0 ||
            ::statvfs(point, &flags) != 0)
            failed("show the mounts below a private folder");
        unsigned long kept = 0;
        for (const auto& [mounted, remount] : KEPT_MOUNT_FLAGS)
            if (flags.f_flag & mounted) kept |= remount;
        if (::mount(nullptr, point, nullptr, MS_REMOUNT | MS_BIND | MS_RDONLY | kept, nullptr) != 0)
            failed("make the mounts below a private folder read-only");
    }
}

void makePrivateEtc(const ChildPlan& plan, int errorPipe) {
    const auto failed = [errorPipe](const char* step) { fail(errorPipe, FAILED_ETC, step); };
    // Our own user namespace gives an ordinary user the mount rights.
    if (plan.userNamespace >= 0 && ::setns(plan.userNamespace, CLONE_NEWUSER) != 0)
        failed("join the user namespace");
    if (::unshare(CLONE_NEWNS) != 0) failed("unshare mount namespace");
    if (::mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0) failed("make / private");
    if (::mount("tmpfs", plan.scratch.c_str(), "tmpfs", 0, "mode=0700") != 0) failed("mount tmpfs");
    prepareLayers(plan.etc, errorPipe);
    if (plan.varLib) prepareLayers(*plan.varLib, errorPipe);
    if (plan.config && !writeFile(plan.upperConfig.c_str(), *plan.config)) failed("write config");
    if (plan.names && !writeFile(plan.upperNames.c_str(), *plan.names)) failed("write names");
    if (plan.boot && !writeFile(plan.upperBoot.c_str(), *plan.boot)) failed("write the boot file");
    // The record's folder where the box's is shown, whether or not the
    // machine has its parent.
    const bool shown = !plan.recordFolder.empty() && plan.record != RecordPlace::Missing;
    if (plan.varLib && rawMkdir(plan.upperRecordParent.c_str(), 0755) != 0)
        failed("make the record's folder");
    if (plan.varLib && shown && rawMkdir(plan.upperRecord.c_str(), 0755) != 0) failed("make the record's folder");
    if (!plan.varLib && !plan.recordFolder.empty() && !shown && rawMkdir(plan.emptyParent.c_str(), 0755) != 0)
        failed("make the record's folder");
    mountLayers(plan.etc, errorPipe);
    if (plan.varLib) mountLayers(*plan.varLib, errorPipe);
    if (shown && ::mount(plan.recordFolder.c_str(), box::OUTPUT_RECORD_FOLDER, nullptr, MS_BIND, nullptr) != 0)
        failed("show the box's record");
    if (shown && plan.record == RecordPlace::ReadOnly &&
        ::mount(nullptr, box::OUTPUT_RECORD_FOLDER, nullptr, MS_REMOUNT | MS_BIND | MS_RDONLY, nullptr) != 0)
        failed("make the box's record read-only");
    if (!plan.varLib && !plan.recordFolder.empty() && !shown) {
        if (::mount(plan.emptyParent.c_str(), plan.recordParent.c_str(), nullptr, MS_BIND, nullptr) != 0)
            failed("hide the record's folder");
    }
    if (!plan.bootIdFile.empty() && ::mount(plan.bootIdFile.c_str(), box::BOOT_ID_PATH, nullptr, MS_BIND, nullptr) != 0)
        failed("show the box's boot id");
    // Without a config, hide one that the machine may have.
    if (!plan.config && ::unlink(box::PORT_CONFIG_PATH) != 0 && errno != ENOENT) failed("hide /etc/veltrane.conf");
    if (!plan.names && ::unlink(box::NAMES_CONFIG_PATH) != 0 && errno != ENOENT) failed("hide the names file");
    if (!plan.boot && ::unlink(box::BOOT_CONFIG_PATH) != 0 && errno != ENOENT) failed("hide the boot file");
    // Elsewhere a folder that cannot be entered again is still the same one.
    if (!plan.workingFolder.empty() && rawChdir(plan.workingFolder.c_str()) != 0 && inEtc(plan.workingFolder))
        failed("enter the working folder in the private /etc");
}

// Whether / is the root of a mount; true where the kernel cannot tell. In
// a chroot whose folder is not a mount point, / cannot be made private,
// and an ordinary user cannot make a user namespace at all.
bool rootIsMountPoint() {
    struct statx root {};
    if (::statx(AT_FDCWD, "/", 0, STATX_BASIC_STATS, &root) != 0) return true;
    if (!(root.stx_attributes_mask & STATX_ATTR_MOUNT_ROOT)) return true;
    return (root.stx_attributes & STATX_ATTR_MOUNT_ROOT) != 0;
}

// An ordinary user's commands all run in one user namespace of this
// process's, mapped to ourselves so that they keep our identity. The kernel
// shows a process's descriptors, and so who holds the bus lock, to a
// process of another user namespace only if it may trace that process:
// commands in namespaces of their own could never see each other's locks,
// as processes of one user on a real box do. The namespace lasts while our
// descriptor of it is open; the process that makes it ends at once.
class SharedUserNamespace {
public:
    // The namespace's descriptor, made at the first call; -1 with error set
    // where it cannot be made.
    int get(std::string& error) {
        const std::lock_guard<std::mutex> lock(mutex_);
        if (fd_ < 0 && error_.empty()) make();
        error = error_;
        return fd_;
    }

private:
    void make() {
        const std::string uidMap = std::to_string(::geteuid()) + " " + std::to_string(::geteuid()) + " 1";
        const std::string gidMap = std::to_string(::getegid()) + " " + std::to_string(::getegid()) + " 1";
        int report[2], release[2];
        if (::pipe2(report, O_CLOEXEC) != 0) {
            error_ = privateEtcFailure(failedStep("make a pipe", errno));
            return;
        }
        if (::pipe2(release, O_CLOEXEC) != 0) {
            error_ = privateEtcFailure(failedStep("make a pipe", errno));
            ::close(report[0]);
            ::close(report[1]);
            return;
        }
        const pid_t pid = ::fork();
        if (pid == 0) {
            rawClose(report[0]);
            rawClose(release[1]);
            if (::unshare(CLONE_NEWUSER) != 0) fail(report[1], FAILED_ETC, "unshare user namespace");
            if (!writeFile("/proc/self/setgroups", "deny")) fail(report[1], FAILED_ETC, "write /proc/self/setgroups");
            if (!writeFile("/proc/self/uid_map", uidMap)) fail(report[1], FAILED_ETC, "write /proc/self/uid_map");
            if (!writeFile("/proc/self/gid_map", gidMap)) fail(report[1], FAILED_ETC, "write /proc/self/gid_map");
            const char ready = 0;
            (void)!rawWrite(report[1], &ready, 1);
            char none;
            while (::syscall(SYS_read, release[0], &none, 1) < 0 && errno == EINTR) {
            }
            _exit(0);
        }
        ::close(report[1]);
        ::close(release[0]);
        if (pid < 0) {
            error_ = privateEtcFailure(failedStep("start a process", errno));
        } else {
            // One write, the ready byte or fail()'s report: a pipe keeps it whole.
            char buffer[1024];
            ssize_t n;
            while ((n = ::read(report[0], buffer, sizeof buffer)) < 0 && errno == EINTR) {
            }
            const std::string answer(buffer, static_cast<size_t>(std::max<ssize_t>(n, 0)));
            if (answer.size() == 1) {
                fd_ = ::open(("/proc/" + std::to_string(pid) + "/ns/user").c_str(), O_RDONLY | O_CLOEXEC);
                if (fd_ < 0) error_ = privateEtcFailure(failedStep("open the user namespace", errno));
            } else if (answer.empty()) {
                error_ = privateEtcFailure("unshare user namespace: ended without a report");
            } else {
                error_ = failureText(answer);
            }
        }
        ::close(release[1]);
        ::close(report[0]);
        if (pid > 0)
            while (::waitpid(pid, nullptr, 0) < 0 && errno == EINTR) {
            }
    }

    std::mutex mutex_;
    int fd_ = -1;
    std::string error_;
};

bool makeEmptyFile(const std::string& path) {
    const int fd = rawOpen(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0644);
    if (fd < 0) return false;
    rawClose(fd);
    return true;
}

// A /dev of the command's own with /dev/null and the socket as /dev/log.
// The bus node is umockdev's, which its preload finds in the testbed: a
// link to a terminal of /dev/pts, which is kept.
void makePrivateDev(const ChildPlan& plan, int errorPipe) {
    const auto failed = [errorPipe](const char* step) { fail(errorPipe, FAILED_ETC, step); };
    const std::string null = plan.dev + "/null";
    const std::string log = plan.dev + "/log";
    const std::string terminals = plan.dev + "/pts";
    if (rawMkdir(plan.dev.c_str(), 0755) != 0 || !makeEmptyFile(null) || !makeEmptyFile(log) ||
        rawMkdir(terminals.c_str(), 0755) != 0)
        failed("make the private /dev");
    if (::mount("/dev/null", null.c_str(), nullptr, MS_BIND, nullptr) != 0 ||
        ::mount("/dev/pts", terminals.c_str(), nullptr, MS_BIND | MS_REC, nullptr) != 0 ||
        ::mount(plan.systemLog->c_str(), log.c_str(), nullptr, MS_BIND, nullptr) != 0 ||
        ::mount(plan.dev.c_str(), "/dev", nullptr, MS_BIND | MS_REC, nullptr) != 0)
        failed("mount the private /dev");
}

// Marks every descriptor above 2 close-on-exec except those in keep.
bool closeOthersOnExec(const std::vector<int>& keep) {
    unsigned int from = STDERR_FILENO + 1;
    for (const int fd : keep) {
        const auto kept = static_cast<unsigned int>(fd);
        if (kept > from && ::close_range(from, kept - 1, CLOSE_RANGE_CLOEXEC) != 0) return false;
        from = kept + 1;
    }
    return ::close_range(from, ~0U, CLOSE_RANGE_CLOEXEC) == 0;
}

// A command starts as from a shell: whatever we ignore or block (Ctrl-C
// while we wait, the library's SIGPIPE) is its own to decide again.
void defaultSignals() {
    struct sigaction action {};
    action.sa_handler = SIG_DFL;
    for (int sig = 1; sig < NSIG; ++sig) ::sigaction(sig, &action, nullptr);  // KILL and STOP refuse: fine
    sigset_t none;
    ::sigemptyset(&none);
    ::sigprocmask(SIG_SETMASK, &none, nullptr);
}

[[noreturn]] void runChild(const ChildPlan& plan, char* const* argv, char** envp, int errorPipe) {
    makePrivateEtc(plan, errorPipe);
    if (plan.systemLog) makePrivateDev(plan, errorPipe);
    if (plan.stdoutFd >= 0 && ::dup2(plan.stdoutFd, STDOUT_FILENO) < 0)
        fail(errorPipe, FAILED_START, "redirect output");
    if (plan.stderrFd >= 0 && ::dup2(plan.stderrFd, STDERR_FILENO) < 0)
        fail(errorPipe, FAILED_START, "redirect errors");
    if (!closeOthersOnExec(plan.passFds)) fail(errorPipe, FAILED_START, "mark descriptors close-on-exec");
    defaultSignals();
    // execvpe searches the PATH of environ, not the one in envp.
    environ = envp;
    ::execvpe(argv[0], argv, envp);
    fail(errorPipe, FAILED_START, argv[0]);
}

std::vector<char*> pointers(std::vector<std::string>& strings) {
    std::vector<char*> result;
    for (auto& s : strings) result.push_back(s.data());
    result.push_back(nullptr);
    return result;
}

}  // namespace

Launch::Launch(const std::vector<std::string>& argv, const LaunchOptions& options) {
    if (argv.empty()) {
        error_ = "no command given";
        return;
    }
    ChildPlan plan;
    plan.argv = argv;
    plan.env = commandEnvironment();
    plan.config = options.config;
    plan.names = options.names;
    plan.boot = options.boot;
    plan.systemLog = options.systemLog;
    if (char* folder = ::getcwd(nullptr, 0)) {
        plan.workingFolder = folder;
        std::free(folder);
    }
    plan.stdoutFd = options.stdoutFd;
    plan.stderrFd = options.stderrFd;
    for (const int fd : options.passFds)
        if (fd > STDERR_FILENO) plan.passFds.push_back(fd);
    std::sort(plan.passFds.begin(), plan.passFds.end());
    plan.passFds.erase(std::unique(plan.passFds.begin(), plan.passFds.end()), plan.passFds.end());
    // Always a private /etc: it shows the config or hides the machine's
    // own, and keeps whatever the command writes there off the machine.
    if (!rootIsMountPoint()) {
        error_ = "cannot give the command a private /etc: / is not a mount point here, as in a chroot or a "
                 "container build, and a private mount namespace needs it to be one; make the root folder one "
                 "before entering it (mount --bind ROOT ROOT), or run the command outside the chroot";
        return;
    }
    char scratch[] = "/tmp/veltrane-etc-XXXXXX";
    if (!::mkdtemp(scratch)) {
        error_ = std::string("cannot make a folder for the private /etc: ") + std::strerror(errno);
        return;
    }
    scratch_ = scratch;
    plan.scratch = scratch_;
    const auto privateFolder = [this](const std::string& folder, const std::string& name) {
        PrivateFolder layers;
        layers.folder = folder;
        layers.upper = scratch_ + "/" + name + "-upper";
        layers.work = scratch_ + "/" + name + "-work";
        layers.options = "lowerdir=" + folder + ",upperdir=" + layers.upper + ",workdir=" + layers.work;
        layers.lower = scratch_ + "/" + name + "-lower";
        layers.mounts = mountsBelow(folder);
        for (const auto& point : layers.mounts) layers.mountSources.push_back(layers.lower + point.substr(folder.size()));
        return layers;
    };
    plan.etc = privateFolder("/etc", "etc");
    plan.upperConfig = plan.etc.upper + "/veltrane.conf";
    plan.upperNames = plan.etc.upper + "/veltrane-names.conf";
    plan.upperBoot = plan.etc.upper + "/veltrane-boot.conf";
    plan.record = options.record;
    plan.emptyParent = scratch_ + "/empty";
    const std::string recordFolder = box::OUTPUT_RECORD_FOLDER;
    plan.recordParent = recordFolder.substr(0, recordFolder.rfind('/'));
    if (const char* testbed = std::getenv("UMOCKDEV_DIR")) {
        plan.recordFolder = recordFolderIn(testbed);
        plan.bootIdFile = bootIdFileIn(testbed);
        // Inside a command of another simulated box the folder is that
        // box's: an overlay of a folder below which another user namespace
        // has mounted is refused.
        struct stat folder {};
        if (::stat(box::OUTPUT_RECORD_FOLDER, &folder) != 0 || !S_ISDIR(folder.st_mode)) {
            plan.varLib = privateFolder(VAR_LIB, "var-lib");
            // box::OUTPUT_RECORD_FOLDER is VAR_LIB/veltrane/outputs.
            const std::string below = std::string(box::OUTPUT_RECORD_FOLDER).substr(std::strlen(VAR_LIB));
            plan.upperRecord = plan.varLib->upper + below;
            plan.upperRecordParent = plan.upperRecord.substr(0, plan.upperRecord.rfind('/'));
        }
    }
    plan.dev = scratch_ + "/dev";
    if (::geteuid() != 0) {
        static SharedUserNamespace shared;
        plan.userNamespace = shared.get(error_);
        if (plan.userNamespace < 0) {
            ::rmdir(scratch_.c_str());
            scratch_.clear();
            return;
        }
    }
    std::vector<char*> args = pointers(plan.argv);
    std::vector<char*> envp = pointers(plan.env);

    int errorPipe[2];
    if (::pipe2(errorPipe, O_CLOEXEC) != 0) {
        error_ = std::string("cannot make a pipe: ") + std::strerror(errno);
        return;
    }
    pid_ = ::fork();
    if (pid_ == 0) {
        rawClose(errorPipe[0]);
        runChild(plan, args.data(), envp.data(), errorPipe[1]);
    }
    ::close(errorPipe[1]);
    if (pid_ < 0) {
        error_ = std::string("cannot start a process: ") + std::strerror(errno);
        ::close(errorPipe[0]);
        return;
    }
    // The pipe closes unread when exec succeeds.
    char message[512];
    ssize_t length;
    while ((length = ::read(errorPipe[0], message, sizeof message)) != 0) {
        if (length > 0)
            error_.append(message, static_cast<size_t>(length));
        else if (errno != EINTR)
            break;
    }
    ::close(errorPipe[0]);
    if (!error_.empty()) {
        error_ = failureText(error_);
        wait();
    }
}

Launch::~Launch() {
    wait();
    if (!scratch_.empty()) ::rmdir(scratch_.c_str());
}

namespace {

int exitStatus(int status) { return WIFSIGNALED(status) ? 128 + WTERMSIG(status) : WEXITSTATUS(status); }

}  // namespace

int Launch::wait() {
    if (pid_ < 0) return -1;
    int status = 0;
    while (::waitpid(pid_, &status, 0) < 0 && errno == EINTR) {
    }
    pid_ = -1;
    return exitStatus(status);
}

std::optional<int> Launch::ended() {
    if (pid_ < 0) return -1;
    int status = 0;
    const pid_t done = ::waitpid(pid_, &status, WNOHANG);
    if (done == 0 || (done < 0 && errno == EINTR)) return std::nullopt;
    pid_ = -1;
    return done < 0 ? -1 : exitStatus(status);
}

}  // namespace sim
