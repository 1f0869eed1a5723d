// The converter access in this process against the simulated converter.
#include "support/BoxFixture.h"

#include "adc/MCP3421.h"
#include "common/ScopedDescriptor.h"

#include <fcntl.h>

#include <optional>

using ::testing::ElementsAre;
using ::testing::ElementsAreArray;
using Clock = sim::Transaction::Clock;

namespace {

class MCP3421Test : public BoxFixture {
protected:
    void SetUp() override {
        BoxFixture::SetUp();
        conversionPolls(0);
        ASSERT_TRUE(node.ok());
        converter.emplace(node.fd(), box::I2C_DEVICE, box::MCP3421_ADDRESS);
        ASSERT_EQ(converter->select(), 0);
    }
    std::vector<sim::Transaction> reads() { return settledLog(sim::Transaction::Kind::Read); }
    const ScopedDescriptor node{::open(box::I2C_DEVICE, O_RDWR | O_CLOEXEC)};
    std::optional<MCP3421> converter;
};

TEST_F(MCP3421Test, ConfigurationByteStartsAOneShotConversion) {
    struct Case {
        int channel, resolution, gain;
        const char* smbus;
    };
    const Case cases[] = {
        {0, 3, 0, "smbus 0x68 write byte cmd 0x8c = 0"}, {0, 0, 0, "smbus 0x68 write byte cmd 0x80 = 0"},
        {0, 1, 1, "smbus 0x68 write byte cmd 0x85 = 0"}, {0, 2, 2, "smbus 0x68 write byte cmd 0x8a = 0"},
        {0, 3, 3, "smbus 0x68 write byte cmd 0x8f = 0"}, {2, 0, 0, "smbus 0x68 write byte cmd 0xc0 = 0"},
    };
    for (const auto& c : cases) {
        box.bus().clearLog();
        int32_t code = -99;
        EXPECT_EQ(converter->convert(c.channel, c.resolution, c.gain, code), 0);
        const auto bus = transfers();
        ASSERT_FALSE(bus.empty());
        EXPECT_EQ(bus[0], c.smbus);
    }
}

TEST_F(MCP3421Test, ResultCodeIsSignedAtEachResolution) {
    struct Case {
        int resolution;
        int32_t code;
        std::vector<uint8_t> data;  // as the converter sends them
    };
    const Case cases[] = {
        {3, 131071, {0x01, 0xFF, 0xFF}}, {3, -131072, {0xFE, 0x00, 0x00}}, {3, -1, {0xFF, 0xFF, 0xFF}},
        {3, 1, {0x00, 0x00, 0x01}},      {3, 109714, {0x01, 0xAC, 0x92}}, {0, -2048, {0xF8, 0x00}},
        {0, 2047, {0x07, 0xFF}},         {1, -8192, {0xE0, 0x00}},         {1, 8191, {0x1F, 0xFF}},
        {2, -32768, {0x80, 0x00}},       {2, 32767, {0x7F, 0xFF}},
    };
    for (const auto& c : cases) {
        box.bus().clearLog();
        inputCode(c.code, c.resolution);
        int32_t code = 0;
        ASSERT_EQ(converter->convert(0, c.resolution, 0, code), 0);
        EXPECT_EQ(code, c.code);
        const auto log = reads();
        ASSERT_EQ(log.size(), 1u);  // ready at once: one read, no poll
        std::vector<uint8_t> data = c.data;
        data.push_back(static_cast<uint8_t>(c.resolution << 2));  // status: ready, one-shot
        EXPECT_THAT(log[0].bytes, ElementsAreArray(data)) << "code " << c.code;
    }
}

TEST_F(MCP3421Test, GainIsPassedOnNotAppliedToTheCode) {
    inputCode(100, 3, 2);  // the converter sees 100 steps after its gain of 4
    int32_t code = 0;
    ASSERT_EQ(converter->convert(0, 3, 2, code), 0);
    EXPECT_EQ(code, 100);
}

TEST_F(MCP3421Test, PollsOnceAMillisecondUntilTheStatusIsReady) {
    conversionPolls(2);
    inputCode(-5, 3);  // a negative reading: bit 7 of the data plays no part
    int32_t code = 0;
    ASSERT_EQ(converter->convert(0, 3, 0, code), 0);
    EXPECT_EQ(code, -5);
    const auto log = reads();
    ASSERT_EQ(log.size(), 3u);
    for (const auto& t : log) EXPECT_EQ(t.bytes.size(), 4u);
    EXPECT_EQ(log[0].bytes[3], 0x8C);
    EXPECT_EQ(log[1].bytes[3], 0x8C);
    EXPECT_EQ(log[2].bytes[3], 0x0C);
    EXPECT_GE(log[1].time - log[0].time, std::chrono::milliseconds(1));
    EXPECT_GE(log[2].time - log[1].time, std::chrono::milliseconds(1));
}

TEST_F(MCP3421Test, LowerResolutionsReadThreeBytesAndTestTheThird) {
    conversionPolls(1);
    for (int resolution : {0, 1, 2}) {
        box.bus().clearLog();
        int32_t code = 0;
        ASSERT_EQ(converter->convert(0, resolution, 0, code), 0);
        const auto log = reads();
        ASSERT_EQ(log.size(), 2u);
        EXPECT_EQ(log[0].bytes.size(), 3u);
        EXPECT_EQ(log[0].bytes[2] & 0x80, 0x80);
    }
}

TEST_F(MCP3421Test, PollEndsAfterItsBoundWhenNoResultComes) {
    box.bus().withChips([](sim::Pca9685Chip&, sim::Mcp3421Chip& adc) { adc.setNeverFinishes(true); });
    int32_t code = -99;
    const auto start = Clock::now();
    EXPECT_EQ(converter->convert(0, 3, 0, code), -1);
    EXPECT_GE(Clock::now() - start, std::chrono::seconds(1));
    EXPECT_EQ(code, -99);
    EXPECT_GT(reads().size(), 1u);
}

TEST_F(MCP3421Test, FailedOrShortPollReadEndsThePoll) {
    for (sim::Fault fault : {sim::Fault::Error, sim::Fault::Short}) {
        box.bus().clearLog();
        conversionPolls(3);
        box.bus().failTransfer(2, fault);  // the first read after the start
        int32_t code = -99;
        EXPECT_EQ(converter->convert(0, 3, 0, code), -1);
        EXPECT_EQ(code, -99);
        EXPECT_EQ(reads().size(), 1u);
    }
}

TEST_F(MCP3421Test, AbsentConverterFailsTheStartAndIsNotRead) {
    box.bus().setAbsent(sim::Chip::Mcp3421, true);
    int32_t code = -99;
    EXPECT_EQ(converter->convert(0, 3, 0, code), -1);
    EXPECT_EQ(code, -99);
    EXPECT_THAT(transfers(), ElementsAre("smbus 0x68 write byte cmd 0x8c = -1 (No such device or address)"));
}

// The reason is kept for the program to tell; nothing is printed.
TEST_F(MCP3421Test, RefusedSelectionGivesTheRequestsResult) {
    box.bus().refuseSelect(box::MCP3421_ADDRESS, true);
    ::testing::internal::CaptureStdout();
    EXPECT_EQ(converter->select(), -1);
    fflush(stdout);
    EXPECT_EQ(::testing::internal::GetCapturedStdout(), "");
    EXPECT_EQ(describeBusFailure(converter->getLastFailure()),
              "Cannot select address 0x68: Device or resource busy (a kernel driver owns it)");
}

}  // namespace
