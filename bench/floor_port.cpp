// The floor of a port switch: the six calls of veltrane_port 1 on (built
// with FLOOR_PWM: of veltrane_port pwm1 50) and the same update of the
// outputs' record, made while the node is open, and nothing else. Built with
// FLOOR_LOCK it also takes the bus lock, waiting in a blocking flock, as
// veltrane_port does: the floor of many port switches at once.
#include "Floor.h"

namespace {

#ifdef FLOOR_PWM
constexpr const char* KEY = "pwm1";
constexpr uint8_t CHANNEL = box::PWM1_CHANNEL;
constexpr uint16_t ON = 0;
constexpr uint16_t OFF = pca9685::PWM_STEPS / 2;
#else
constexpr const char* KEY = "port1";
constexpr uint8_t CHANNEL = box::powerPortChannel(box::FIRST_POWER_PORT);
constexpr uint16_t ON = pca9685::LED_FULL;
constexpr uint16_t OFF = 0;
#endif

}  // namespace

#ifdef FLOOR_LOCK
constexpr bool LOCKED = true;
#else
constexpr bool LOCKED = false;
#endif

int main() {
    const int fd = bench::openAt(box::PCA9685_ADDRESS, LOCKED);
    if (fd < 0) return 1;
    const bool ok = bench::writeChannel(fd, CHANNEL, ON, OFF) && bench::recordSwitch(KEY, ON, OFF, "owner");
    close(fd);
    return ok ? 0 : 1;
}
