// veltrane_voltage's counterpart: start one 18-bit conversion, poll it every
// millisecond until the converter reports a new result, and print nothing.
#include "Floor.h"
#include "adc/MCP3421Registers.h"

#include <linux/i2c.h>

using namespace mcp3421;

namespace {

constexpr useconds_t POLL_INTERVAL_US = 1000;
constexpr int READ_BYTES = dataBytes(RESOLUTION_18_BITS) + 1;  // data, then status

bool waitForResult(int fd) {
    uint8_t buffer[READ_BYTES];
    for (;;) {
        if (read(fd, buffer, sizeof buffer) != READ_BYTES) return false;
        if (!(buffer[READ_BYTES - 1] & CONFIG_RDY)) return true;
        usleep(POLL_INTERVAL_US);
    }
}

}  // namespace

int main() {
    const int fd = bench::openAt(box::MCP3421_ADDRESS);
    if (fd < 0) return 1;
    i2c_smbus_ioctl_data start{};
    start.read_write = I2C_SMBUS_WRITE;
    start.command = static_cast<uint8_t>(CONFIG_RDY | RESOLUTION_18_BITS << CONFIG_S_SHIFT);  // gain x1
    start.size = I2C_SMBUS_BYTE;
    const bool ok = ioctl(fd, I2C_SMBUS, &start) == 0 && waitForResult(fd);
    close(fd);
    return ok ? 0 : 1;
}
