// What the broker benchmarks share: the figures of many samples, the
// bridges' configuration files and the processes they start.
#pragma once

#include "support/MqttBroker.h"

#include <sys/stat.h>
#include <sys/wait.h>

#include <algorithm>
#include <cerrno>
#include <string>
#include <vector>

inline double median(std::vector<double> values) {
    std::sort(values.begin(), values.end());
    return values.empty() ? 0 : values[values.size() / 2];
}

inline double percentile(std::vector<double> values, double fraction) {
    std::sort(values.begin(), values.end());
    if (values.empty()) return 0;
    const auto at = static_cast<size_t>(fraction * static_cast<double>(values.size() - 1) + 0.5);
    return values[std::min(at, values.size() - 1)];
}

inline void reap(pid_t pid) {
    int status = 0;
    while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
    }
}

// A bridge's configuration for the broker, logged in as box with its own
// device id; more lines after.
inline std::string bridgeConfig(const MqttBroker& broker, const std::string& box, const std::string& more) {
    const std::string password = broker.folder().file(box + ".password", testPassword(box) + "\n");
    ::chmod(password.c_str(), 0600);
    return broker.folder().file(box + ".conf", "host = 127.0.0.1\nport = " + std::to_string(broker.port()) +
                                                   "\nusername = " + box + "\npassword_file = " + password +
                                                   "\ndevice_id = " + box + "\n" + more);
}
