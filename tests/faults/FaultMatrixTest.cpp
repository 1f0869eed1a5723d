// Each program with a failure at every transfer of its clean run, as an
// unacknowledged transfer and as a short one. The clean run's transfers and
// lines are read from the run itself; the rules of each program decide which
// transfers still follow a failure and which lines report it. The chips'
// end state is checked against the clean transfers that were made, replayed
// into chips fresh from power-on.
#include "support/BoxFixture.h"

#include <linux/i2c.h>

#include <cstdio>
#include <functional>

using ::testing::ElementsAreArray;

namespace {

using Kind = sim::Transaction::Kind;

constexpr int CONVERSION_POLLS = 2;

// What a failure at transfer k (1 is the first) of the clean run leads to:
// the lines, and which of the clean run's transfers are made, in order.
struct Outcome {
    std::vector<std::string> lines;
    std::vector<size_t> made;
};

// Transfers first to last of the clean run, counted from 1.
std::vector<size_t> cleanTransfers(size_t first, size_t last) {
    std::vector<size_t> numbers;
    for (size_t n = first; n <= last; ++n) numbers.push_back(n);
    return numbers;
}

struct Chips {
    sim::Pca9685Chip pwm;
    sim::Mcp3421Chip adc;
    Chips() { adc.setConversionPolls(CONVERSION_POLLS); }
};

std::string hexByte(unsigned value) {
    char text[8];
    std::snprintf(text, sizeof text, "0x%02x", value);
    return text;
}

// The reason line for controller transfer k that failed or came back short:
// a register write, a register read's pointer write or its read, or an
// SMBus register read, which has no short form.
std::string controllerReason(const std::vector<sim::Transaction>& clean, size_t k, sim::Fault fault) {
    const sim::Transaction& t = clean[k - 1];
    if (t.kind == Kind::SMBus)
        return "No answer from 0x40 at register " + hexByte(t.command) + " (is the controller connected?)";
    const bool reading = t.kind == Kind::Read;
    const std::string reg = " at register " + hexByte((reading ? clean.at(k - 2) : t).bytes.at(0));
    if (fault == sim::Fault::Short)
        return std::string(reading ? "Short read from 0x40" : "Short write to 0x40") + reg + " (" +
               std::to_string(t.result - 1) + " of " + std::to_string(t.result) + " bytes)";
    return "No answer from 0x40" + reg + " (is the controller connected?)";
}

// The converter's: its start of conversion has no short form.
std::string converterReason(const sim::Transaction& t, sim::Fault fault) {
    if (fault == sim::Fault::Short && t.kind == Kind::Read)
        return "Short read from 0x68 (" + std::to_string(t.result - 1) + " of " + std::to_string(t.result) + " bytes)";
    return "No answer from 0x68 (is the converter connected?)";
}

// A transfer as it reached its chip: count bytes of it.
void replay(const sim::Transaction& t, size_t count, Chips& chips) {
    sim::I2cChip& chip = t.address == box::PCA9685_ADDRESS ? static_cast<sim::I2cChip&>(chips.pwm) : chips.adc;
    if (t.kind == Kind::Write) {
        chip.write(t.bytes.data(), count);
    } else if (t.kind == Kind::Read) {
        std::vector<uint8_t> bytes(count);
        chip.read(bytes.data(), count);
    } else if (t.kind == Kind::SMBus && t.size == I2C_SMBUS_BYTE && t.readWrite == I2C_SMBUS_WRITE) {
        chip.write(&t.command, 1);
    } else if (t.kind == Kind::SMBus && t.size == I2C_SMBUS_BYTE_DATA && t.readWrite == I2C_SMBUS_READ) {
        uint8_t byte = 0;
        chip.write(&t.command, 1);
        chip.read(&byte, 1);
    }
}

class FaultMatrixTest : public BoxFixture {
protected:
    void powerOn() { BoxFixture::powerOn(CONVERSION_POLLS); }

