// The simulated I2C bus 1: the box's two chips, the faults a test can set,
// and the log of every call that reached the device node. Thread-safe: the
// device node is served from umockdev's worker thread.
#pragma once

#include "Mcp3421Chip.h"
#include "Pca9685Chip.h"
#include "Transaction.h"
#include "common/BoxWiring.h"

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <map>
#include <mutex>
#include <set>
#include <vector>

namespace sim {

enum class Chip { Pca9685, Mcp3421 };

enum class Fault {
    Error,  // the transfer fails as an unacknowledged one does
    Short,  // the transfer moves one byte less than asked for
};

// What a call on the device node returns: its result and, on failure, errno.
struct Outcome {
    long result;
    int error;
};

class Bus {
public:
    // Each call takes the lock; the callable runs under it.
    template <typename F>
    auto withChips(F&& f) {
        std::lock_guard<std::mutex> lock(mutex_);
        return f(pca9685_, mcp3421_);
    }

    void setAbsent(Chip chip, bool absent);
    bool isAbsent(Chip chip) const;
    void refuseSelect(uint16_t address, bool refused);
    // The nth transfer (read, write or SMBus call) from now on fails; 1 is the next.
    void failTransfer(int n, Fault fault = Fault::Error);
    // The nth transfer from now on, counted as failTransfer counts them, is
    // held back before it reaches its chip until releaseHeld(), as that of
    // a writer delayed at that point: the other descriptors' calls go on
    // meanwhile. Once released it is made. 1 is the next.
    void holdTransfer(int n);
    // Waits until the held transfer has arrived; false if it has not within timeout.
    bool waitUntilHeld(std::chrono::milliseconds timeout);
    // Lets the held transfer go on, or calls off a hold that has not come yet.
    void releaseHeld();
    void setTrace(std::function<void(const Transaction&)> trace);

    std::vector<Transaction> log() const;
    void clearLog();

    // i2c-dev calls, by the descriptor number that umockdev's client gets.
    void open(int client);
    Outcome select(int client, unsigned long address, bool force);
    Outcome write(int client, uint16_t address, const uint8_t* bytes, size_t count, bool held = false);
    Outcome read(int client, uint16_t address, uint8_t* bytes, size_t count, bool held = false);
    // data: the caller's i2c_smbus_data bytes for the sizes that carry any.
    Outcome smbus(int client, uint16_t address, uint8_t readWrite, uint8_t command, uint32_t size,
                  uint8_t* data, bool held = false);
    Outcome funcs(int client, unsigned long& functionality);

    // Asked by the glue as each transfer arrives: true when it is the one to
    // hold back. It is then counted already, and the glue makes the call
    // with held set from a thread of its own, where it waits for
    // releaseHeld(), so that the device node's other clients are served.
    bool arrivesHeld(uint16_t address);

    Outcome otherIoctl(int client, unsigned long request);

private:
    I2cChip* chipAt(uint16_t address);
    // Counts a transfer (a held one was counted as it arrived) and decides
    // whether it reaches a chip: chip is left null when it fails; a short
    // transfer lowers count.
    Outcome admit(uint16_t address, size_t& count, I2cChip*& chip, bool held);
    // The held transfer's wait, with the lock released meanwhile.
    void waitForRelease(std::unique_lock<std::mutex>& lock);
    Outcome finish(Transaction t, Outcome out);
    void record(Transaction t);

    mutable std::mutex mutex_;
    Pca9685Chip pca9685_;
    Mcp3421Chip mcp3421_;
    std::set<Chip> absent_;
    std::set<uint16_t> refused_;
    std::map<long, Fault> faults_;  // by transfer number
    long transfers_ = 0;
    enum class Hold { None, Armed, Claimed, Waiting, Released };
    Hold hold_ = Hold::None;
    long heldNumber_ = 0;
    std::condition_variable holdChanged_;
    std::vector<Transaction> log_;
    std::function<void(const Transaction&)> trace_;
};

}  // namespace sim
