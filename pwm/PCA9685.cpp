#include "PCA9685.h"

#include "PCA9685Registers.h"

#include "common/StopSignals.h"

#include <linux/i2c-dev.h>
#include <linux/i2c.h>
#include <sys/ioctl.h>
#include <time.h>
#include <unistd.h>

#include <cerrno>
#include <limits>

using namespace pca9685;

namespace {

constexpr long SETTLE_NANOSECONDS = 10000000;

// The chip needs time after a mode or prescale change. A signal does not
// cut the wait short: it resumes for the time that was left.
void settle() {
    timespec remaining{0, SETTLE_NANOSECONDS};
    while (nanosleep(&remaining, &remaining) == -1 && errno == EINTR) {
    }
}

uint8_t lowByte(uint16_t count) { return static_cast<uint8_t>(count); }
uint8_t highByte(uint16_t count) { return static_cast<uint8_t>(count >> 8); }

}  // namespace

PCA9685::PCA9685(int descriptor, std::string device, int32_t slaveAddress)
    : fd_(descriptor), device_(std::move(device)), address_(slaveAddress) {}

// Records why a call failed; errno is taken before anything can change it.
int32_t PCA9685::fail(BusFailure::Step step, int error, int reg, long moved, long wanted) {
    lastFailure_ = busFailure(step, error, device_, address_, "controller");
    lastFailure_.reg = reg;
    lastFailure_.moved = moved;
    lastFailure_.wanted = wanted;
    return -1;
}

int32_t PCA9685::select() {
    if (ioctl(fd_, I2C_SLAVE, static_cast<unsigned long>(address_)) < 0) return fail(BusFailure::Step::Select, errno);
    return 0;
}

int32_t PCA9685::writeRegister(uint8_t reg, uint8_t value) {
    const uint8_t bytes[2] = {reg, value};
    const ssize_t written = write(fd_, bytes, sizeof bytes);
    if (written == 2) return 0;
    return fail(BusFailure::Step::Write, written < 0 ? errno : 0, reg, written < 0 ? 0 : written, 2);
}

int32_t PCA9685::readRegister(uint8_t reg, uint8_t& value) {
    const ssize_t written = write(fd_, &reg, 1);
    if (written != 1) return fail(BusFailure::Step::Write, written < 0 ? errno : 0, reg, 0, 1);
    uint8_t byte = 0;
    const ssize_t got = read(fd_, &byte, 1);
    if (got != 1) return fail(BusFailure::Step::Read, got < 0 ? errno : 0, reg, 0, 1);
    value = byte;
    return 0;
}

int32_t PCA9685::setPWM(uint8_t channel, uint16_t on, uint16_t off) {
    const uint8_t base = channelBase(channel);
    // All four writes are made whatever the earlier ones returned, and a
    // stop waits for the fourth: cut between them, the channel would be
    // left at counts nobody asked for.
    const StopSignalsHeld held;
    int32_t result = writeRegister(static_cast<uint8_t>(base + LED_ON_L), lowByte(on));
    result |= writeRegister(static_cast<uint8_t>(base + LED_ON_H), highByte(on));
    result |= writeRegister(static_cast<uint8_t>(base + LED_OFF_L), lowByte(off));
    result |= writeRegister(static_cast<uint8_t>(base + LED_OFF_H), highByte(off));
    return result;
}

int32_t PCA9685::setOn(uint8_t channel) { return setPWM(channel, LED_FULL, 0); }

int32_t PCA9685::setOff(uint8_t channel) { return setPWM(channel, 0, LED_FULL); }

int32_t PCA9685::setLevel(uint8_t channel, int32_t level) {
    // 4095 is never written as a count: it already means fully on.
    constexpr int32_t LOWEST_PWM_LEVEL = 2;
    constexpr int32_t HIGHEST_PWM_LEVEL = PWM_STEPS - 2;
    if (level < LOWEST_PWM_LEVEL) return setOff(channel);
    if (level > HIGHEST_PWM_LEVEL) return setOn(channel);
    return setPWM(channel, 0, static_cast<uint16_t>(level));
}

int32_t PCA9685::levelFromPercent(int32_t percent) {
    const double level = percent / 100.0 * PWM_STEPS;
    if (level >= static_cast<double>(std::numeric_limits<int32_t>::max())) return std::numeric_limits<int32_t>::max();
    if (level <= static_cast<double>(std::numeric_limits<int32_t>::min())) return std::numeric_limits<int32_t>::min();
    return static_cast<int32_t>(level);
}

// MODE1 and MODE2 are written with single bits, every other bit clear: no
// auto-increment, no sub-addresses, outputs not inverted.
int32_t PCA9685::init() {
    const int32_t restarted = writeRegister(MODE1, MODE1_RESTART);
    settle();
    if (restarted != 0) return -1;
    const int32_t moded = writeRegister(MODE2, MODE2_OUTDRV);
    settle();
    return moded;
}

uint8_t PCA9685::prescaleFor(int32_t hertz) {
    // Rounded to the nearest divider as three separate steps; the low byte
    // of the truncated value is what the register takes, unclamped.
    double divider = OSCILLATOR_HZ / (static_cast<double>(hertz) * PWM_STEPS);
    divider += 0.5;
    divider -= 1.0;
    return static_cast<uint8_t>(static_cast<uint32_t>(divider));
}

int32_t PCA9685::setFrequency(int32_t hertz) {
    if (hertz <= 0) return fail(BusFailure::Step::Write, EINVAL, PRE_SCALE);
    const uint8_t prescale = prescaleFor(hertz);

    // Every write and every wait is made; any failed write fails the whole.
    int32_t result = writeRegister(MODE1, MODE1_SLEEP);
    settle();
    result |= writeRegister(PRE_SCALE, prescale);
    settle();
    result |= writeRegister(MODE1, MODE1_RESTART);
    settle();
    result |= writeRegister(MODE2, MODE2_OUTDRV);
    settle();
    return result;
}

int32_t PCA9685::readByteData(uint8_t reg, uint8_t& value) {
    i2c_smbus_data data{};
    i2c_smbus_ioctl_data request{};
    request.read_write = I2C_SMBUS_READ;
    request.command = reg;
    request.size = I2C_SMBUS_BYTE_DATA;
    request.data = &data;
    // The adapter reports a cut transaction as a failure: there is no short form.
    if (ioctl(fd_, I2C_SMBUS, &request) < 0) return fail(BusFailure::Step::Read, errno, reg, 0, 1);
    value = data.byte;
    return 0;
}

int32_t PCA9685::readCounts(uint8_t channel, int32_t& on, int32_t& off) {
    const uint8_t base = channelBase(channel);
    uint8_t byte = 0;
    if (readByteData(static_cast<uint8_t>(base + LED_ON_L), byte) != 0) return -1;
    on = byte;
    if (readByteData(static_cast<uint8_t>(base + LED_ON_H), byte) != 0) return -1;
    on |= byte << 8;
    if (readByteData(static_cast<uint8_t>(base + LED_OFF_L), byte) != 0) return -1;
    off = byte;
    if (readByteData(static_cast<uint8_t>(base + LED_OFF_H), byte) != 0) return -1;
    off |= byte << 8;
    return 0;
}
