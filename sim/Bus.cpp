#include "Bus.h"

#include <linux/i2c-dev.h>
#include <linux/i2c.h>

#include <cerrno>

namespace sim {

namespace {

// An address nobody acknowledges, as i2c-dev adapters report it.
constexpr int NO_ACK = ENXIO;
constexpr unsigned long MAX_7BIT_ADDRESS = 0x7F;

constexpr unsigned long FUNCTIONALITY = I2C_FUNC_I2C | I2C_FUNC_SMBUS_QUICK | I2C_FUNC_SMBUS_BYTE |
                                        I2C_FUNC_SMBUS_BYTE_DATA | I2C_FUNC_SMBUS_WORD_DATA;

Transaction entry(Transaction::Kind kind, int client, uint16_t address) {
    Transaction t;
    t.kind = kind;
    t.time = Transaction::Clock::now();
    t.client = client;
    t.address = address;
    return t;
}

}  // namespace

void Bus::setAbsent(Chip chip, bool absent) {
    std::lock_guard<std::mutex> lock(mutex_);
    if (absent)
        absent_.insert(chip);
    else
        absent_.erase(chip);
}

bool Bus::isAbsent(Chip chip) const {
    std::lock_guard<std::mutex> lock(mutex_);
    return absent_.count(chip) != 0;
}

void Bus::refuseSelect(uint16_t address, bool refused) {
    std::lock_guard<std::mutex> lock(mutex_);
    if (refused)
        refused_.insert(address);
    else
        refused_.erase(address);
}

void Bus::failTransfer(int n, Fault fault) {
    std::lock_guard<std::mutex> lock(mutex_);
    faults_[transfers_ + n] = fault;
}

void Bus::holdTransfer(int n) {
    std::unique_lock<std::mutex> lock(mutex_);
    // A transfer let go a moment ago may not have seen its release yet: a
    // new hold in its place would keep it waiting for good.
    holdChanged_.wait(lock, [this] { return hold_ != Hold::Released; });
    hold_ = Hold::Armed;
    heldNumber_ = transfers_ + n;
}

bool Bus::waitUntilHeld(std::chrono::milliseconds timeout) {
    std::unique_lock<std::mutex> lock(mutex_);
    return holdChanged_.wait_for(lock, timeout, [this] { return hold_ == Hold::Waiting; });
}

void Bus::releaseHeld() {
    std::lock_guard<std::mutex> lock(mutex_);
    if (hold_ == Hold::Armed)
        hold_ = Hold::None;
    else if (hold_ != Hold::None)
        hold_ = Hold::Released;
    holdChanged_.notify_all();
}

bool Bus::arrivesHeld(uint16_t address) {
    std::lock_guard<std::mutex> lock(mutex_);
    if (hold_ != Hold::Armed || !chipAt(address) || transfers_ + 1 != heldNumber_) return false;
    ++transfers_;
    hold_ = Hold::Claimed;
    return true;
}

void Bus::waitForRelease(std::unique_lock<std::mutex>& lock) {
    if (hold_ == Hold::Claimed) {
        hold_ = Hold::Waiting;
        holdChanged_.notify_all();
    }
    holdChanged_.wait(lock, [this] { return hold_ == Hold::Released; });
    hold_ = Hold::None;
    holdChanged_.notify_all();
}

void Bus::setTrace(std::function<void(const Transaction&)> trace) {
    std::lock_guard<std::mutex> lock(mutex_);
    trace_ = std::move(trace);
}

std::vector<Transaction> Bus::log() const {
    std::lock_guard<std::mutex> lock(mutex_);
    return log_;
}

void Bus::clearLog() {
    std::lock_guard<std::mutex> lock(mutex_);
    log_.clear();
}

// A call address that the controller was given over the converter's own
// would have both answer on a real bus; here the converter does.
I2cChip* Bus::chipAt(uint16_t address) {
    const bool controller = !absent_.count(Chip::Pca9685);
    if (address == box::PCA9685_ADDRESS && controller) return &pca9685_;
    if (address == box::MCP3421_ADDRESS && !absent_.count(Chip::Mcp3421)) return &mcp3421_;
    if (controller && pca9685_.answersCall(address)) return &pca9685_;
    return nullptr;
}

Outcome Bus::admit(uint16_t address, size_t& count, I2cChip*& chip, bool held) {
    chip = chipAt(address);
    if (!chip) return {-1, NO_ACK};
    auto planned = faults_.find(held ? heldNumber_ : ++transfers_);
    if (planned != faults_.end()) {
        const Fault fault = planned->second;
        faults_.erase(planned);
        if (fault == Fault::Error || count == 0) {
            chip = nullptr;
            return {-1, EREMOTEIO};
        }
        --count;  // the chip stops acknowledging before the last byte
    }
    return {static_cast<long>(count), 0};
}

Outcome Bus::finish(Transaction t, Outcome out) {
    t.result = out.result;
    t.error = out.error;
    record(std::move(t));
    return out;
}

void Bus::record(Transaction t) {
    if (t.result < 0 && t.error == 0) t.error = EIO;
    if (trace_) trace_(t);
    log_.push_back(std::move(t));
}

void Bus::open(int client) {
    std::lock_guard<std::mutex> lock(mutex_);
    record(entry(Transaction::Kind::Open, client, 0));
}

Outcome Bus::select(int client, unsigned long address, bool force) {
    std::lock_guard<std::mutex> lock(mutex_);
    Outcome out{0, 0};
    if (address > MAX_7BIT_ADDRESS)
        out = {-1, EINVAL};
    else if (!force && refused_.count(static_cast<uint16_t>(address)))
        out = {-1, EBUSY};  // a kernel driver has claimed the address
    return finish(entry(Transaction::Kind::Select, client, static_cast<uint16_t>(address)), out);
}

Outcome Bus::write(int client, uint16_t address, const uint8_t* bytes, size_t count, bool held) {
    std::unique_lock<std::mutex> lock(mutex_);
    if (held) waitForRelease(lock);
    auto t = entry(Transaction::Kind::Write, client, address);
    t.bytes.assign(bytes, bytes + count);
    I2cChip* chip = nullptr;
    const Outcome out = admit(address, count, chip, held);
    if (chip) chip->write(bytes, count);
    return finish(std::move(t), out);
}

Outcome Bus::read(int client, uint16_t address, uint8_t* bytes, size_t count, bool held) {
    std::unique_lock<std::mutex> lock(mutex_);
    if (held) waitForRelease(lock);
    auto t = entry(Transaction::Kind::Read, client, address);
    I2cChip* chip = nullptr;
    const Outcome out = admit(address, count, chip, held);
    if (chip) {
        chip->read(bytes, count);
        t.bytes.assign(bytes, bytes + count);
    }
    return finish(std::move(t), out);
}

Outcome Bus::smbus(int client, uint16_t address, uint8_t readWrite, uint8_t command, uint32_t size,
                   uint8_t* data, bool held) {
    std::unique_lock<std::mutex> lock(mutex_);
    if (held) waitForRelease(lock);
    auto t = entry(Transaction::Kind::SMBus, client, address);
    t.readWrite = readWrite;
    t.command = command;
    t.size = size;
    const bool reading = readWrite == I2C_SMBUS_READ;
    if (size > I2C_SMBUS_WORD_DATA) return finish(std::move(t), {-1, EOPNOTSUPP});
    if (size != I2C_SMBUS_QUICK && !(size == I2C_SMBUS_BYTE && !reading) && !data)
        return finish(std::move(t), {-1, EINVAL});

    const size_t dataCount = size == I2C_SMBUS_WORD_DATA ? 2 : size == I2C_SMBUS_QUICK ? 0 : 1;
    size_t count = dataCount;
    I2cChip* chip = nullptr;
    Outcome out = admit(address, count, chip, held);
    // An SMBus transfer has no short form: the adapter reports any cut as a failure.
    if (out.result < 0) return finish(std::move(t), out);
    if (count != dataCount) return finish(std::move(t), {-1, EREMOTEIO});

    // Each SMBus transaction is the chip's write, read, or write then read.
    if (size == I2C_SMBUS_QUICK) {
        if (!reading) chip->write(nullptr, 0);
    } else if (size == I2C_SMBUS_BYTE) {
        if (reading)
            chip->read(data, 1);
        else
            chip->write(&command, 1);
    } else if (reading) {
        chip->write(&command, 1);
        chip->read(data, dataCount);
    } else {
        const uint8_t message[3] = {command, data[0], dataCount > 1 ? data[1] : uint8_t{0}};
        chip->write(message, dataCount + 1);
    }
    if (data && (reading || size != I2C_SMBUS_BYTE)) t.bytes.assign(data, data + dataCount);
    return finish(std::move(t), {0, 0});
}

Outcome Bus::funcs(int client, unsigned long& functionality) {
    std::lock_guard<std::mutex> lock(mutex_);
    auto t = entry(Transaction::Kind::Funcs, client, 0);
    functionality = FUNCTIONALITY;
    record(std::move(t));
    return {0, 0};
}

Outcome Bus::otherIoctl(int client, unsigned long request) {
    std::lock_guard<std::mutex> lock(mutex_);
    auto t = entry(Transaction::Kind::Ioctl, client, 0);
    t.request = request;
    // Bus settings are taken and have no effect here; anything else is unknown.
    const bool setting = request == I2C_RETRIES || request == I2C_TIMEOUT || request == I2C_PEC;
    return finish(std::move(t), setting ? Outcome{0, 0} : Outcome{-1, ENOTTY});
}

}  // namespace sim
