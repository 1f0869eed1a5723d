// veltrane_voltage: measures the box's input supply voltage once.
#include "MCP3421.h"
#include "MCP3421Registers.h"

#include <unistd.h>

#include <cstdint>
#include <iomanip>
#include <iostream>

namespace {

constexpr const char* DEVICE = "/dev/i2c-1";
constexpr int CONVERTER_ADDRESS = 0x68;
constexpr int CHANNEL = 0;
constexpr int RESOLUTION = mcp3421::RESOLUTION_18_BITS;
constexpr int GAIN_X1 = 0;
constexpr double VOLTS_PER_STEP = 1.5625e-5;  // 18 bits at gain x1
constexpr double INPUT_SCALE = 7.0;           // the box's divider before the converter

}  // namespace

int main() {
    const int fd = openI2CDevice(DEVICE, CONVERTER_ADDRESS);
    if (fd < 0) return fd;
    int32_t code = 0;
    const int result = readMCP3421(fd, CHANNEL, RESOLUTION, GAIN_X1, code);
    if (result != 0) {
        std::cout << "MCP3421 not present." << std::endl;
        close(fd);
        return result;
    }
    // Two roundings, in this order: they decide the last digit for some codes.
    double volts = static_cast<double>(code) * VOLTS_PER_STEP;
    volts *= INPUT_SCALE;
    std::cout << std::fixed << std::setprecision(2) << volts << " volts on input" << std::endl;
    close(fd);
    return 0;
}
