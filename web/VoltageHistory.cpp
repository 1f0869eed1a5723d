/*
 * Holds the recent voltage samples in memory, oldest first, with a text file behind them so that
 * they outlast a restart. load fills the samples from the file; add extends both, mostly by
 * appending one line and now and then by rewriting the file with only what is still in memory.
 * range and plotPath turn the samples into bounds and an SVG path, and the bounds from the first
 * are meant as input to the second. Every part relies on the samples' times never decreasing.
 */
#include "VoltageHistory.h"

#include "common/AtomicFile.h"
#include "common/KeyValueFile.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cinttypes>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>

namespace {

// Two days of samples, and some slack for a clock set back.
constexpr size_t FILE_MAX_BYTES = 256 * 1024;
// Twice as many lines as a full window has samples, so roughly one whole window is appended
// between two rewrites.
constexpr size_t LINES_BEFORE_REWRITE = 2 * HISTORY_SECONDS / SAMPLE_SECONDS;
constexpr double DEFAULT_LOW = 11.0;
constexpr double DEFAULT_HIGH = 13.0;

// Three decimals are kept: 12.3456 V is written as 12.346, and that is the value after a restart.
std::string lineOf(const VoltageSample& sample) {
    char line[48];
    std::snprintf(line, sizeof line, "%" PRId64 " %.3f\n", static_cast<int64_t>(sample.when), sample.volts);
    return line;
}

}  // namespace

void VoltageHistory::forget(std::time_t now) {
    // Looking at the front is enough because times do not decrease: once the front is recent
    // enough, so are all behind it. A front later than now comes from a clock since set back.
    while (!samples_.empty() && (now - samples_.front().when > HISTORY_SECONDS || samples_.front().when > now))
        samples_.pop_front();
}

bool VoltageHistory::load(std::time_t now, std::string& reason) {
    std::string text;
    const StateFileRead read = readStateText(path_, FILE_MAX_BYTES, text, reason);
    if (read == StateFileRead::Missing) return true;
    if (read == StateFileRead::Faulty) return false;
    // Reached only when the file could be read; a missing or faulty one leaves the samples in
    // memory untouched.
    samples_.clear();
    fileLines_ = 0;
    size_t start = 0;
    while (start < text.size()) {
        const size_t end = text.find('\n', start);
        if (end == std::string::npos) break;  // a line cut short by a crash
        const std::string line = text.substr(start, end - start);
        start = end + 1;
        // Counts lines that are skipped below as well, since the number stands for the file's
        // length and not for the usable samples.
        ++fileLines_;
        char* rest = nullptr;
        const long long when = std::strtoll(line.c_str(), &rest, 10);
        const double volts = std::strtod(rest, &rest);
        // Both numbers must use up the whole line: 12.1x leaves an x behind and is skipped, as are
        // nan and inf, which strtod accepts.
        if (rest == nullptr || *rest != '\0' || !std::isfinite(volts)) continue;
        if (!samples_.empty() && when < samples_.back().when) continue;
        samples_.push_back({static_cast<std::time_t>(when), volts});
    }
    forget(now);
    return true;
}

std::string VoltageHistory::add(std::time_t now, double volts) {
    if (!samples_.empty() && now < samples_.back().when) samples_.clear();  // the clock went back
    samples_.push_back({now, volts});
    forget(now);
    // If the rewrite fails, fileLines_ keeps its value and the next sample tries again. The new
    // sample is in memory by then, so a returned reason concerns only the file.
    if (fileLines_ + 1 >= LINES_BEFORE_REWRITE) {
        std::string text;
        for (const VoltageSample& sample : samples_) text += lineOf(sample);
        std::string error;
        if (writeFileAtomically(path_, text, error) != 0) return error;
        fileLines_ = samples_.size();
        return "";
    }
    const int fd = open(path_.c_str(), O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC | O_NOFOLLOW, 0644);
    if (fd < 0) return path_ + ": cannot be opened: " + std::strerror(errno);
    const std::string line = lineOf(samples_.back());
    const bool written = write(fd, line.data(), line.size()) == static_cast<ssize_t>(line.size());
    // The text is made before close(), which may overwrite errno.
    const std::string reason = written ? "" : path_ + ": cannot be written: " + std::strerror(errno);
    close(fd);
    if (written) ++fileLines_;
    return reason;
}

void VoltageHistory::range(double& low, double& high) const {
    if (samples_.empty()) {
        low = DEFAULT_LOW;
        high = DEFAULT_HIGH;
        return;
    }
    low = samples_.front().volts;
    high = low;
    for (const VoltageSample& sample : samples_) {
        low = std::min(low, sample.volts);
        high = std::max(high, sample.volts);
    }
    // Widened to whole volts: samples from 12.2 to 12.7 give 12 to 13. If all are exactly 12.0,
    // both bounds would be 12, so high becomes 13; plotPath divides by the difference, which must
    // not be 0.
    low = std::floor(low);
    high = std::ceil(high);
    if (high - low < 1.0) high = low + 1.0;
}

std::string VoltageHistory::plotPath(std::time_t now, int width, int height, double low, double high) const {
    std::string path;
    std::time_t previous = 0;
    for (const VoltageSample& sample : samples_) {
        // A sample taken now lies at the right edge, one a full window old at 0. SVG counts y
        // downwards, so high is at 0 and low at the full height: 12.5 V between 12 and 13 at
        // height 100 gives 50.
        const double x = static_cast<double>(width) *
                         static_cast<double>(sample.when - (now - HISTORY_SECONDS)) / static_cast<double>(HISTORY_SECONDS);
        const double y = static_cast<double>(height) * (high - sample.volts) / (high - low);
        char point[48];
        // More than three sample intervals without a sample start a new stretch with M, so an
        // outage shows as a break and not as a straight line across it. One or two missed samples
        // are bridged.
        const bool gap = path.empty() || sample.when - previous > 3 * SAMPLE_SECONDS;
        // A lone sample shows as a dot: a line of no length with round ends.
        std::snprintf(point, sizeof point, gap ? "%sM%.1f %.1f l0 0" : "%sL%.1f %.1f", path.empty() ? "" : " ", x, y);
        path += point;
        previous = sample.when;
    }
    return path;
}
