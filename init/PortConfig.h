// The port configuration file: the default state of the box's six outputs.
//
// "#" starts a comment that runs to the end of its line. What is left of
// the lines is joined without separator and cut into fields at colons;
// every field is a decimal integer (leading white space and a sign allowed,
// anything after the digits ignored). Fields 1-4 are power ports 1-4
// (exactly 1 is on, anything else off), fields 5 and 6 the PWM levels of
// pwm1 and pwm2. Fields after the sixth must be numbers too and are unused.
#pragma once

#include "common/BoxWiring.h"

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

constexpr size_t PORT_CONFIG_FIELDS = 6;
// Far more than any real configuration; a larger file is refused unread.
constexpr size_t PORT_CONFIG_MAX_BYTES = 64 * 1024;

// The file's text into values: true with six values or more. Otherwise
// false, and reason says what is wrong without naming the file, such as
// `field 3 "on" is not a number` or "only 5 fields (6 needed)". A text
// without fields leaves values untouched; a bad field leaves the values read
// before it.
bool parsePortConfig(const std::string& text, std::vector<int32_t>& values, std::string& reason);

// Reads path into values as parsePortConfig does. Only a regular file of at
// most PORT_CONFIG_MAX_BYTES is read; a FIFO or a device is refused without
// blocking on it. On false, reason names the file and what is wrong with it,
// such as "/etc/veltrane.conf: missing"; values are untouched when the file
// gave no text.
bool loadPortConfigFrom(const std::string& path, std::vector<int32_t>& values, std::string& reason);

// The same from box::PORT_CONFIG_PATH.
bool loadPortConfig(std::vector<int32_t>& values, std::string& reason);

// Cuts text at each delimiter into tokens: true, or false for an empty text
// (tokens untouched). Adjacent delimiters give an empty token; a delimiter at the
// very end gives none.
bool splitString(std::string text, std::vector<std::string>& tokens, char delimiter);
