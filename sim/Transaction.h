// One entry of the simulated bus's transaction log.
#pragma once

#include <chrono>
#include <cstdint>
#include <string>
#include <vector>

namespace sim {

struct Transaction {
    using Clock = std::chrono::steady_clock;
    enum class Kind {
        Open,    // a descriptor of the device node was opened
        Select,  // I2C_SLAVE or I2C_SLAVE_FORCE
        Write,   // plain write()
        Read,    // plain read()
        SMBus,   // I2C_SMBUS
        Funcs,   // I2C_FUNCS
        Ioctl,   // any other request
    };

    Kind kind = Kind::Open;
    Clock::time_point time{};
    int client = 0;             // numbers the descriptors in order of opening
    uint16_t address = 0;       // the address selected, or asked for by Select
    std::vector<uint8_t> bytes;  // bytes written, or bytes read back
    long result = 0;
    int error = 0;              // errno of a failed call
    // SMBus only: direction, command byte and transaction size.
    uint8_t readWrite = 0;
    uint8_t command = 0;
    uint32_t size = 0;
    unsigned long request = 0;  // Ioctl only
};

// One line for a human or a test: "write 0x40 [06 00] = 2".
std::string describe(const Transaction& t);
std::vector<std::string> describe(const std::vector<Transaction>& log);

}  // namespace sim
