// Waits on what a program does, never on the clock alone: a transfer on
// the simulated box's bus, or a file rewritten. Each wait ends as soon as
// its condition holds, and fails once patience has run out.
#pragma once

#include "sim/Bus.h"

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <mutex>
#include <string>

// For its life, the bus tells each transfer that reaches it.
class BusEvents {
public:
    explicit BusEvents(sim::Bus& bus);
    ~BusEvents();
    BusEvents(const BusEvents&) = delete;
    BusEvents& operator=(const BusEvents&) = delete;

    // Whether condition holds, asked now and after each transfer, within
    // patience. condition may look at the bus itself.
    bool waitFor(const std::function<bool()>& condition, std::chrono::seconds patience = std::chrono::seconds(20));

private:
    sim::Bus& bus_;
    std::mutex mutex_;
    std::condition_variable changed_;
    uint64_t transfers_ = 0;
};

// Whether the text of path satisfies condition, asked now and after each
// write, rename or removal in its folder, within patience.
bool waitForFile(const std::string& path, const std::function<bool(const std::string& text)>& condition,
                 std::chrono::seconds patience = std::chrono::seconds(20));
