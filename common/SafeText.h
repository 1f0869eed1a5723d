// Text that comes from outside the program (a process's name, a file name,
// a command-line argument, a file's bytes) shown so that it can neither
// act on a terminal nor break a reader: control characters, characters
// that show nothing (a byte-order mark, direction overrides) and bytes that
// are not UTF-8 are written as escapes; everything else is kept as it is.
#pragma once

#include <cstddef>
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

// Whether raw is UTF-8 throughout, in the strict form the other functions
// take as characters: no overlong forms, no surrogates, nothing beyond
// U+10FFFF.
bool isUtf8(std::string_view raw);

}  // namespace safe

// Text as a reason shows it: in double quotes, as safe::text shows it with
// quotes escaped too, and cut after maxBytes of the original with "...",
// never inside a character.
std::string quotedText(std::string_view text, size_t maxBytes = 40);
