#include "UtcText.h"

#include <cstdint>

namespace {

// "-MM-DDTHH:MM:SSZ", all that follows the year.
constexpr size_t AFTER_YEAR_LENGTH = 16;
constexpr size_t MOST_YEAR_DIGITS = 4;
constexpr int64_t SECONDS_A_MINUTE = 60;
constexpr int64_t SECONDS_AN_HOUR = 3600;
constexpr int64_t SECONDS_A_DAY = 86400;
constexpr int64_t EPOCH_YEAR = 1970;

// The number that text's digits from at on spell, or -1 where any of the
// count characters is no digit.
int32_t digitsAt(std::string_view text, size_t at, size_t count) {
    int32_t value = 0;
    for (size_t i = at; i < at + count; ++i) {
        if (text[i] < '0' || text[i] > '9') return -1;
        value = value * 10 + (text[i] - '0');
    }
    return value;
}

bool leapYear(int64_t year) { return (year % 4 == 0 && year % 100 != 0) || year % 400 == 0; }

int32_t daysOfMonth(int64_t year, int32_t month) {
    constexpr int32_t DAYS[] = {31, 28, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
    return month == 2 && leapYear(year) ? 29 : DAYS[month - 1];
}

// Leap years from the year 1 to year, year excluded (year 1 or later).
int64_t leapYearsBefore(int64_t year) { return (year - 1) / 4 - (year - 1) / 100 + (year - 1) / 400; }

}  // namespace

std::string utcText(std::time_t time) {
    std::tm parts{};
    gmtime_r(&time, &parts);
    char text[32];
    std::strftime(text, sizeof text, "%Y-%m-%dT%H:%M:%SZ", &parts);
    return text;
}

// By hand rather than with sscanf, timegm and a check against utcText:
// every switch reads the record's times, and those calls were a good part
// of a port switch's time. The year is as utcText spells it: 1 to 4
// digits, no leading zero (none before the year 1 is taken).
bool parseUtcText(std::string_view text, std::time_t& time) {
    const size_t yearDigits = text.find('-');
    if (yearDigits == 0 || yearDigits > MOST_YEAR_DIGITS || text.size() != yearDigits + AFTER_YEAR_LENGTH ||
        text[0] == '0')
        return false;
    const size_t at = yearDigits;  // the month's "-"
    if (text[at + 3] != '-' || text[at + 6] != 'T' || text[at + 9] != ':' || text[at + 12] != ':' ||
        text[at + 15] != 'Z')
        return false;
    const int32_t year = digitsAt(text, 0, yearDigits);
    const int32_t month = digitsAt(text, at + 1, 2);
    const int32_t day = digitsAt(text, at + 4, 2);
    const int32_t hour = digitsAt(text, at + 7, 2);
    const int32_t minute = digitsAt(text, at + 10, 2);
    const int32_t second = digitsAt(text, at + 13, 2);
    if (year < 1 || month < 1 || month > 12 || day < 1 || day > daysOfMonth(year, month) || hour < 0 ||
        hour > 23 || minute < 0 || minute > 59 || second < 0 || second > 59)
        return false;
    int64_t days = 365 * (year - EPOCH_YEAR) + leapYearsBefore(year) - leapYearsBefore(EPOCH_YEAR) + day - 1;
    for (int32_t earlier = 1; earlier < month; ++earlier) days += daysOfMonth(year, earlier);
    time = static_cast<std::time_t>(days * SECONDS_A_DAY + hour * SECONDS_AN_HOUR + minute * SECONDS_A_MINUTE + second);
    return true;
}
