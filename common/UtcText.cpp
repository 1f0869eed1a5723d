#include "UtcText.h"

#include <cstdio>

std::string utcText(std::time_t time) {
    std::tm parts{};
    gmtime_r(&time, &parts);
    char text[32];
    std::strftime(text, sizeof text, "%Y-%m-%dT%H:%M:%SZ", &parts);
    return text;
}

bool parseUtcText(const std::string& text, std::time_t& time) {
    std::tm parts{};
    char zone = 0;
    char rest = 0;
    if (std::sscanf(text.c_str(), "%4d-%2d-%2dT%2d:%2d:%2d%c%c", &parts.tm_year, &parts.tm_mon, &parts.tm_mday,
                    &parts.tm_hour, &parts.tm_min, &parts.tm_sec, &zone, &rest) != 7 ||
        zone != 'Z')
        return false;
    parts.tm_year -= 1900;
    parts.tm_mon -= 1;
    const std::time_t parsed = timegm(&parts);
    // Only the one spelling utcText gives: no 25th hour, no 31st of June.
    if (parsed == static_cast<std::time_t>(-1) || utcText(parsed) != text) return false;
    time = parsed;
    return true;
}
