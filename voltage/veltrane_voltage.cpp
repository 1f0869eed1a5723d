// veltrane_voltage: measures the box's input supply voltage once.
#include "InputVoltage.h"
#include "MCP3421.h"
#include "common/BusLock.h"
#include "common/ProgramStart.h"

#include <unistd.h>

#include <cstdint>
#include <iostream>

int main() {
    if (startProgram() != 0) return -1;
    const int fd = openI2CDevice(input::DEVICE, input::CONVERTER_ADDRESS);
    if (fd < 0) return fd;
    // The conversion is one unit on the bus, as the other programs' transfers are.
    BusFailure locking;
    locking.device = input::DEVICE;
    if (lockBus(fd, BusLockMode::Exclusive, locking) != 0) {
        std::cout << describeBusFailure(locking) << std::endl;
        close(fd);
        return -1;
    }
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
