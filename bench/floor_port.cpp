// The floor of a port switch: the six calls of veltrane_port 1 on (built
// with FLOOR_PWM: of veltrane_port pwm1 50), and nothing else.
#include "Floor.h"

namespace {

#ifdef FLOOR_PWM
constexpr uint8_t CHANNEL = box::PWM1_CHANNEL;
constexpr uint16_t ON = 0;
constexpr uint16_t OFF = pca9685::PWM_STEPS / 2;
#else
constexpr uint8_t CHANNEL = box::powerPortChannel(box::FIRST_POWER_PORT);
constexpr uint16_t ON = pca9685::LED_FULL;
constexpr uint16_t OFF = 0;
#endif

}  // namespace

int main() { return bench::setPWM(CHANNEL, ON, OFF) ? 0 : 1; }
