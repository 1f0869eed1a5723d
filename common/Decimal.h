// The decimal conversion the programs use for numbers typed by people:
// leading white space, an optional sign, decimal digits; whatever follows
// the digits is ignored ("50%" is 50).
#pragma once

#include <cerrno>
#include <cstdint>
#include <cstdlib>
#include <limits>

// False when no digit follows the white space and sign, or when the value
// lies outside the 32-bit signed range.
inline bool parseDecimal(const char* text, int32_t& value) {
    char* end = nullptr;
    errno = 0;
    const long parsed = std::strtol(text, &end, 10);
    if (end == text || errno == ERANGE || parsed < std::numeric_limits<int32_t>::min() ||
        parsed > std::numeric_limits<int32_t>::max())
        return false;
    value = static_cast<int32_t>(parsed);
    return true;
}
