// The input voltage over the last day: a sample a minute, appended as a
// line "SECONDS VOLTS" (UTC seconds) to a file, so that the day survives a
// restart. The file is rewritten without the old lines once it holds two
// days; a line is a few bytes, and no sample is synced on its own.
#pragma once

#include <ctime>
#include <deque>
#include <string>

constexpr std::time_t HISTORY_SECONDS = 86400;
constexpr std::time_t SAMPLE_SECONDS = 60;

struct VoltageSample {
    std::time_t when;
    double volts;
};

class VoltageHistory {
public:
    explicit VoltageHistory(std::string path) : path_(std::move(path)) {}

    // The samples of the last day from the file: true (a missing file is an
    // empty history), or false with reason naming the file.
    bool load(std::time_t now, std::string& reason);
    // A sample, kept and appended: "" or why it could not be saved.
    std::string add(std::time_t now, double volts);
    const std::deque<VoltageSample>& samples() const { return samples_; }

    // An SVG path of the day up to now in a width x height box, the top at
    // high volts and the bottom at low; a gap of more than three sampling
    // times starts a new line.
    std::string plotPath(std::time_t now, int width, int height, double low, double high) const;
    // The lowest and highest sample, widened to whole volts; 11 to 13
    // without samples.
    void range(double& low, double& high) const;

private:
    void forget(std::time_t now);

    std::string path_;
    std::deque<VoltageSample> samples_;
    size_t fileLines_ = 0;  // lines in the file, old ones included
};
