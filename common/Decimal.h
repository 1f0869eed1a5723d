// The decimal conversions the programs use for numbers typed by people.
// Each takes leading white space, an optional sign and decimal digits, and
// fails when no digit follows the white space and sign or when the value
// lies outside the 32-bit signed range. They differ in what may follow the
// digits.
#pragma once

#include <cstdint>
#include <limits>

namespace decimal {

inline bool isDigit(char c) { return c >= '0' && c <= '9'; }

// White space as the C locale has it.
inline bool isSpace(char c) { return c == ' ' || (c >= '\t' && c <= '\r'); }

// The digits' value and where they end; false as above. By hand, as strtol
// would read them in the C locale: the C library's conversion and its
// character tables are pages that every port switch would otherwise map.
inline bool leadingNumber(const char* text, int32_t& value, const char*& end) {
    const char* at = text;
    while (isSpace(*at)) ++at;
    const bool negative = *at == '-';
    if (*at == '+' || *at == '-') ++at;
    if (!isDigit(*at)) return false;
    // One past the largest magnitude, so that the lowest value fits too.
    constexpr int64_t BEYOND = int64_t{std::numeric_limits<int32_t>::max()} + 2;
    int64_t magnitude = 0;
    for (; isDigit(*at); ++at)
        if (magnitude < BEYOND) magnitude = magnitude * 10 + (*at - '0');
    const int64_t parsed = negative ? -magnitude : magnitude;
    if (parsed < std::numeric_limits<int32_t>::min() || parsed > std::numeric_limits<int32_t>::max()) return false;
    value = static_cast<int32_t>(parsed);
    end = at;
    return true;
}

}  // namespace decimal

// Whatever follows the digits is ignored ("50%" is 50): the fields of the
// port configuration file.
inline bool parseDecimal(const char* text, int32_t& value) {
    const char* end = nullptr;
    return decimal::leadingNumber(text, value, end);
}

// Nothing may follow the digits: "02" and "+2" are 2; "2pwm1", "1.5",
// "4 pwm2" and "1e2" are refused. value is left as it was on failure.
inline bool parseWholeDecimal(const char* text, int32_t& value) {
    int32_t parsed = 0;
    const char* end = nullptr;
    if (!decimal::leadingNumber(text, parsed, end) || *end != '\0') return false;
    value = parsed;
    return true;
}

// Digits alone, without sign or white space, and within [low, high]: the
// one parser of the counts, seconds and port numbers in the box's files
// and options. value is left as it was on failure.
inline bool parseBoundedNumber(const char* text, int32_t low, int32_t high, int32_t& value) {
    int32_t parsed = 0;
    if (!decimal::isDigit(*text) || !parseWholeDecimal(text, parsed) || parsed < low || parsed > high) return false;
    value = parsed;
    return true;
}

// A percentage: the digits may be followed by a fraction, which is cut off
// ("50.5" is 50), and then by a percent sign ("50%", "50.5%"); nothing else
// ("1e2", "0x20", "50x", "50.", "50 " are refused). value is left as it was
// on failure.
inline bool parsePercentage(const char* text, int32_t& value) {
    int32_t parsed = 0;
    const char* end = nullptr;
    if (!decimal::leadingNumber(text, parsed, end)) return false;
    if (*end == '.') {
        ++end;
        if (!decimal::isDigit(*end)) return false;
        while (decimal::isDigit(*end)) ++end;
    }
    if (*end == '%') ++end;
    if (*end != '\0') return false;
    value = parsed;
    return true;
}
