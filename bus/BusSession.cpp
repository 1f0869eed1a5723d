#include "BusSession.h"

#include "adc/InputVoltage.h"
#include "common/BoxWiring.h"

int32_t BusSession::open(BusLockMode mode) {
    if (lock_.acquire(box::I2C_DEVICE, mode, lastFailure_) != 0) return -1;
    ready();
    return 0;
}

int32_t BusSession::tryOpen(BusLockMode mode) {
    const int result = lock_.tryAcquire(box::I2C_DEVICE, mode, lastFailure_);
    if (result == 0) ready();
    return result;
}

void BusSession::ready() {
    controller_.emplace(lock_.fd(), box::I2C_DEVICE, box::PCA9685_ADDRESS);
    converter_.emplace(lock_.fd(), box::I2C_DEVICE, box::MCP3421_ADDRESS);
    selected_ = -1;
}

template <typename Chip, typename Operation>
int32_t BusSession::withChip(std::optional<Chip>& chip, int address, Operation operation) {
    if (!chip) return -1;
    if (selected_ != address) {
        selected_ = -1;
        const int32_t selected = chip->select();
        if (selected != 0) {
            lastFailure_ = chip->getLastFailure();
            return selected;
        }
        selected_ = address;
    }
    const int32_t result = operation(*chip);
    if (result != 0) lastFailure_ = chip->getLastFailure();
    return result;
}

template <typename Operation>
int32_t BusSession::onController(Operation operation) {
    return withChip(controller_, box::PCA9685_ADDRESS, operation);
}

template <typename Operation>
int32_t BusSession::onConverter(Operation operation) {
    return withChip(converter_, box::MCP3421_ADDRESS, operation);
}

int32_t BusSession::init() {
    return onController([](PCA9685& c) { return c.init(); });
}

int32_t BusSession::setFrequency(int32_t hertz) {
    return onController([hertz](PCA9685& c) { return c.setFrequency(hertz); });
}

int32_t BusSession::setPWM(uint8_t channel, uint16_t onCount, uint16_t offCount) {
    return onController([=](PCA9685& c) { return c.setPWM(channel, onCount, offCount); });
}

int32_t BusSession::setOn(uint8_t channel) {
    return onController([channel](PCA9685& c) { return c.setOn(channel); });
}

int32_t BusSession::setOff(uint8_t channel) {
    return onController([channel](PCA9685& c) { return c.setOff(channel); });
}

int32_t BusSession::setLevel(uint8_t channel, int32_t level) {
    return onController([=](PCA9685& c) { return c.setLevel(channel, level); });
}

int32_t BusSession::readRegister(uint8_t reg, uint8_t& value) {
    return onController([&](PCA9685& c) { return c.readRegister(reg, value); });
}

int32_t BusSession::readByteData(uint8_t reg, uint8_t& value) {
    return onController([&](PCA9685& c) { return c.readByteData(reg, value); });
}

int32_t BusSession::readCounts(uint8_t channel, int32_t& onCount, int32_t& offCount) {
    return onController([&](PCA9685& c) { return c.readCounts(channel, onCount, offCount); });
}

int32_t BusSession::measureInput(int32_t& code) {
    return onConverter([&](MCP3421& c) {
        return c.convert(input::CHANNEL, input::RESOLUTION, input::GAIN_X1, code);
    });
}
