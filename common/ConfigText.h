// Reading the small text files in /etc that owners edit, and showing a piece
// of one in a line that says what is wrong with it.
#pragma once

#include <cstddef>
#include <string>

// Far more than any of the box's files needs; a larger file is refused unread.
constexpr size_t CONFIG_TEXT_MAX_BYTES = 64 * 1024;

// What readConfigText says of a file that does not exist.
constexpr const char* CONFIG_TEXT_MISSING = "missing";

// The file's whole text into text: "" on success, otherwise what keeps it
// from being read, without the path: "missing", "not a regular file (a
// directory)", "too large (more than 64 KiB)", "cannot be opened: ...".
// Only a regular file is read; the open cannot block on a FIFO or a device.
std::string readConfigText(const std::string& path, std::string& text);

// A piece of a file in double quotes, with control characters, quotes and
// backslashes escaped, cut short when long, so that a binary file given by
// mistake still gives one readable line.
std::string quotedPiece(const std::string& piece);
