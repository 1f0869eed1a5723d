#include "MCP3421.h"

#include "MCP3421Registers.h"

#include <linux/i2c-dev.h>
#include <linux/i2c.h>
#include <sys/ioctl.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <string>

using namespace mcp3421;

namespace {

constexpr useconds_t POLL_INTERVAL_US = 1000;
// About four times the slowest conversion (18 bits at 3.75 samples a second).
constexpr std::chrono::seconds POLL_BOUND{1};
constexpr int TWO_BITS = 0x03;

}  // namespace

MCP3421::MCP3421(int descriptor, std::string device, int32_t slaveAddress)
    : fd_(descriptor), device_(std::move(device)), address_(slaveAddress) {}

// Records why a call failed; errno is taken before anything can change it.
int32_t MCP3421::fail(BusFailure::Step step, int error, long moved, long wanted) {
    lastFailure_ = busFailure(step, error, device_, address_, "converter");
    lastFailure_.moved = moved;
    lastFailure_.wanted = wanted;
    return -1;
}

int32_t MCP3421::select() {
    if (ioctl(fd_, I2C_SLAVE, static_cast<unsigned long>(address_)) < 0) return fail(BusFailure::Step::Select, errno);
    return 0;
}

uint8_t MCP3421::configByte(int channel, int resolution, int gain) {
    return static_cast<uint8_t>(CONFIG_RDY | (channel & TWO_BITS) << CONFIG_C_SHIFT |
                                (resolution & TWO_BITS) << CONFIG_S_SHIFT | (gain & CONFIG_G_MASK));
}

int32_t MCP3421::resultCode(const uint8_t* data, int resolution) {
    const int bits = RESOLUTION_BITS[resolution & TWO_BITS];
    uint32_t raw = 0;
    for (int i = 0; i < dataBytes(resolution & TWO_BITS); ++i) raw = raw << 8 | data[i];
    // The data bytes repeat the sign above the resolution's width; keep the
    // width and extend its sign bit.
    const uint32_t width = (1u << bits) - 1;
    const uint32_t sign = 1u << (bits - 1);
    raw &= width;
    return static_cast<int32_t>(raw ^ sign) - static_cast<int32_t>(sign);
}

int32_t MCP3421::waitForConversion(uint8_t* buffer, int count) {
    const auto deadline = std::chrono::steady_clock::now() + POLL_BOUND;
    for (;;) {
        const ssize_t got = read(fd_, buffer, static_cast<size_t>(count));
        if (got != count) return fail(BusFailure::Step::Read, got < 0 ? errno : 0, got < 0 ? 0 : got, count);
        if (!(buffer[count - 1] & CONFIG_RDY)) return 0;
        if (std::chrono::steady_clock::now() >= deadline) return fail(BusFailure::Step::Poll, 0);
        usleep(POLL_INTERVAL_US);
    }
}

int32_t MCP3421::convert(int channel, int resolution, int gain, int32_t& code) {
    // One SMBus Send Byte: the configuration byte is all the converter takes.
    i2c_smbus_ioctl_data start{};
    start.read_write = I2C_SMBUS_WRITE;
    start.command = configByte(channel, resolution, gain);
    start.size = I2C_SMBUS_BYTE;
    start.data = nullptr;
    if (ioctl(fd_, I2C_SMBUS, &start) != 0) return fail(BusFailure::Step::Start, errno);

    uint8_t buffer[4] = {};
    const int count = dataBytes(resolution & TWO_BITS) + 1;  // the status byte follows the data
    if (waitForConversion(buffer, count) != 0) return -1;
    code = resultCode(buffer, resolution);
    return 0;
}
