// One chip on the simulated bus, seen as the bytes of plain I2C transactions.
#pragma once

#include <cstddef>
#include <cstdint>

namespace sim {

class I2cChip {
public:
    virtual ~I2cChip() = default;
    // A write transaction with its bytes (none for an SMBus quick write).
    virtual void write(const uint8_t* bytes, size_t count) = 0;
    // A read transaction of count bytes.
    virtual void read(uint8_t* bytes, size_t count) = 0;
};

}  // namespace sim
