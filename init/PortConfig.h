// The port configuration file: the default state of the box's six outputs.
//
// The file's lines are joined without separator and the text is cut into
// fields at colons; every field is a decimal integer. Fields 1-4 are power
// ports 1-4 (exactly 1 is on, anything else off), fields 5 and 6 the PWM
// levels of pwm1 and pwm2. Fields after the sixth are read and unused.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

constexpr const char* PORT_CONFIG_PATH = "/etc/veltrane.conf";
constexpr int CONFIG_OK = 0;
constexpr int CONFIG_NOT_FOUND = 2;

// Reads PORT_CONFIG_PATH into values: 0 with six values or more; 2 when the
// file gave no text (values untouched), fewer than six fields, or a field
// that is not a decimal integer in the 32-bit range (values hold those read
// before it).
int loadPortConfig(std::vector<int32_t>& values);
// The same from another file, for tests.
int loadPortConfigFrom(const std::string& path, std::vector<int32_t>& values);

// Cuts text at each delimiter into tokens: 0, or 2 for an empty text (tokens
// untouched). Adjacent delimiters give an empty token; a delimiter at the
// very end gives none.
int splitString(std::string text, std::vector<std::string>& tokens, char delimiter);
