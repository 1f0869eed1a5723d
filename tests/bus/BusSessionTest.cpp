// The bus session in this process against the simulated box: one
// descriptor and one lock for its whole life, both chips on it.
#include "support/BoxFixture.h"

#include "bus/BusSession.h"
#include "common/ScopedDescriptor.h"

#include <fcntl.h>
#include <sys/file.h>

using ::testing::ElementsAre;

namespace {

class BusSessionTest : public BoxFixture {
protected:
    void SetUp() override {
        BoxFixture::SetUp();
        powerOn(0);
    }
    // Whether another open of the node could have the lock now.
    static bool lockFree() {
        const ScopedDescriptor other(::open(box::I2C_DEVICE, O_RDWR | O_CLOEXEC));
        return other.ok() && ::flock(other.fd(), LOCK_EX | LOCK_NB) == 0;
    }
};

// The reading, a switch and a measurement of one go cross the bus on one
// descriptor, each chip selected again only when the other had the bus;
// the lock is held from the open to the session's end.
TEST_F(BusSessionTest, OneDescriptorAndOneLockForTheWholeGo) {
    const int before = openDescriptors();
    {
        BusSession bus;
        ASSERT_EQ(bus.open(), 0);
        EXPECT_FALSE(lockFree());
        int32_t code = 0, on = -1, off = -1;
        uint8_t mode1 = 0;
        ASSERT_EQ(bus.measureInput(code), 0);
        EXPECT_EQ(code, 109714);  // 12 V behind the divider
        ASSERT_EQ(bus.readByteData(0x00, mode1), 0);
        ASSERT_EQ(bus.setOn(1), 0);
        ASSERT_EQ(bus.readCounts(1, on, off), 0);
        EXPECT_EQ(on, 4096);
        EXPECT_EQ(off, 0);
        ASSERT_EQ(bus.measureInput(code), 0);
        EXPECT_FALSE(lockFree());
    }
    EXPECT_TRUE(lockFree());
    EXPECT_EQ(openDescriptors(), before);
    const auto log = settledLog();
    ASSERT_FALSE(log.empty());
    for (const auto& t : log) EXPECT_EQ(t.client, log.front().client) << sim::describe(t);
    EXPECT_THAT(sim::describe(log),
                ElementsAre("open", "select 0x68 = 0", "smbus 0x68 write byte cmd 0x8c = 0",
                            "read 0x68 [01 ac 92 0c] = 4", "select 0x40 = 0",
                            "smbus 0x40 read byte data cmd 0x00 [11] = 0", "write 0x40 [0a 00] = 2",
                            "write 0x40 [0b 10] = 2", "write 0x40 [0c 00] = 2", "write 0x40 [0d 00] = 2",
                            "smbus 0x40 read byte data cmd 0x0a [00] = 0",
                            "smbus 0x40 read byte data cmd 0x0b [10] = 0",
                            "smbus 0x40 read byte data cmd 0x0c [00] = 0",
                            "smbus 0x40 read byte data cmd 0x0d [00] = 0", "select 0x68 = 0",
                            "smbus 0x68 write byte cmd 0x8c = 0", "read 0x68 [01 ac 92 0c] = 4"));
}

// A refused selection fails that chip's operation with its reason, leaves
// the other chip usable, and is tried again by the chip's next operation.
TEST_F(BusSessionTest, RefusedSelectionFailsOnlyThatChip) {
    BusSession bus;
    ASSERT_EQ(bus.open(), 0);
    box.bus().refuseSelect(box::MCP3421_ADDRESS, true);
    int32_t code = -99;
    EXPECT_EQ(bus.measureInput(code), -1);
    EXPECT_EQ(code, -99);
    EXPECT_EQ(describeBusFailure(bus.getLastFailure()),
              "Cannot select address 0x68: Device or resource busy (a kernel driver owns it)");
    EXPECT_EQ(bus.setOff(0), 0);
    box.bus().refuseSelect(box::MCP3421_ADDRESS, false);
    EXPECT_EQ(bus.measureInput(code), 0);
    EXPECT_EQ(code, 109714);
}

TEST_F(BusSessionTest, DescriptorZeroIsASuccess) {
    const ProgramRun run = runCommand({DESCRIPTOR_ZERO_PROBE, box::I2C_DEVICE});
    EXPECT_EQ(run.status, 0) << "1: the node did not get descriptor 0; 2: the conversion on it failed";
}

class BusSessionMissingNodeTest : public MissingNodeFixture {};

// A session that could not be opened touches nothing and keeps the reason
// of its open for every later operation.
TEST_F(BusSessionMissingNodeTest, EveryOperationFailsWithTheOpensReason) {
    BusSession bus;
    EXPECT_EQ(bus.open(), -1);
    EXPECT_FALSE(bus.isOpen());
    int32_t code = -99, on = -99, off = -99;
    uint8_t value = 0x77;
    EXPECT_EQ(bus.init(), -1);
    EXPECT_EQ(bus.setOn(0), -1);
    EXPECT_EQ(bus.readRegister(0x00, value), -1);
    EXPECT_EQ(bus.readCounts(0, on, off), -1);
    EXPECT_EQ(bus.measureInput(code), -1);
    EXPECT_EQ(value, 0x77);
    EXPECT_EQ(code, -99);
    EXPECT_EQ(on, -99);
    EXPECT_EQ(describeBusFailure(bus.getLastFailure()),
              "Cannot open /dev/i2c-1: No such file or directory (is i2c-dev loaded?)");
}

}  // namespace
