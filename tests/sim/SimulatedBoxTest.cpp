// The simulated box against clients: i2c-tools, which nobody here wrote, and
// plain i2c-dev calls made from this process.
#include "support/BoxFixture.h"

#include <fcntl.h>
#include <linux/i2c-dev.h>
#include <linux/i2c.h>
#include <sys/file.h>
#include <sys/ioctl.h>
#include <unistd.h>

#include <cerrno>
#include <regex>
#include <thread>

using ::testing::ElementsAre;
using ::testing::ElementsAreArray;
using ::testing::HasSubstr;

namespace {

// One descriptor with an address selected, closed at the end of the scope.
struct Client {
    int fd = -1;
    explicit Client(uint16_t address) {
        fd = ::open(box::I2C_DEVICE, O_RDWR);
        if (fd >= 0 && ::ioctl(fd, I2C_SLAVE, static_cast<unsigned long>(address)) < 0) {
            ::close(fd);
            fd = -1;
        }
    }
    ~Client() {
        if (fd >= 0) ::close(fd);
    }
    ssize_t write(std::vector<uint8_t> bytes) { return ::write(fd, bytes.data(), bytes.size()); }
    std::vector<uint8_t> read(size_t count) {
        std::vector<uint8_t> bytes(count);
        const ssize_t n = ::read(fd, bytes.data(), count);
        bytes.resize(n < 0 ? 0 : static_cast<size_t>(n));
        return bytes;
    }
    int sendByte(uint8_t value) {
        i2c_smbus_ioctl_data call{I2C_SMBUS_WRITE, value, I2C_SMBUS_BYTE, nullptr};
        return ::ioctl(fd, I2C_SMBUS, &call);
    }
    // SMBus "read byte data": the register's value, or -1.
    int readByteData(uint8_t number) {
        i2c_smbus_data data{};
        i2c_smbus_ioctl_data call{I2C_SMBUS_READ, number, I2C_SMBUS_BYTE_DATA, &data};
        return ::ioctl(fd, I2C_SMBUS, &call) == 0 ? data.byte : -1;
    }
    uint8_t reg(uint8_t number) {
        write({number});
        auto bytes = read(1);
        return bytes.empty() ? 0 : bytes[0];
    }
};

// Addresses that i2cdetect shows as answering.
std::vector<std::string> detected(const std::string& grid) {
    std::vector<std::string> found;
    const std::regex row("^([0-7]0):(.*)$");
    for (const auto& line : lines(grid)) {
        std::smatch m;
        if (!std::regex_match(line, m, row)) continue;
        std::istringstream cells(m[2].str());
        for (std::string cell; cells >> cell;)
            if (cell != "--" && cell != "UU") found.push_back(cell);
    }
    return found;
}

class SimulatedBoxTest : public BoxFixture {};

// A freshly powered controller answers at its All Call address too, until
// veltrane_init's restart clears MODE1's ALLCALL.
TEST_F(SimulatedBoxTest, I2cdetectFindsTheTwoChipsAndTheAllCallAddress) {
    const ProgramRun run = runCommand({"i2cdetect", "-y", "-r", "1"});
    ASSERT_EQ(run.status, 0) << run.err;
    EXPECT_THAT(detected(run.out), ElementsAre("40", "68", "70"));
    ASSERT_EQ(runCommand({program("veltrane_init")}, "0:0:0:0:0:0").status, 0);
    EXPECT_THAT(detected(runCommand({"i2cdetect", "-y", "-r", "1"}).out), ElementsAre("40", "68"));
}

TEST_F(SimulatedBoxTest, AbsentChipIsNotDetected) {
    box.bus().setAbsent(sim::Chip::Mcp3421, true);
    EXPECT_THAT(detected(runCommand({"i2cdetect", "-y", "-r", "1"}).out), ElementsAre("40", "70"));
    box.bus().setAbsent(sim::Chip::Pca9685, true);  // and its call addresses with it
    EXPECT_THAT(detected(runCommand({"i2cdetect", "-y", "-r", "1"}).out), ElementsAre());
}

// The call addresses reach the one chip: its registers and its pointer.
TEST_F(SimulatedBoxTest, CallAddressesReachTheController) {
    Client all(0x70);
    ASSERT_GE(all.fd, 0);
    EXPECT_EQ(all.write({0x06, 0x42}), 2);
    EXPECT_EQ(Client(box::PCA9685_ADDRESS).reg(0x06), 0x42);
    EXPECT_EQ(all.reg(0x06), 0x42);  // reads too

    // A subaddress answers once its MODE1 bit is set; an address register
    // keeps bits 7-1 only. Neither call address is answered without its bit.
    Client pwm(box::PCA9685_ADDRESS);
    EXPECT_EQ(pwm.write({0x02, 0xD3}), 2);  // SUBADR1: 0x69
    EXPECT_EQ(pwm.reg(0x02), 0xD2);
    EXPECT_EQ(Client(0x69).write({0x06, 0x01}), -1);
    EXPECT_EQ(pwm.write({0x00, 0x18}), 2);  // SLEEP, SUB1, no ALLCALL
    EXPECT_EQ(Client(0x69).write({0x06, 0x01}), 2);
    EXPECT_EQ(pwm.reg(0x06), 0x01);
    const ssize_t refused = all.write({0x06, 0x02});
    const int error = errno;
    EXPECT_EQ(refused, -1);
    EXPECT_EQ(error, ENXIO);
}

// MODE1 after each sequence of register writes from power-on (asleep,
// every channel fully off): the chip sets RESTART when it is put to sleep
// with a channel running, and clears it for a 1 written or a channel write.
TEST_F(SimulatedBoxTest, RestartIsSetByASleepWithOutputsRunning) {
    using Writes = std::vector<std::vector<uint8_t>>;
    const std::vector<uint8_t> wake = {0x00, 0x00}, sleep = {0x00, 0x10}, restart = {0x00, 0x80};
    const std::vector<uint8_t> och = {0x01, 0x0C};  // MODE2: OUTDRV, outputs change on ACK
    const Writes on = {{0x09, 0x00}, {0x07, 0x10}};  // channel 0 fully on
    const auto concat = [](std::initializer_list<Writes> parts) {
        Writes all;
        for (const auto& part : parts) all.insert(all.end(), part.begin(), part.end());
        return all;
    };
    struct Case {
        const char* what;
        Writes writes;
        uint8_t mode1;
    };
    const Case cases[] = {
        {"every channel off, then asleep", {wake, sleep}, 0x10},
        {"a channel on, then asleep", concat({{wake}, on, {sleep}}), 0x90},
        {"woken with RESTART written 0", concat({{wake}, on, {sleep, wake}}), 0x80},
        {"restarted", concat({{wake}, on, {sleep, wake, restart}}), 0x00},
        {"a 1 written while asleep", concat({{wake}, on, {sleep, {0x00, 0x90}}}), 0x10},
        {"asleep again, no channel written", concat({{wake}, on, {sleep, sleep}}), 0x90},
        {"a channel register written", concat({{wake}, on, {sleep, {0x12, 0x00}}}), 0x10},
        {"the channels shut down first", concat({{wake}, on, {{0xFD, 0x10}, sleep}}), 0x10},
        {"with OCH, three of a channel's registers",
         concat({{wake, och}, on, {sleep, {0x06, 0x00}, {0x07, 0x10}, {0x08, 0x00}}}), 0x90},
        {"with OCH, all four", concat({{wake, och}, on, {sleep, {0x06, 0x00}, {0x07, 0x10}, {0x08, 0x00}, {0x09, 0x00}}}),
         0x10},
    };
    for (const auto& c : cases) {
        powerOn();
        Client pwm(box::PCA9685_ADDRESS);
        for (const auto& bytes : c.writes) ASSERT_EQ(pwm.write(bytes), 2) << c.what;
        EXPECT_EQ(pwm.reg(0x00), c.mode1) << c.what;
    }
}

TEST_F(SimulatedBoxTest, I2cdumpShowsThePowerOnRegisters) {
    const ProgramRun run = runCommand({"i2cdump", "-y", "1", "0x40", "b"});
    ASSERT_EQ(run.status, 0) << run.err;
    const auto rows = lines(run.out);
    ASSERT_EQ(rows.size(), 17u) << run.out;
    // MODE1, MODE2, SUBADR1-3, ALLCALLADR, then LED0: every LEDn_OFF_H holds full off.
    EXPECT_THAT(rows[1], HasSubstr("00: 11 04 e2 e4 e8 e0 00 00 00 10 00 00 00 10 00 00"));
    EXPECT_THAT(rows[5], HasSubstr("40: 00 10 00 00 00 10 00 00 00 00 00 00 00 00 00 00"));
    // ALL_LED registers read as 0; PRE_SCALE 0x1E is 200 Hz.
    EXPECT_THAT(rows[16], HasSubstr("f0: 00 00 00 00 00 00 00 00 00 00 00 00 00 00 1e 00"));
}

TEST_F(SimulatedBoxTest, I2csetAndI2cgetRoundTripARegister) {
    ASSERT_EQ(runCommand({"i2cset", "-y", "1", "0x40", "0x0a", "0x5a"}).status, 0);
    const ProgramRun run = runCommand({"i2cget", "-y", "1", "0x40", "0x0a"});
    EXPECT_EQ(run.out, "0x5a\n");
    // Word writes go to two registers once auto-increment is on.
    ASSERT_EQ(runCommand({"i2cset", "-y", "1", "0x40", "0x00", "0x31"}).status, 0);
    ASSERT_EQ(runCommand({"i2cset", "-y", "1", "0x40", "0x0e", "0x0234", "w"}).status, 0);
    EXPECT_EQ(runCommand({"i2cget", "-y", "1", "0x40", "0x0e", "w"}).out, "0x0234\n");
}

TEST_F(SimulatedBoxTest, PrescaleIsWrittenOnlyWhileTheControllerSleeps) {
    const auto set = [](const char* reg, const char* value) {
        return runCommand({"i2cset", "-y", "1", "0x40", reg, value}).status;
    };
    const auto prescale = [] { return runCommand({"i2cget", "-y", "1", "0x40", "0xfe"}).out; };
    ASSERT_EQ(set("0x00", "0x00"), 0);  // awake
    ASSERT_EQ(set("0xfe", "0x05"), 0);  // acknowledged, and blocked
    EXPECT_EQ(prescale(), "0x1e\n");
    ASSERT_EQ(set("0x00", "0x10"), 0);  // asleep
    ASSERT_EQ(set("0xfe", "0x05"), 0);
    EXPECT_EQ(prescale(), "0x05\n");
    ASSERT_EQ(set("0xfe", "0x01"), 0);  // below the chip's minimum
    EXPECT_EQ(prescale(), "0x03\n");
}

TEST_F(SimulatedBoxTest, RegisterPointerMovesOnlyWithAutoIncrement) {
    Client pwm(box::PCA9685_ADDRESS);
    ASSERT_GE(pwm.fd, 0);
    EXPECT_EQ(pwm.write({0x06, 0x01, 0x02, 0x03}), 4);  // all three land on LED0_ON_L
    EXPECT_EQ(pwm.reg(0x06), 0x03);
    EXPECT_EQ(pwm.reg(0x07), 0x00);

    EXPECT_EQ(pwm.write({0x00, 0x20}), 2);  // MODE1: AI, awake
    EXPECT_EQ(pwm.write({0x06, 0x01, 0xF2, 0x03, 0xF4}), 5);
    pwm.write({0x06});
    // Bits 7-5 of the _H registers are not writable.
    EXPECT_THAT(pwm.read(4), ElementsAre(0x01, 0x12, 0x03, 0x14));
    // After the last channel register the pointer wraps to MODE1.
    pwm.write({0x44});
    EXPECT_THAT(pwm.read(3), ElementsAre(0x00, 0x10, 0x20));
    // And after PRE_SCALE too.
    pwm.write({0xFE});
    EXPECT_THAT(pwm.read(2), ElementsAre(0x1E, 0x20));
}

TEST_F(SimulatedBoxTest, RestartBitClearsAndAllLedWritesEveryChannel) {
    Client pwm(box::PCA9685_ADDRESS);
    EXPECT_EQ(pwm.write({0x00, 0x80}), 2);
    EXPECT_EQ(pwm.reg(0x00), 0x00);
    EXPECT_EQ(pwm.write({0xFB, 0x10}), 2);  // ALL_LED_ON_H: full on
    EXPECT_EQ(pwm.write({0xFD, 0x00}), 2);  // ALL_LED_OFF_H: clear full off
    EXPECT_EQ(pwm.reg(0xFB), 0x00);
    for (uint8_t ch = 0; ch < 16; ++ch) {
        EXPECT_EQ(pwm.reg(static_cast<uint8_t>(7 + 4 * ch)), 0x10) << "channel " << int(ch);
        EXPECT_EQ(pwm.reg(static_cast<uint8_t>(9 + 4 * ch)), 0x00) << "channel " << int(ch);
    }
    const auto state = box.bus().withChips([](sim::Pca9685Chip& chip, sim::Mcp3421Chip&) { return chip.channel(15); });
    EXPECT_EQ(state.mode, sim::ChannelState::Mode::FullOn);
}

TEST_F(SimulatedBoxTest, ChannelStateAndFrequencyFollowTheRegisters) {
    Client pwm(box::PCA9685_ADDRESS);
    pwm.write({0x06, 0x00});
    pwm.write({0x07, 0x10});  // full on...
    pwm.write({0x09, 0x10});  // ...loses to full off
    pwm.write({0x0A, 0x00});
    pwm.write({0x0C, 0x00});
    pwm.write({0x0D, 0x04});  // channel 1: on at 0, off at 1024
    pwm.write({0x00, 0x10});
    pwm.write({0xFE, 0x05});
    box.bus().withChips([](sim::Pca9685Chip& chip, sim::Mcp3421Chip&) {
        EXPECT_EQ(chip.channel(0).mode, sim::ChannelState::Mode::FullOff);
        EXPECT_EQ(chip.channel(1).mode, sim::ChannelState::Mode::Pwm);
        EXPECT_DOUBLE_EQ(chip.channel(1).duty(), 0.25);
        EXPECT_NEAR(chip.frequencyHz(), 25e6 / (4096 * 6), 1e-9);
        EXPECT_TRUE(chip.sleeping());
    });
}

TEST_F(SimulatedBoxTest, ConverterStartsOnSendByteAndReportsReadyWhenDone) {
    box.bus().withChips([](sim::Pca9685Chip&, sim::Mcp3421Chip& adc) { adc.setConversionPolls(2); });
    box.setInputVoltage(12.0);  // 12 V / 7 at the converter: code 109714 at 18 bits
    Client adc(box::MCP3421_ADDRESS);
    ASSERT_EQ(adc.sendByte(0x8C), 0);
    EXPECT_THAT(adc.read(4), ElementsAre(0x00, 0x00, 0x00, 0x8C));
    EXPECT_THAT(adc.read(4), ElementsAre(0x00, 0x00, 0x00, 0x8C));
    EXPECT_THAT(adc.read(4), ElementsAre(0x01, 0xAC, 0x92, 0x0C));
    EXPECT_THAT(adc.read(5), ElementsAre(0x01, 0xAC, 0x92, 0x0C, 0x0C));  // status repeats
}

TEST_F(SimulatedBoxTest, ConverterCodesAreSignExtendedAndClamped) {
    struct Case {
        uint8_t config;
        double boxVolts;
        std::vector<uint8_t> bytes;
    };
    const double step18 = 15.625e-6 * 7;
    const Case cases[] = {
        {0x8C, -1 * step18, {0xFF, 0xFF, 0xFF, 0x0C}},       // one step below zero
        {0x8C, -131072 * step18, {0xFE, 0x00, 0x00, 0x0C}},  // most negative
        {0x8C, 30.0, {0x01, 0xFF, 0xFF, 0x0C}},              // clamped to full scale
        {0x88, -2048 * 62.5e-6 * 7, {0xF8, 0x00, 0x08}},     // 16 bits: -2048 steps
        {0x80, 100.0, {0x07, 0xFF, 0x00}},                   // 12 bits, clamped
        {0x85, 0.5 * 7 * 250e-6, {0x00, 0x01, 0x05}},        // 14 bits, gain 2: one step
    };
    for (const auto& c : cases) {
        box.setInputVoltage(c.boxVolts);
        box.bus().withChips([](sim::Pca9685Chip&, sim::Mcp3421Chip& adc) { adc.setConversionPolls(0); });
        Client adc(box::MCP3421_ADDRESS);
        ASSERT_EQ(adc.sendByte(c.config), 0);
        EXPECT_THAT(adc.read(c.bytes.size()), ElementsAreArray(c.bytes))
            << "config " << int(c.config) << " at " << c.boxVolts << " V";
    }
}

TEST_F(SimulatedBoxTest, ConversionTakesTheDatasheetTimeByDefault) {
    Client adc(box::MCP3421_ADDRESS);
    const auto start = sim::Transaction::Clock::now();  // before the chip starts its clock
    ASSERT_EQ(adc.sendByte(0x80), 0);                    // 12 bits: 240 samples a second
    while (adc.read(3).at(2) & 0x80) ::usleep(500);
    EXPECT_GE(sim::Transaction::Clock::now() - start, std::chrono::microseconds(4166));
}

TEST_F(SimulatedBoxTest, ConverterThatNeverFinishesKeepsReportingBusy) {
    box.bus().withChips([](sim::Pca9685Chip&, sim::Mcp3421Chip& adc) {
        adc.setConversionPolls(0);
        adc.setNeverFinishes(true);
    });
    Client adc(box::MCP3421_ADDRESS);
    ASSERT_EQ(adc.sendByte(0x8C), 0);
    for (int i = 0; i < 20; ++i) EXPECT_EQ(adc.read(4).at(3), 0x8C);
}

TEST_F(SimulatedBoxTest, FaultsFailTheCallsAsTheKernelWould) {
    box.bus().refuseSelect(box::PCA9685_ADDRESS, true);
    {
        const int fd = ::open(box::I2C_DEVICE, O_RDWR);
        ASSERT_GE(fd, 0);
        errno = 0;
        EXPECT_EQ(::ioctl(fd, I2C_SLAVE, 0x40UL), -1);
        EXPECT_EQ(errno, EBUSY);
        EXPECT_EQ(::ioctl(fd, I2C_SLAVE_FORCE, 0x40UL), 0);  // forcing overrides the claim
        EXPECT_EQ(::ioctl(fd, I2C_SLAVE, 0x80UL), -1);       // not a 7-bit address
        ::close(fd);
    }
    box.bus().setAbsent(sim::Chip::Mcp3421, true);
    Client adc(box::MCP3421_ADDRESS);  // selecting works for any address
    ASSERT_GE(adc.fd, 0);
    errno = 0;
    EXPECT_EQ(adc.sendByte(0x8C), -1);
    EXPECT_EQ(errno, ENXIO);
    EXPECT_EQ(adc.write({0x8C}), -1);

    box.bus().refuseSelect(box::PCA9685_ADDRESS, false);
    Client pwm(box::PCA9685_ADDRESS);
    box.bus().failTransfer(2);
    box.bus().failTransfer(3, sim::Fault::Short);
    EXPECT_EQ(pwm.write({0x06, 0x01}), 2);
    EXPECT_EQ(pwm.write({0x07, 0x01}), -1);
    EXPECT_EQ(pwm.write({0x08, 0x01}), 1);  // only the register number arrived
    EXPECT_EQ(pwm.write({0x09, 0x01}), 2);
}

// The register number and the read are one transfer: a fault fails it whole,
// a cut one too, and the next read is whole again.
TEST_F(SimulatedBoxTest, SmbusRegisterReadIsOneTransferThatFailsWhole) {
    Client pwm(box::PCA9685_ADDRESS);
    ASSERT_GE(pwm.fd, 0);
    box.bus().failTransfer(2);
    box.bus().failTransfer(3, sim::Fault::Short);
    EXPECT_EQ(pwm.readByteData(0xFE), 0x1E);  // PRE_SCALE at power-on
    errno = 0;
    EXPECT_EQ(pwm.readByteData(0x00), -1);
    EXPECT_EQ(errno, EREMOTEIO);
    EXPECT_EQ(pwm.readByteData(0x00), -1);
    EXPECT_EQ(pwm.readByteData(0x00), 0x11);  // MODE1: asleep, answering all-call
    EXPECT_THAT(transfers(), ElementsAre("smbus 0x40 read byte data cmd 0xfe [1e] = 0",
                                         "smbus 0x40 read byte data cmd 0x00 = -1 (Remote I/O error)",
                                         "smbus 0x40 read byte data cmd 0x00 = -1 (Remote I/O error)",
                                         "smbus 0x40 read byte data cmd 0x00 [11] = 0"));
}

TEST_F(SimulatedBoxTest, LogRecordsEveryCallInOrderWithTimeStamps) {
    {
        Client pwm(box::PCA9685_ADDRESS);
        pwm.write({0x06, 0x00});
        ::usleep(2000);
        pwm.read(1);
        Client adc(box::MCP3421_ADDRESS);
        adc.sendByte(0x8C);
    }
    const auto log = settledLog();
    EXPECT_THAT(sim::describe(log),
                ElementsAre("open", "select 0x40 = 0", "write 0x40 [06 00] = 2", "read 0x40 [00] = 1", "open",
                            "select 0x68 = 0", "smbus 0x68 write byte cmd 0x8c = 0"));
    ASSERT_EQ(log.size(), 7u);
    EXPECT_EQ(log[0].client, log[3].client);
    EXPECT_NE(log[3].client, log[4].client);
    EXPECT_GE(log[3].time - log[2].time, std::chrono::milliseconds(2));
}

TEST_F(SimulatedBoxTest, HeldTransferWaitsWhileOtherDescriptorsGoOn) {
    box.bus().holdTransfer(2);
    box.bus().failTransfer(3);  // numbered as they arrive: the other descriptor's write
    std::thread delayed([] {
        Client pwm(box::PCA9685_ADDRESS);
        pwm.write({0x06, 0x01});
        pwm.write({0x07, 0x02});
    });
    EXPECT_TRUE(box.bus().waitUntilHeld(std::chrono::seconds(30)));
    {
        Client other(box::PCA9685_ADDRESS);
        EXPECT_EQ(other.write({0x08, 0x03}), -1);
        EXPECT_EQ(other.reg(0x07), 0x00);  // the held value has not arrived
    }
    box.bus().releaseHeld();
    delayed.join();
    EXPECT_THAT(transfers(), ElementsAre("write 0x40 [06 01] = 2", "write 0x40 [08 03] = -1 (Remote I/O error)",
                                         "write 0x40 [07] = 1", "read 0x40 [00] = 1", "write 0x40 [07 02] = 2"));
    Client pwm(box::PCA9685_ADDRESS);
    EXPECT_EQ(pwm.reg(0x07), 0x02);
}

// The programs serialise their transfers with flock on the node. In the
// testbed the node is a pseudo-terminal that umockdev made for it, and the
// preload really opens it (the calls go through a socket beside it), so the
// kernel's flock applies to it across descriptors and processes.
TEST_F(SimulatedBoxTest, FlockOnTheNodeHoldsOtherDescriptorsAndProcesses) {
    const int held = ::open(box::I2C_DEVICE, O_RDWR);
    ASSERT_GE(held, 0);
    ASSERT_EQ(::flock(held, LOCK_EX | LOCK_NB), 0);
    // util-linux's flock -n gives up at once, with status 1, on a lock it cannot have.
    const auto flockCommand = [](const char* mode) {
        return runCommand({"flock", mode, "-n", box::I2C_DEVICE, "true"}).status;
    };
    EXPECT_EQ(flockCommand("-x"), 1);
    EXPECT_EQ(flockCommand("-s"), 1);
    // A second descriptor of this process is held back too.
    const int second = ::open(box::I2C_DEVICE, O_RDWR);
    ASSERT_GE(second, 0);
    errno = 0;
    EXPECT_EQ(::flock(second, LOCK_SH | LOCK_NB), -1);
    EXPECT_EQ(errno, EWOULDBLOCK);

    ASSERT_EQ(::flock(held, LOCK_SH), 0);
    EXPECT_EQ(flockCommand("-s"), 0);
    EXPECT_EQ(flockCommand("-x"), 1);
    ASSERT_EQ(::flock(held, LOCK_UN), 0);
    EXPECT_EQ(flockCommand("-x"), 0);
    ::close(second);
    ::close(held);
}

// The C library's buffered output writes through a call of its own that the
// preload cannot see: such bytes reach the node's pseudo-terminal, not the bus.
TEST_F(SimulatedBoxTest, BufferedOutputIntoTheNodeIsCaught) {
    EXPECT_EQ(box.strayBytes(), "");
    FILE* node = ::fopen(box::I2C_DEVICE, "w");
    ASSERT_NE(node, nullptr);
    std::fputs("12.00 volts on input\n", node);
    std::fclose(node);
    EXPECT_EQ(box.strayBytes(), "12.00 volts on input\n");
    EXPECT_EQ(box.strayBytes(), "");
}

TEST_F(SimulatedBoxTest, NewDescriptorHasNoAddressSelected) {
    { Client pwm(box::PCA9685_ADDRESS); }
    const int fd = ::open(box::I2C_DEVICE, O_RDWR);
    const uint8_t reg = 0x00;
    EXPECT_EQ(::write(fd, &reg, 1), -1);  // address 0: nobody answers
    ::close(fd);
}

TEST_F(MissingNodeFixture, OpeningTheNodeFails) {
    errno = 0;
    EXPECT_EQ(::open(box::I2C_DEVICE, O_RDWR), -1);
    EXPECT_EQ(errno, ENOENT);
    EXPECT_NE(runCommand({"i2cdetect", "-y", "-r", "1"}).status, 0);
}

}  // namespace
