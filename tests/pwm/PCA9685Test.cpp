// The PCA9685 driver in this process against the simulated controller.
#include "support/BoxFixture.h"

#include "common/ScopedDescriptor.h"
#include "pwm/PCA9685.h"

#include <fcntl.h>
#include <signal.h>
#include <sys/time.h>

#include <atomic>
#include <functional>

using ::testing::ElementsAre;
using ::testing::ElementsAreArray;
using Clock = sim::Transaction::Clock;
using std::chrono::milliseconds;

namespace {

std::vector<std::string> channelWrites(int firstRegister, std::vector<int> values) {
    std::vector<std::string> expected;
    char text[64];
    for (int i = 0; i < 4; ++i) {
        std::snprintf(text, sizeof text, "write 0x40 [%02x %02x] = 2", (firstRegister + i) & 0xFF, values[i]);
        expected.push_back(text);
    }
    return expected;
}

// The controller on a descriptor of the test's own, selected; the log
// starts after the selection.
class PCA9685Test : public BoxFixture {
protected:
    void SetUp() override {
        BoxFixture::SetUp();
        ASSERT_TRUE(node.ok());
        ASSERT_EQ(controller.select(), 0);
        box.bus().clearLog();
    }

    std::vector<sim::Transaction> writes() { return settledLog(sim::Transaction::Kind::Write); }
    uint8_t reg(uint8_t number) {
        return box.bus().withChips(
            [number](sim::Pca9685Chip& chip, sim::Mcp3421Chip&) { return chip.registers()[number]; });
    }

