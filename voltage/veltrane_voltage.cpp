// veltrane_voltage: measures the box's input supply voltage once.
//
// Its lines ("MCP3421 not present.", "... volts on input") are kept word for
// word for the scripts that read them; a reason line after a failure says
// what really happened.
#include "InputVoltage.h"
#include "MCP3421.h"
#include "common/BusLock.h"
#include "common/CommandLine.h"
#include "common/OutputLine.h"
#include "common/ProgramStart.h"
#include "common/SafeText.h"
#include "common/ScopedDescriptor.h"

#include <cstdint>
#include <string>
#include <vector>

namespace {

const CommandLineProgram PROGRAM = {
    "veltrane_voltage",
    "Usage : veltrane_voltage\n"
    "   measures the box's input supply voltage once, such as \"12.00 volts on input\"\n"
    "   --help, -h  this text\n"
    "   --version   the program's version\n",
    stdout,
    -1,
};

void sayFailure() {
    if (mcp3421LastFailure().failed()) sayLine(describeBusFailure(mcp3421LastFailure()));
}

int measure() {
    const ScopedDescriptor fd(openI2CDevice(box::I2C_DEVICE, box::MCP3421_ADDRESS));
    if (!fd.ok()) {
        sayFailure();
        return -1;
    }
    // The conversion is one unit on the bus, as the other programs' transfers are.
    BusFailure locking;
    locking.device = box::I2C_DEVICE;
    if (lockBus(fd.fd(), BusLockMode::Exclusive, locking) != 0) {
        sayLine(describeBusFailure(locking));
        return -1;
    }
    int32_t code = 0;
    const int result = readMCP3421(fd.fd(), input::CHANNEL, input::RESOLUTION, input::GAIN_X1, code);
    if (result != 0) {
        sayLine("MCP3421 not present.");
        sayFailure();
        return result;
    }
    sayLine(input::formatVolts(input::volts(code)) + " volts on input");
    return 0;
}

}  // namespace

int main(int argc, char** argv) {
    if (startProgram() != 0) return -1;
    std::vector<std::string> operands;
    if (const auto status = parseCommandLine(argc, argv, PROGRAM, {}, [](int, const char*) { return std::nullopt; },
                                             operands))
        return *status;
    if (!operands.empty())
        return refuseCommandLine(PROGRAM, "Unknown argument \"" + safe::text(operands.front()) +
                                              "\": give --help, --version or nothing");
    return measure();
}
