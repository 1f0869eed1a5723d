// The box's wiring, in one place: the bus and the chips on it, which
// controller channel drives which output, the divider in front of the
// converter, and where the box keeps its files. Every program, the
// simulated box, the benchmarks and the tests take these from here. The
// chips' register numbers stand beside their drivers (pwm/, adc/), and the
// simulated chips take them from there too; the tests write the transfers
// they expect as the bytes on the bus, so that a wrong constant in a
// driver still shows in a test.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <string_view>

namespace box {

constexpr int32_t I2C_BUS = 1;
constexpr const char* I2C_DEVICE = "/dev/i2c-1";  // i2c-dev's node of I2C_BUS

constexpr int32_t PCA9685_ADDRESS = 0x40;  // the PWM controller
constexpr int32_t MCP3421_ADDRESS = 0x68;  // the input voltage converter

// The input supply reaches the converter through a 7:1 divider.
constexpr double INPUT_DIVIDER = 7.0;

constexpr const char* PORT_CONFIG_PATH = "/etc/veltrane.conf";
constexpr const char* NAMES_CONFIG_PATH = "/etc/veltrane-names.conf";
// What each output does at power-on, and after how long.
constexpr const char* BOOT_CONFIG_PATH = "/etc/veltrane-boot.conf";
constexpr const char* MQTT_CONFIG_PATH = "/etc/veltrane-mqtt.conf";
constexpr const char* GUARD_CONFIG_PATH = "/etc/veltrane-guard.conf";
constexpr const char* GUARD_STATE_PATH = "/var/lib/veltrane/guard.state";
// Where a guard run that cannot save its state says so: /run stays
// writable when /var/lib is full or read-only.
constexpr const char* GUARD_NOTE_PATH = "/run/veltrane/guard.unsaved";
constexpr const char* WATCH_CONFIG_PATH = "/etc/veltrane-watch.conf";
constexpr const char* WATCH_STATE_PATH = "/run/veltrane/watch.state";
// The outputs' record (box/OutputRecord.h): a folder of its own, group i2c
// and setgid, so that every program that may switch the box can replace the
// file in it while the guard's state beside it stays root's.
constexpr const char* OUTPUT_RECORD_FOLDER = "/var/lib/veltrane/outputs";
constexpr const char* OUTPUT_RECORD_FILE = "record";
// What the kernel calls this boot; a new one after every restart.
constexpr const char* BOOT_ID_PATH = "/proc/sys/kernel/random/boot_id";

enum class OutputKind {
    PowerPort,  // switched fully on or off
    Pwm,        // driven at a duty of the 4096-step period
};

struct Output {
    const char* key;    // for machines and files: "port1", "pwm1"
    const char* label;  // for people: "port 1", "pwm1"
    uint8_t channel;    // the controller's channel
    OutputKind kind;
};

constexpr int32_t FIRST_POWER_PORT = 1;
constexpr int32_t LAST_POWER_PORT = 4;
constexpr uint8_t PWM1_CHANNEL = 4;
constexpr uint8_t PWM2_CHANNEL = 5;

// Power ports 1 to 4 are channels 0 to 3.
constexpr uint8_t powerPortChannel(int32_t port) { return static_cast<uint8_t>(port - FIRST_POWER_PORT); }

// In the order of /etc/veltrane.conf's fields.
inline constexpr std::array<Output, 6> OUTPUTS = {{
    {"port1", "port 1", powerPortChannel(1), OutputKind::PowerPort},
    {"port2", "port 2", powerPortChannel(2), OutputKind::PowerPort},
    {"port3", "port 3", powerPortChannel(3), OutputKind::PowerPort},
    {"port4", "port 4", powerPortChannel(4), OutputKind::PowerPort},
    {"pwm1", "pwm1", PWM1_CHANNEL, OutputKind::Pwm},
    {"pwm2", "pwm2", PWM2_CHANNEL, OutputKind::Pwm},
}};

// Where an output stands in OUTPUTS: output is one of its entries, as every
// output that findOutput gives is (OUTPUTS is one table for the whole
// program).
constexpr size_t outputIndex(const Output& output) { return static_cast<size_t>(&output - OUTPUTS.data()); }

// Where the output of a controller channel stands in OUTPUTS; channel is
// one of theirs.
constexpr size_t outputIndexOfChannel(uint8_t channel) {
    size_t index = 0;
    while (index + 1 < OUTPUTS.size() && OUTPUTS[index].channel != channel) ++index;
    return index;
}

// The output of power port 1 to 4, as the command line and the files
// number them; null for any other number.
constexpr const Output* powerPortOutput(int32_t port) {
    if (port < FIRST_POWER_PORT || port > LAST_POWER_PORT) return nullptr;
    return &OUTPUTS[static_cast<size_t>(port - FIRST_POWER_PORT)];
}

// The output of a key such as "port3" or "pwm1"; null for any other text.
constexpr const Output* findOutput(std::string_view key) {
    for (const auto& output : OUTPUTS)
        if (key == output.key) return &output;
    return nullptr;
}

}  // namespace box
