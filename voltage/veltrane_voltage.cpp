// veltrane_voltage: measures the box's input supply voltage once.
#include "InputVoltage.h"
#include "MCP3421.h"

#include <unistd.h>

#include <cstdint>
#include <iostream>

int main() {
    const int fd = openI2CDevice(input::DEVICE, input::CONVERTER_ADDRESS);
    if (fd < 0) return fd;
    int32_t code = 0;
    const int result = readMCP3421(fd, input::CHANNEL, input::RESOLUTION, input::GAIN_X1, code);
    if (result != 0) {
        std::cout << "MCP3421 not present." << std::endl;
        close(fd);
        return result;
    }
    std::cout << input::formatVolts(input::volts(code)) << " volts on input" << std::endl;
    close(fd);
    return 0;
}
