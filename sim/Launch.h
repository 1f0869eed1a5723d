// Starting a command against the simulated box: with umockdev's preload
// library, and with a private /etc so that the machine's own is never
// touched.
#pragma once

#include <sys/types.h>

#include <optional>
#include <string>
#include <vector>

namespace sim {

// What the command finds at the outputs' record folder.
enum class RecordPlace {
    Box,       // the box's own record (sim/SimulatedBox.h)
    ReadOnly,  // the same, read-only
    Missing,   // no folder at all
};

struct LaunchOptions {
    // What the command sees as /etc/veltrane.conf; no value: no such file.
    std::optional<std::string> config;
    // What the command sees as /etc/veltrane-names.conf; no value: no such file.
    std::optional<std::string> names;
    // What the command sees as /etc/veltrane-boot.conf; no value: no such file.
    std::optional<std::string> boot;
    // A datagram socket that the command finds as /dev/log, the system log,
    // in a /dev of its own beside /dev/null; no value: the machine's /dev.
    std::optional<std::string> systemLog;
    // Descriptors for the command's standard output and error; -1 keeps ours.
    int stdoutFd = -1;
    int stderrFd = -1;
    RecordPlace record = RecordPlace::Box;
    // Descriptors above 2 that the command inherits; it gets no other of ours.
    std::vector<int> passFds;
};

class Launch {
public:
    // Starts argv[0] (looked up in PATH, then in /usr/sbin and /sbin) with
    // the box's environment, default signal dispositions and no signal
    // blocked, in our working folder as the private /etc shows it. The box
    // must exist already: its UMOCKDEV_DIR is in our environment.
    Launch(const std::vector<std::string>& argv, const LaunchOptions& options);
    ~Launch();
    Launch(const Launch&) = delete;
    Launch& operator=(const Launch&) = delete;

    // Empty when the command started; otherwise why it did not.
    const std::string& error() const { return error_; }
    // Waits for the command: its exit status, or 128 + the signal that ended it.
    int wait();
    // The same without waiting: none while the command still runs.
    std::optional<int> ended();
    // The command's process, for a signal; -1 once it has been waited for.
    pid_t pid() const { return pid_; }

private:
    pid_t pid_ = -1;
    std::string scratch_;  // mount point of the private /etc's layers
    std::string error_;
};

}  // namespace sim
