// What the page shows of the box, from one reading: each output's state
// and what holds it, the guard and the watcher, in the words the page and
// its live updates share.
#pragma once

#include "common/BoxWiring.h"

#include <array>
#include <ctime>
#include <string>
#include <vector>

struct OutputView {
    const box::Output* output = nullptr;
    std::string label;  // "port 3 (router)"
    // "on", "off" or the duty in percent ("37.0"); "" when it could not be read.
    std::string state;
    std::string text;    // "on", "off", "37.0 %", "unavailable"
    // What holds it, or who switched it and when, from the outputs' record;
    // "" where nothing is recorded.
    std::string holder;
};

struct BoxView {
    std::array<OutputView, box::OUTPUTS.size()> outputs;
    std::string guard;               // the guard's state in a line
    std::vector<std::string> watch;  // a line for each watched port
    std::vector<std::string> failures;
};

struct ViewSources {
    std::string guardState;
    std::string watchState;
};

// Reads the box's outputs (not the voltage) and the outputs' record in a
// bus session of its own, and the guard's and the watcher's files, into
// view: true. While another program holds the bus lock it waits for
// nothing and leaves view as it was: false, with the holder ("" where the
// system does not tell).
bool readBoxView(const ViewSources& sources, BoxView& view, std::string& holder);

// "10:02:33", the box's local time.
std::string clockText(std::time_t time);
