// What the floor programs share: the controller's node and one channel
// write as bare C library calls. The benchmark builds each floor program
// with cc and links it against the C library alone, as a C program would be:
// only the named constants come from the driver's headers.
#pragma once

#include "common/BoxWiring.h"
#include "pwm/PCA9685Registers.h"

#include <fcntl.h>
#include <linux/i2c-dev.h>
#include <stdint.h>
#include <sys/ioctl.h>
#include <unistd.h>

namespace bench {

// Open, select; -1 on failure.
inline int openAt(int address) {
    const int fd = open(box::I2C_DEVICE, O_RDWR);
    if (fd < 0) return -1;
    if (ioctl(fd, I2C_SLAVE, static_cast<unsigned long>(address)) < 0) {
        close(fd);
        return -1;
    }
    return fd;
}

inline bool writeRegister(int fd, uint8_t reg, uint8_t value) {
    const uint8_t bytes[2] = {reg, value};
    return write(fd, bytes, sizeof bytes) == 2;
}

// One channel's counts: open, select, four writes, close.
inline bool setPWM(uint8_t channel, uint16_t on, uint16_t off) {
    using namespace pca9685;
    const int fd = openAt(box::PCA9685_ADDRESS);
    if (fd < 0) return false;
    const uint8_t base = channelBase(channel);
    const bool ok = writeRegister(fd, static_cast<uint8_t>(base + LED_ON_L), static_cast<uint8_t>(on)) &&
                    writeRegister(fd, static_cast<uint8_t>(base + LED_ON_H), static_cast<uint8_t>(on >> 8)) &&
                    writeRegister(fd, static_cast<uint8_t>(base + LED_OFF_L), static_cast<uint8_t>(off)) &&
                    writeRegister(fd, static_cast<uint8_t>(base + LED_OFF_H), static_cast<uint8_t>(off >> 8));
    close(fd);
    return ok;
}

}  // namespace bench
