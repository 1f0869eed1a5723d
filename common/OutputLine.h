// The one way the box's programs print. Each line is ended by a newline and
// flushed, so that a journal or a pipe sees it as it comes. Plain C output:
// a program that writes only through it carries no iostream start-up or
// locale, which every run from a loop or a timer would pay for.
#pragma once

#include <cstdio>
#include <string>

// The whole text, then a flush: false, with errno set, when the stream
// would not take all of it (a reader gone, a full disk).
inline bool writeText(std::FILE* stream, const std::string& text) {
    const bool written = std::fwrite(text.data(), 1, text.size(), stream) == text.size();
    return std::fflush(stream) == 0 && written;
}

inline void writeLine(std::FILE* stream, const std::string& line) { writeText(stream, line + "\n"); }

// A line on standard output, where the programs report their progress.
inline void sayLine(const std::string& line) { writeLine(stdout, line); }

// A line on standard error, for programs whose standard output holds a
// format that a stray line would break.
inline void sayErrorLine(const std::string& line) { writeLine(stderr, line); }
