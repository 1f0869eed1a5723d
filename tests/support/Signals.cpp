#include "Signals.h"

#include <gtest/gtest.h>

#include <sys/syscall.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <fstream>
#include <sstream>
#include <string>

namespace {

// The lowest pid that names one process of ours: kill() takes 0 for the
// sender's group and -1 for every process, and 1 is init.
constexpr pid_t FIRST_SIGNALLED_PID = 2;

struct Lineage {
    pid_t parent = 0;  // 0 where the process is not there
    pid_t group = 0;
};

// From /proc/<pid>/stat, after the name in parentheses, which may itself
// hold spaces and parentheses.
Lineage lineageOf(pid_t pid) {
    std::string stat;
    std::getline(std::ifstream("/proc/" + std::to_string(pid) + "/stat"), stat);
    const auto end = stat.rfind(')');
    if (end == std::string::npos) return {};
    std::istringstream fields(stat.substr(end + 1));
    char state = 0;
    Lineage lineage;
    fields >> state >> lineage.parent >> lineage.group;
    return lineage;
}

// Why pid is not a process to signal; empty when this process started it.
std::string refusal(pid_t pid) {
    const std::string process = "process " + std::to_string(pid);
    if (pid < FIRST_SIGNALLED_PID) return "pid " + std::to_string(pid) + " is below 2";
    if (pid == ::getpid()) return process + " is the test itself";
    const pid_t first = lineageOf(pid).parent;
    if (first == 0) return "there is no " + process;
    // The chain ends at the namespace's init, whose parent is 0.
    for (pid_t parent = first; parent > 0; parent = lineageOf(parent).parent)
        if (parent == ::getpid()) return "";
    return process + " (parent " + std::to_string(first) + ") is no descendant of the test";
}

std::string described(pid_t target, int signal) {
    const char* name = ::sigabbrev_np(signal);
    return (name ? std::string("SIG") + name : "signal " + std::to_string(signal)) + " to " + std::to_string(target);
}

bool refused(pid_t target, int signal, const std::string& reason) {
    ADD_FAILURE() << "not sending " << described(target, signal) << ": " << reason;
    return false;
}

bool failed(pid_t target, int signal, int error) {
    ADD_FAILURE() << "cannot send " << described(target, signal) << ": " << std::strerror(error);
    return false;
}

}  // namespace

bool signalProcess(pid_t pid, int signal) {
    if (pid < FIRST_SIGNALLED_PID) return refused(pid, signal, refusal(pid));
    // Checked and sent through a descriptor of the process: the pid cannot
    // pass to another process between the check and the send.
    const int process = static_cast<int>(::syscall(SYS_pidfd_open, pid, 0));
    if (process < 0) return failed(pid, signal, errno);
    const std::string reason = refusal(pid);
    const bool sent = reason.empty() && ::syscall(SYS_pidfd_send_signal, process, signal, nullptr, 0) == 0;
    const int error = errno;
    ::close(process);
    if (!reason.empty()) return refused(pid, signal, reason);
    return sent || failed(pid, signal, error);
}

bool signalGroup(pid_t group, int signal) {
    std::string reason = refusal(group);
    if (reason.empty() && group == ::getpgrp()) reason = "it is the test's own process group";
    if (reason.empty() && lineageOf(group).group != group)
        reason = "process " + std::to_string(group) + " leads no process group";
    if (!reason.empty()) return refused(-group, signal, reason);
    return ::kill(-group, signal) == 0 || failed(-group, signal, errno);
}
