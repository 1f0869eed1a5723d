// The decimal conversions read numbers as the C library's strtol does in
// the C locale, within the 32-bit signed range.
#include "common/Decimal.h"

#include <gtest/gtest.h>

#include <cerrno>
#include <cstdlib>
#include <limits>

namespace {

TEST(Decimal, ReadsAsStrtolWithinTheRange) {
    for (const char* text : {"0", "7", "-7", "+7", "007", " 12", "\t\n\v\f\r12", "12 ", "12x", "1.5", "50%", "-0",
                             "+", "-", " ", "", "x1", "+-1", "- 1", "0x20", "2147483647", "2147483648", "-2147483648",
                             "-2147483649", "99999999999999999999999", "-99999999999999999999999", "1e2"}) {
        char* stop = nullptr;
        errno = 0;
        const long expected = std::strtol(text, &stop, 10);
        const bool fits = stop != text && errno != ERANGE && expected >= std::numeric_limits<int32_t>::min() &&
                          expected <= std::numeric_limits<int32_t>::max();
        int32_t value = 0;
        const char* end = nullptr;
        ASSERT_EQ(decimal::leadingNumber(text, value, end), fits) << '"' << text << '"';
        if (!fits) continue;
        EXPECT_EQ(value, expected) << '"' << text << '"';
        EXPECT_EQ(end, stop) << '"' << text << '"';
    }
}

}  // namespace
