// One line of a program's output: written to standard output, ended by a
// newline and flushed, so that a journal or a pipe sees each line as it
// comes. Plain C output, so that a program that writes only through it
// carries no iostream start-up: veltrane_port starts from loops and timers.
#pragma once

#include <cstdio>
#include <string>

inline void sayLine(const std::string& line) {
    std::fwrite(line.data(), 1, line.size(), stdout);
    std::fputc('\n', stdout);
    std::fflush(stdout);
}
