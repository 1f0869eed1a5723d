// Times of day as the box's files and reports write them: UTC in ISO 8601,
// such as "2026-12-18T21:04:10Z", to the second.
#pragma once

#include <ctime>
#include <string>
#include <string_view>

std::string utcText(std::time_t time);
// Only the one spelling utcText gives: false for any other text.
bool parseUtcText(std::string_view text, std::time_t& time);
