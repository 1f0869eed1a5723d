// veltrane_voltage: measures the box's input supply voltage once.
#include "InputVoltage.h"
#include "MCP3421.h"
#include "common/BusLock.h"
#include "common/ProgramStart.h"
#include "common/StandardOptions.h"

#include <unistd.h>

#include <cstdint>
#include <iostream>
#include <string>

namespace {

void say(const std::string& line) { std::cout << line << std::endl; }

void printUsage() {
    say("Usage : veltrane_voltage");
    say("   measures the box's input supply voltage once, such as \"12.00 volts on input\"");
    say("   --help, -h  this text");
    say("   --version   the program's version");
}

void sayFailure() {
    if (mcp3421LastFailure().failed()) say(describeBusFailure(mcp3421LastFailure()));
}

int measure() {
    const int fd = openI2CDevice(input::DEVICE, input::CONVERTER_ADDRESS);
    if (fd < 0) {
        sayFailure();
        return fd;
    }
    // The conversion is one unit on the bus, as the other programs' transfers are.
    BusFailure locking;
    locking.device = input::DEVICE;
    if (lockBus(fd, BusLockMode::Exclusive, locking) != 0) {
        say(describeBusFailure(locking));
        close(fd);
        return -1;
    }
    int32_t code = 0;
    const int result = readMCP3421(fd, input::CHANNEL, input::RESOLUTION, input::GAIN_X1, code);
    if (result != 0) {
        say("MCP3421 not present.");
        sayFailure();
        close(fd);
        return result;
    }
    say(input::formatVolts(input::volts(code)) + " volts on input");
    close(fd);
    return 0;
}

}  // namespace

int main(int argc, char** argv) {
    if (startProgram() != 0) return -1;
    if (argc == 1) return measure();
    if (argc == 2 && isHelpOption(argv[1])) {
        printUsage();
        return 0;
    }
    if (argc == 2 && isVersionOption(argv[1])) {
        printVersion("veltrane_voltage");
        return 0;
    }
    const char* unknown = argc == 2 || !(isHelpOption(argv[1]) || isVersionOption(argv[1])) ? argv[1] : argv[2];
    say(std::string("Unknown argument \"") + unknown + "\": give --help, --version or nothing");
    printUsage();
    return -1;
}