    const ScopedDescriptor node{::open(box::I2C_DEVICE, O_RDWR | O_CLOEXEC)};
    PCA9685 controller{node.fd(), box::I2C_DEVICE, box::PCA9685_ADDRESS};
};

// The address picks the chip: only 0x40 is the box's controller, and a
// chip that does not answer fails each write.
TEST_F(PCA9685Test, TheAddressPicksTheChip) {
    PCA9685 other(node.fd(), box::I2C_DEVICE, 0x41);
    ASSERT_EQ(other.select(), 0);
    EXPECT_EQ(other.setOn(0), -1);
    const std::string noAnswer = " = -1 (No such device or address)";
    EXPECT_THAT(settledBus(), ElementsAre("select 0x41 = 0", "write 0x41 [06 00]" + noAnswer,
                                          "write 0x41 [07 10]" + noAnswer, "write 0x41 [08 00]" + noAnswer,
                                          "write 0x41 [09 00]" + noAnswer));

    ASSERT_EQ(controller.select(), 0);
    box.bus().clearLog();
    EXPECT_EQ(controller.setOn(0), 0);
    EXPECT_THAT(settledBus(), ElementsAreArray(channelWrites(6, {0x00, 0x10, 0x00, 0x00})));
}

TEST_F(PCA9685Test, ChannelOperationsWriteTheFourRegistersOfTheChannel) {
    struct Case {
        const char* what;
        std::function<int32_t(PCA9685&)> op;
        int firstRegister;
        std::vector<int> values;
    };
    const Case cases[] = {
        {"setOn 0", [](PCA9685& c) { return c.setOn(0); }, 6, {0x00, 0x10, 0x00, 0x00}},
        {"setOff 3", [](PCA9685& c) { return c.setOff(3); }, 18, {0x00, 0x00, 0x00, 0x10}},
        {"setLevel 4 1", [](PCA9685& c) { return c.setLevel(4, 1); }, 22, {0x00, 0x00, 0x00, 0x10}},
        {"setLevel 4 2", [](PCA9685& c) { return c.setLevel(4, 2); }, 22, {0x00, 0x00, 0x02, 0x00}},
        {"setLevel 4 2048", [](PCA9685& c) { return c.setLevel(4, 2048); }, 22, {0x00, 0x00, 0x00, 0x08}},
        {"setLevel 4 4094", [](PCA9685& c) { return c.setLevel(4, 4094); }, 22, {0x00, 0x00, 0xFE, 0x0F}},
        {"setLevel 4 4095", [](PCA9685& c) { return c.setLevel(4, 4095); }, 22, {0x00, 0x10, 0x00, 0x00}},
        {"setLevel 4 -7", [](PCA9685& c) { return c.setLevel(4, -7); }, 22, {0x00, 0x00, 0x00, 0x10}},
        {"setPWM 64", [](PCA9685& c) { return c.setPWM(64, 0x0123, 0x0456); }, 6, {0x23, 0x01, 0x56, 0x04}},
        {"setPWM 61", [](PCA9685& c) { return c.setPWM(61, 0, 4096); }, 250, {0x00, 0x00, 0x00, 0x10}},
    };
    for (const auto& c : cases) {
        box.bus().clearLog();
        EXPECT_EQ(c.op(controller), 0) << c.what;
        EXPECT_THAT(settledBus(), ElementsAreArray(channelWrites(c.firstRegister, c.values))) << c.what;
    }
}

TEST_F(PCA9685Test, FailedWriteStillMakesTheOthers) {
    box.bus().failTransfer(2);
    EXPECT_EQ(controller.setPWM(1, 0x0ABC, 0x0DEF), -1);
    const auto log = writes();
    ASSERT_EQ(log.size(), 4u);
    EXPECT_EQ(log[1].result, -1);
    EXPECT_EQ(reg(10), 0xBC);
    EXPECT_EQ(reg(11), 0x00);  // the failed one kept its power-on value
    EXPECT_EQ(reg(12), 0xEF);
    EXPECT_EQ(reg(13), 0x0D);

    box.bus().failTransfer(4, sim::Fault::Short);
    EXPECT_EQ(controller.setOn(1), -1);
}

TEST_F(PCA9685Test, RefusedSelectionIsTheFailure) {
    box.bus().refuseSelect(0x40, true);
    EXPECT_EQ(controller.select(), -1);
    EXPECT_EQ(describeBusFailure(controller.getLastFailure()),
              "Cannot select address 0x40: Device or resource busy (a kernel driver owns it)");
    EXPECT_THAT(transfers(), ElementsAre());
}

TEST_F(PCA9685Test, AbsentControllerFails) {
    box.bus().setAbsent(sim::Chip::Pca9685, true);
    int32_t on = -99, off = -99;
    EXPECT_EQ(controller.setOff(0), -1);
    EXPECT_EQ(controller.init(), -1);
    EXPECT_EQ(controller.setFrequency(1000), -1);
    EXPECT_EQ(controller.readCounts(0, on, off), -1);
    EXPECT_EQ(on, -99);
}

// The waits after each write, from the log's time stamps and the moment the
// operation returned.
void expectSettled(const std::vector<sim::Transaction>& log, Clock::time_point returned) {
    ASSERT_FALSE(log.empty());
    for (size_t i = 1; i < log.size(); ++i)
        EXPECT_GE(log[i].time - log[i - 1].time, milliseconds(10)) << "before write " << i + 1;
    EXPECT_GE(returned - log.back().time, milliseconds(10)) << "after the last write";
}

TEST_F(PCA9685Test, InitRestartsAndSetsTotemPoleOutputsWithWaits) {
    EXPECT_EQ(controller.init(), 0);
    const auto returned = Clock::now();
    EXPECT_THAT(transfers(), ElementsAre("write 0x40 [00 80] = 2", "write 0x40 [01 04] = 2"));
    expectSettled(writes(), returned);
    EXPECT_FALSE(box.bus().withChips([](sim::Pca9685Chip& chip, sim::Mcp3421Chip&) { return chip.sleeping(); }));
}

TEST_F(PCA9685Test, InitStopsAfterAFailedWriteAndItsWait) {
    box.bus().failTransfer(1);
    EXPECT_EQ(controller.init(), -1);
    const auto returned = Clock::now();
    const auto log = writes();
    ASSERT_EQ(log.size(), 1u);  // MODE2 not written
    expectSettled(log, returned);

    box.bus().clearLog();
    box.bus().failTransfer(2);
    EXPECT_EQ(controller.init(), -1);
    EXPECT_EQ(writes().size(), 2u);
}

TEST_F(PCA9685Test, SetFrequencySleepsWritesPrescaleAndRestarts) {
    EXPECT_EQ(controller.setFrequency(1000), 0);
    const auto returned = Clock::now();
    EXPECT_THAT(transfers(), ElementsAre("write 0x40 [00 10] = 2", "write 0x40 [fe 05] = 2", "write 0x40 [00 80] = 2",
                                         "write 0x40 [01 04] = 2"));
    expectSettled(writes(), returned);
    box.bus().withChips([](sim::Pca9685Chip& chip, sim::Mcp3421Chip&) {
        EXPECT_NEAR(chip.frequencyHz(), 1017.25, 0.01);
        EXPECT_FALSE(chip.sleeping());
    });
}

TEST_F(PCA9685Test, PrescaleFollowsTheRoundedDividerTruncatedToAByte) {
    const std::pair<int32_t, int> cases[] = {{24, 253}, {23, 8}, {20, 48}, {1744, 2}, {4070, 0}, {100000, 0}};
    for (const auto& [hertz, prescale] : cases) {
        box.bus().clearLog();
        EXPECT_EQ(controller.setFrequency(hertz), 0);
        const auto log = writes();
        ASSERT_EQ(log.size(), 4u);
        EXPECT_THAT(log[1].bytes, ElementsAre(0xFE, prescale)) << hertz << " Hz";
    }
}

TEST_F(PCA9685Test, SetFrequencyMakesEveryWriteAndReportsAnyFailure) {
    for (int failing = 1; failing <= 4; ++failing) {
        box.bus().clearLog();
        box.bus().failTransfer(failing);
        EXPECT_EQ(controller.setFrequency(1000), -1) << "write " << failing << " failed";
        EXPECT_EQ(writes().size(), 4u);
    }
}

TEST_F(PCA9685Test, SetFrequencyRefusesFrequenciesBelowOneWithoutDeviceAccess) {
    EXPECT_EQ(controller.setFrequency(0), -1);
    EXPECT_EQ(controller.setFrequency(-1000), -1);
    EXPECT_THAT(settledBus(), ElementsAre());
}

std::atomic<int> alarms{0};
void countAlarm(int) { ++alarms; }

TEST_F(PCA9685Test, InterruptedWaitResumesForTheRestOfItsTime) {
    // A signal every millisecond: a wait that started afresh on each one
    // would never end; one that resumes ends after its 10 ms.
    struct sigaction action {};
    action.sa_handler = countAlarm;
    action.sa_flags = SA_RESTART;  // the bus transfers restart; nanosleep never does
    struct sigaction previous {};
    ASSERT_EQ(sigaction(SIGALRM, &action, &previous), 0);
    const itimerval every{{0, 1000}, {0, 1000}};
    const itimerval stop{};
    alarms = 0;
    setitimer(ITIMER_REAL, &every, nullptr);
    const int32_t result = controller.setFrequency(1000);
    const auto returned = Clock::now();
    setitimer(ITIMER_REAL, &stop, nullptr);
    sigaction(SIGALRM, &previous, nullptr);

    EXPECT_EQ(result, 0);
    EXPECT_GT(alarms.load(), 4);
    expectSettled(writes(), returned);
}

// Each register in one SMBus "read byte data", the counts as the channel
// operations left them.
TEST_F(PCA9685Test, ReadbackFollowsTheChannelOperations) {
    struct Case {
        const char* what;
        std::function<int32_t(PCA9685&)> op;
        int32_t on, off;
    };
    const Case cases[] = {
        {"setOn", [](PCA9685& c) { return c.setOn(2); }, 4096, 0},
        {"setOff", [](PCA9685& c) { return c.setOff(2); }, 0, 4096},
        {"setLevel 2048", [](PCA9685& c) { return c.setLevel(2, 2048); }, 0, 2048},
        {"setPWM 4097 0", [](PCA9685& c) { return c.setPWM(2, 4097, 0); }, 4097, 0},  // full on plus another bit
        {"setPWM 0x0FFF", [](PCA9685& c) { return c.setPWM(2, 0x0FFF, 0x0FFF); }, 4095, 4095},  // unsigned bytes
    };
    for (const auto& c : cases) {
        ASSERT_EQ(c.op(controller), 0) << c.what;
        int32_t on = -1, off = -1;
        EXPECT_EQ(controller.readCounts(2, on, off), 0) << c.what;
        EXPECT_EQ(on, c.on) << c.what;
        EXPECT_EQ(off, c.off) << c.what;
    }
    box.bus().clearLog();
    int32_t on = -1, off = -1;
    ASSERT_EQ(controller.readCounts(3, on, off), 0);
    EXPECT_THAT(transfers(), ElementsAre("smbus 0x40 read byte data cmd 0x12 [00] = 0",
                                         "smbus 0x40 read byte data cmd 0x13 [00] = 0",
                                         "smbus 0x40 read byte data cmd 0x14 [00] = 0",
                                         "smbus 0x40 read byte data cmd 0x15 [10] = 0"));
}

// The reading stops at a failure, which names its register, and keeps what
// was read before it.
TEST_F(PCA9685Test, ReadbackFailureKeepsWhatWasReadBefore) {
    ASSERT_EQ(controller.setPWM(3, 0x0123, 0x0456), 0);
    struct Case {
        int failingRead;  // 1 to 4
        int32_t on, off;
    };
    const Case cases[] = {{1, -99, -99}, {2, 0x23, -99}, {3, 0x0123, -99}, {4, 0x0123, 0x56}};
    for (const auto& c : cases) {
        for (const sim::Fault fault : {sim::Fault::Error, sim::Fault::Short}) {
            int32_t on = -99, off = -99;
            box.bus().clearLog();
            box.bus().failTransfer(c.failingRead, fault);
            EXPECT_EQ(controller.readCounts(3, on, off), -1) << "read " << c.failingRead;
            EXPECT_EQ(on, c.on) << "read " << c.failingRead;
            EXPECT_EQ(off, c.off) << "read " << c.failingRead;
            EXPECT_EQ(transfers().size(), static_cast<size_t>(c.failingRead)) << "later reads were made";
        }
    }
    EXPECT_EQ(describeBusFailure(controller.getLastFailure()),
              "No answer from 0x40 at register 0x15 (is the controller connected?)");
}

// veltrane_init's form: a one-byte write of the register number, then a
// separate one-byte read.
TEST_F(PCA9685Test, ReadRegisterWritesThePointerThenReads) {
    uint8_t value = 0x77;
    EXPECT_EQ(controller.readRegister(0x00, value), 0);
    EXPECT_EQ(value, 0x11);
    EXPECT_THAT(transfers(), ElementsAre("write 0x40 [00] = 1", "read 0x40 [11] = 1"));
    for (const int failing : {1, 2}) {
        box.bus().failTransfer(failing, sim::Fault::Short);
        value = 0x77;
        EXPECT_EQ(controller.readRegister(0xFE, value), -1) << "transfer " << failing;
        EXPECT_EQ(value, 0x77) << "transfer " << failing;
    }
}

}  // namespace
