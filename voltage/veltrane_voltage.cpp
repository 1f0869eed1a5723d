// veltrane_voltage: measures the box's input supply voltage once.
//
// Its lines ("MCP3421 not present.", "... volts on input") are kept word for
// word for the scripts that read them; a reason line after a failure says
// what really happened.
#include "adc/InputVoltage.h"
#include "bus/BusSession.h"
#include "common/CommandLine.h"
#include "common/OutputLine.h"
#include "common/ProgramStart.h"
#include "common/SafeText.h"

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

int measure() {
    // The conversion is one unit on the bus, as the other programs' transfers are.
    BusSession bus;
    if (bus.open() != 0) {
        sayLine(describeBusFailure(bus.getLastFailure()));
        return -1;
    }
    int32_t code = 0;
    const int result = bus.measureInput(code);
    if (result != 0) {
        // A refused selection is told with the request's result, as the
        // scripts that read this program have always seen it.
        if (bus.getLastFailure().step == BusFailure::Step::Select)
            sayLine("IOCTL error = " + std::to_string(result));
        else
            sayLine("MCP3421 not present.");
        sayLine(describeBusFailure(bus.getLastFailure()));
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