    // Runs the command clean, then once for each fault at each of its transfers.
    void matrix(const std::vector<std::string>& command, const std::optional<std::string>& config,
                const std::function<Outcome(const std::vector<std::string>& cleanLines,
                                            const std::vector<sim::Transaction>& clean, size_t k, sim::Fault)>& rules) {
        powerOn();
        const ProgramRun cleanRun = runCommand(command, config);
        ASSERT_EQ(cleanRun.status, 0) << cleanRun.out;
        const auto cleanLines = lines(cleanRun.out);
        const auto clean = transferLog();
        ASSERT_FALSE(clean.empty());

        for (const sim::Fault fault : {sim::Fault::Error, sim::Fault::Short}) {
            for (size_t k = 1; k <= clean.size(); ++k) {
                SCOPED_TRACE((fault == sim::Fault::Error ? "failed" : "short") + std::string(" transfer ") +
                             std::to_string(k) + ": " + sim::describe(clean[k - 1]));
                powerOn();
                box.bus().failTransfer(static_cast<int>(k), fault);
                const ProgramRun run = runCommand(command, config);
                const Outcome expected = rules(cleanLines, clean, k, fault);
                EXPECT_EQ(run.status, 255);
                EXPECT_THAT(lines(run.out), ElementsAreArray(expected.lines));

                const auto made = transferLog();
                ASSERT_EQ(made.size(), expected.made.size());
                Chips chips;
                for (size_t i = 0; i < made.size(); ++i) {
                    const size_t n = expected.made[i];
                    const sim::Transaction& t = clean.at(n - 1);
                    if (n != k) {
                        EXPECT_EQ(sim::describe(made[i]), sim::describe(t));
                        replay(t, t.bytes.size(), chips);
                        continue;
                    }
                    const bool shortened = fault == sim::Fault::Short && made[i].kind != Kind::SMBus;
                    EXPECT_EQ(made[i].result, shortened ? t.result - 1 : -1);
                    if (shortened) replay(t, static_cast<size_t>(made[i].result), chips);
                }
                box.bus().withChips([&chips](sim::Pca9685Chip& pwm, sim::Mcp3421Chip& adc) {
                    EXPECT_EQ(pwm.registers(), chips.pwm.registers());
                    EXPECT_EQ(adc.config(), chips.adc.config());
                });
            }
        }
    }
};

// The restart stops at its first failed write; the frequency sequence makes
// all four whatever fails; a failed channel gets its own lines after its
// output's line, and the other outputs are still set.
TEST_F(FaultMatrixTest, VeltraneInit) {
    const std::vector<std::string> outputs = {"port 1", "port 2", "port 3", "port 4", "pwm1", "pwm2"};
    constexpr size_t RESTART_WRITES = 2, FREQUENCY_WRITES = 4, START_LINES = 4;
    matrix({program("veltrane_init")}, "1:0:1:0:2048:4095",
           [&](const std::vector<std::string>& cleanLines, const std::vector<sim::Transaction>& clean, size_t k,
               sim::Fault fault) {
               const std::string reason = controllerReason(clean, k, fault);
               if (k <= RESTART_WRITES)
                   return Outcome{{cleanLines[0], "Error opening i2C device 40", reason}, cleanTransfers(1, k)};
               if (k <= RESTART_WRITES + FREQUENCY_WRITES)
                   return Outcome{
                       {cleanLines[0], cleanLines[1], cleanLines[2], "Error setting PC9685 frequency", reason},
                       cleanTransfers(1, RESTART_WRITES + FREQUENCY_WRITES)};
               const size_t output = (k - RESTART_WRITES - FREQUENCY_WRITES - 1) / 4;
               std::vector<std::string> expected = cleanLines;
               const auto after = expected.begin() + static_cast<long>(START_LINES + output + 1);
               expected.insert(after, {"Error setting " + outputs.at(output), reason});
               return Outcome{expected, cleanTransfers(1, clean.size())};
           });
}

// All four registers are written whatever fails.
TEST_F(FaultMatrixTest, VeltranePort) {
    matrix({program("veltrane_port"), "pwm2", "25"}, std::nullopt,
           [](const std::vector<std::string>& cleanLines, const std::vector<sim::Transaction>& clean, size_t k,
              sim::Fault fault) {
               return Outcome{{cleanLines.at(0), controllerReason(clean, k, fault)}, cleanTransfers(1, clean.size())};
           });
}

// The measurement ends at the first transfer that fails.
TEST_F(FaultMatrixTest, VeltraneVoltage) {
    matrix({program("veltrane_voltage")}, std::nullopt,
           [](const std::vector<std::string>&, const std::vector<sim::Transaction>& clean, size_t k, sim::Fault fault) {
               return Outcome{{"MCP3421 not present.", converterReason(clean[k - 1], fault)}, cleanTransfers(1, k)};
           });
}

// The controller is read register by register, each read one SMBus
// transaction, and its reading stops at the first failure; the parts not
// read by then show as unavailable. The voltage is measured in any case.
TEST_F(FaultMatrixTest, VeltraneStatus) {
    constexpr size_t MODE1_TRANSFERS = 1, PRE_SCALE_TRANSFERS = 1, OUTPUT_TRANSFERS = 4, OUTPUTS = 6;
    constexpr size_t CONTROLLER_TRANSFERS = MODE1_TRANSFERS + PRE_SCALE_TRANSFERS + OUTPUTS * OUTPUT_TRANSFERS;
    // Table rows: the outputs, then the frequency, the controller and the voltage.
    constexpr size_t FREQUENCY_ROW = OUTPUTS, CONTROLLER_ROW = OUTPUTS + 1, VOLTAGE_ROW = OUTPUTS + 2;
    const auto unavailable = [](std::string row) {
        const size_t value = row.find_first_not_of(' ', row.find(':') + 1);
        return row.substr(0, value) + "unavailable";
    };
    matrix({program("veltrane_status")}, std::nullopt,
           [&](const std::vector<std::string>& cleanLines, const std::vector<sim::Transaction>& clean, size_t k,
               sim::Fault fault) {
               std::vector<std::string> expected = cleanLines;
               if (k > CONTROLLER_TRANSFERS) {
                   expected.at(VOLTAGE_ROW) = unavailable(expected.at(VOLTAGE_ROW));
                   expected.push_back(converterReason(clean[k - 1], fault));
                   return Outcome{expected, cleanTransfers(1, k)};
               }
               if (k <= MODE1_TRANSFERS) expected.at(CONTROLLER_ROW) = unavailable(expected.at(CONTROLLER_ROW));
               if (k <= MODE1_TRANSFERS + PRE_SCALE_TRANSFERS)
                   expected.at(FREQUENCY_ROW) = unavailable(expected.at(FREQUENCY_ROW));
               const size_t firstUnread =
                   k <= MODE1_TRANSFERS + PRE_SCALE_TRANSFERS
                       ? 0
                       : (k - MODE1_TRANSFERS - PRE_SCALE_TRANSFERS - 1) / OUTPUT_TRANSFERS;
               for (size_t output = firstUnread; output < OUTPUTS; ++output)
                   expected.at(output) = unavailable(expected.at(output));
               expected.push_back(controllerReason(clean, k, fault));
               std::vector<size_t> made = cleanTransfers(1, k);
               for (size_t n : cleanTransfers(CONTROLLER_TRANSFERS + 1, clean.size())) made.push_back(n);
               return Outcome{expected, made};
           });
}

}  // namespace
