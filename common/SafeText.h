// Text that comes from outside the program (a process's name, a file name,
// a command-line argument, a file's bytes) shown so that it can neither
// act on a terminal nor break a reader: control characters, characters
// that show nothing (a byte-order mark, direction overrides) and bytes that
// are not UTF-8 are written as escapes; everything else is kept as it is.
#pragma once

#include <string>
#include <string_view>

namespace safe {

// For a line: "\t", "\n", "\r", "\\", "\xNN" for other control bytes and
// for bytes that are not UTF-8, "\uXXXX" for invisible characters.
std::string text(std::string_view raw);

// A JSON string, quotes included, that is valid UTF-8 whatever raw holds:
// JSON's own escapes for quotes, backslashes and control characters, and
// for a byte that is not UTF-8 the text "\xNN" as text() shows it.
std::string json(std::string_view raw);

}  // namespace safe
