// One of the box's long-running programs started against the simulated
// box in the background, its standard output and error read as they come.
// Killed with SIGKILL if the test has not ended it.
#pragma once

#include "sim/Launch.h"

#include <chrono>
#include <condition_variable>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

class RunningProgram {
public:
    // names: what it sees as /etc/veltrane-names.conf.
    explicit RunningProgram(const std::vector<std::string>& argv, std::optional<std::string> names = std::nullopt);
    // options as runCommand takes them; their output descriptors are the reader's.
    RunningProgram(const std::vector<std::string>& argv, sim::LaunchOptions options);
    ~RunningProgram();
    RunningProgram(const RunningProgram&) = delete;
    RunningProgram& operator=(const RunningProgram&) = delete;

    std::string output();
    // Whether text has come within patience.
    bool waitForLine(const std::string& text, std::chrono::seconds patience = std::chrono::seconds(20));
    void signal(int number);
    // Stops it with SIGSTOP, as a process that the scheduler leaves behind
    // is: true once the kernel shows it stopped, within patience. SIGCONT
    // (signal) lets it go on.
    bool freeze(std::chrono::seconds patience = std::chrono::seconds(20));
    // Its process, for its CPU time; -1 if it did not start.
    pid_t pid() const { return launch_ ? launch_->pid() : -1; }
    // Its exit status, once it has ended.
    int wait();

private:
    std::optional<sim::Launch> launch_;
    std::thread reader_;
    std::mutex mutex_;
    std::condition_variable changed_;
    std::string output_;
};
