#include "InputVoltage.h"

#include <cstdio>

namespace input {

double volts(int32_t code) {
    // Two roundings, in this order: they decide the last digit for some codes.
    double result = static_cast<double>(code) * VOLTS_PER_STEP;
    result *= box::INPUT_DIVIDER;
    return result;
}

std::string formatVolts(double value) {
    char text[32];
    std::snprintf(text, sizeof text, "%.2f", value);
    const std::string shown = text;
    return shown == "-0.00" ? "0.00" : shown;
}

}  // namespace input
