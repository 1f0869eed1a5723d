// The times of the controller's register writes, as the simulated bus sees
// them: the benchmarks' end of a switch is its fourth write.
#pragma once

#include "BenchStart.h"
#include "common/BoxWiring.h"
#include "sim/Launch.h"
#include "sim/SimulatedBox.h"

#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <mutex>
#include <string>
#include <vector>

namespace bench {

class WriteClock {
public:
    using Clock = std::chrono::steady_clock;

    explicit WriteClock(sim::SimulatedBox& box) : box_(box) {
        box.bus().setTrace([this](const sim::Transaction& t) {
            if (t.kind != sim::Transaction::Kind::Write || t.address != box::PCA9685_ADDRESS) return;
            std::lock_guard<std::mutex> lock(mutex_);
            times_.push_back(t.time);
            changed_.notify_all();
        });
    }
    ~WriteClock() { box_.bus().setTrace(nullptr); }
    WriteClock(const WriteClock&) = delete;
    WriteClock& operator=(const WriteClock&) = delete;

    void clear() {
        std::lock_guard<std::mutex> lock(mutex_);
        times_.clear();
    }
    // The time of the nth write since the last clear(); false if it does not come.
    bool nth(size_t n, Clock::time_point& time) {
        std::unique_lock<std::mutex> lock(mutex_);
        if (!changed_.wait_for(lock, std::chrono::seconds(10), [&] { return times_.size() >= n; })) return false;
        time = times_[n - 1];
        return true;
    }

private:
    sim::SimulatedBox& box_;
    std::mutex mutex_;
    std::condition_variable changed_;
    std::vector<Clock::time_point> times_;
};

// veltrane_port's own switch of port 3 on or off, from its start to the
// chip's fourth write, in milliseconds: what a bench holds the latency of a
// switch by another way against.
inline double portSwitchMilliseconds(WriteClock& writes, const std::string& bin, bool on,
                                     const sim::LaunchOptions& options) {
    writes.clear();
    const WriteClock::Clock::time_point begun = WriteClock::Clock::now();
    sim::Launch run({bin + "/veltrane_port", "3", on ? "on" : "off"}, options);
    WriteClock::Clock::time_point done;
    if (!writes.nth(4, done)) fail("veltrane_port did not write the chip");
    run.wait();
    return std::chrono::duration<double, std::milli>(done - begun).count();
}

}  // namespace bench
