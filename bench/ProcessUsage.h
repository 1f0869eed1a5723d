// What a running process has used so far, from /proc: its user plus system
// CPU time, its voluntary context switches (wake-ups) and its peak resident
// set size. For the benchmarks of the long-running programs.
#pragma once

#include <sys/types.h>
#include <unistd.h>

#include <fstream>
#include <iterator>
#include <sstream>
#include <string>
#include <vector>

struct Usage {
    double cpuSeconds = 0;
    long wakeups = 0;
    long peakKib = 0;
    long residentKib = 0;  // now
};

inline Usage usageOf(pid_t pid) {
    Usage usage;
    std::ifstream stat("/proc/" + std::to_string(pid) + "/stat");
    std::string text((std::istreambuf_iterator<char>(stat)), std::istreambuf_iterator<char>());
    const size_t close = text.rfind(')');
    if (close == std::string::npos) return usage;
    std::istringstream fields(text.substr(close + 2));
    std::vector<std::string> field;
    for (std::string f; fields >> f;) field.push_back(f);
    // Fields 14 and 15 of the file, counted after the command's name.
    if (field.size() > 12)
        usage.cpuSeconds = (std::stod(field[11]) + std::stod(field[12])) / static_cast<double>(sysconf(_SC_CLK_TCK));
    std::ifstream status("/proc/" + std::to_string(pid) + "/status");
    for (std::string line; std::getline(status, line);) {
        if (line.rfind("voluntary_ctxt_switches:", 0) == 0) usage.wakeups = std::stol(line.substr(24));
        if (line.rfind("VmHWM:", 0) == 0) usage.peakKib = std::stol(line.substr(6));
        if (line.rfind("VmRSS:", 0) == 0) usage.residentKib = std::stol(line.substr(6));
    }
    return usage;
}

inline double mib(long kib) { return static_cast<double>(kib) / 1024.0; }
