#include "BoxState.h"

#include "SimulatedBox.h"
#include "common/BoxWiring.h"
#include "pwm/PCA9685Registers.h"
#include "status/StatusFormats.h"

#include <fstream>
#include <sstream>

namespace sim {

namespace {

// The 16-bit ON or OFF count of a channel, flags included, as a read of its
// two registers gives it.
int32_t count(const Pca9685Chip::Registers& registers, uint8_t low) {
    return registers[low] | (registers[low + 1] << 8);
}

}  // namespace

std::string describeState(Bus& bus, const OutputNames& names) {
    const bool controllerAbsent = bus.isAbsent(Chip::Pca9685);
    const bool converterAbsent = bus.isAbsent(Chip::Mcp3421);
    // The chips as veltrane_status would read them, so that the report says
    // what it says, in its words.
    const box::BoxStatus state = bus.withChips([&](Pca9685Chip& pwm, Mcp3421Chip& adc) {
        box::BoxStatus read;
        read.names = names;
        if (controllerAbsent) {
            read.failures.push_back("PCA9685 at 0x40 is absent from the bus (--absent pca9685)");
        } else {
            const Pca9685Chip::Registers& registers = pwm.registers();
            read.sleeping.value = pwm.sleeping();
            read.prescale.value = registers[pca9685::PRE_SCALE];
            for (size_t i = 0; i < box::OUTPUTS.size(); ++i) {
                const uint8_t base = pca9685::channelBase(box::OUTPUTS[i].channel);
                read.outputs[i].value = box::decodeOutput(count(registers, base + pca9685::LED_ON_L),
                                                             count(registers, base + pca9685::LED_OFF_L));
            }
        }
        read.voltageAsked = true;
        if (converterAbsent)
            read.failures.push_back("MCP3421 at 0x68 is absent from the bus (--absent mcp3421)");
        else
            read.volts.value = adc.inputVoltage() * box::INPUT_DIVIDER;
        return read;
    });
    return status::formatTable(state);
}

namespace {

constexpr const char* BOOT_WORD = "boot";
constexpr const char* RECORD_WORD = "record";

std::string recordPath(const SimulatedBox& box) { return box.recordFolder() + "/" + box::OUTPUT_RECORD_FILE; }

std::string fileText(const std::string& path) {
    std::ifstream in(path);
    std::ostringstream text;
    text << in.rdbuf();
    return text.str();
}

}  // namespace

std::string saveState(SimulatedBox& box) {
    std::string text = box.bus().withChips([](Pca9685Chip& pwm, Mcp3421Chip& adc) {
        std::ostringstream out;
        out << std::hex;
        out << "pca9685";
        for (uint8_t value : pwm.registers()) out << ' ' << static_cast<unsigned>(value);
        out << "\nmcp3421 " << static_cast<unsigned>(adc.config()) << '\n';
        return out.str();
    });
    const std::string boot = fileText(box.bootIdFile());
    text += std::string(BOOT_WORD) + " " + boot.substr(0, boot.find('\n')) + "\n";
    const std::string record = fileText(recordPath(box));
    std::istringstream lines(record);
    for (std::string line; std::getline(lines, line);) text += std::string(RECORD_WORD) + " " + line + "\n";
    return text;
}

bool loadState(SimulatedBox& box, const std::string& text) {
    Bus& bus = box.bus();
    std::istringstream in(text);
    in >> std::hex;
    std::string word;
    Pca9685Chip::Registers registers{};
    unsigned value = 0;
    if (!(in >> word) || word != "pca9685") return false;
    for (auto& reg : registers) {
        if (!(in >> value) || value > 0xFF) return false;
        reg = static_cast<uint8_t>(value);
    }
    if (!(in >> word) || word != "mcp3421" || !(in >> value) || value > 0xFF) return false;
    bus.withChips([&](Pca9685Chip& pwm, Mcp3421Chip& adc) {
        pwm.setRegisters(registers);
        adc.setConfig(static_cast<uint8_t>(value));
    });
    // The lines after the registers': the boot, then the record's.
    std::string line;
    std::getline(in, line);
    std::string record;
    while (std::getline(in, line)) {
        const size_t space = line.find(' ');
        const std::string key = line.substr(0, space);
        const std::string after = space == std::string::npos ? "" : line.substr(space + 1);
        if (key == BOOT_WORD)
            std::ofstream(box.bootIdFile(), std::ios::trunc) << after << '\n';
        else if (key == RECORD_WORD)
            record += after + "\n";
        else if (!key.empty())
            return false;
    }
    if (!record.empty()) std::ofstream(recordPath(box), std::ios::trunc) << record;
    return true;
}

}  // namespace sim
