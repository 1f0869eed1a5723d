// --help (or -h) and --version, which every program of the box takes.
#pragma once

#include "common/OutputLine.h"
#include "common/Version.h"

#include <cstring>
#include <string>

inline bool isHelpOption(const char* arg) { return std::strcmp(arg, "--help") == 0 || std::strcmp(arg, "-h") == 0; }

inline bool isVersionOption(const char* arg) { return std::strcmp(arg, "--version") == 0; }

// The program's name and the project's version, such as "veltrane_port 0.1.0".
inline void printVersion(const char* program) { sayLine(std::string(program) + " " + VELTRANE_VERSION); }
