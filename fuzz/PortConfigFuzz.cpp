// The configuration file's text against its rules as the README, the man
// page and the example file give them, written out here on their own:
// - "#" starts a comment that runs to the end of its line;
// - the lines are joined without a separator and the text is cut at colons;
//   a colon at the very end opens no field, and what follows the final colon
//   is no field when it is nothing but white space (the carriage return of a
//   Windows line end, blanks before a comment);
// - every field is optional white space, an optional sign and decimal digits
//   within the 32-bit range, whatever follows the digits being ignored; a
//   field without digits, an empty one among them, refuses the whole text;
// - at least six fields; the values are the fields in order.
// A refusal gives a reason, and reading the text never opens the bus node
// (NoBusAccess.cpp, linked in, stops any open of it).
#include "init/PortConfig.h"

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <limits>
#include <string>
#include <vector>

namespace {

constexpr int64_t SATURATED = int64_t{1} << 40;

bool isWhiteSpace(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\v' || c == '\f' || c == '\r'; }
bool isDigit(char c) { return c >= '0' && c <= '9'; }

bool onlyWhiteSpace(const std::string& text) {
    for (char c : text)
        if (!isWhiteSpace(c)) return false;
    return true;
}

bool field(const std::string& text, int32_t& value) {
    size_t i = 0;
    while (i < text.size() && isWhiteSpace(text[i])) ++i;
    bool negative = false;
    if (i < text.size() && (text[i] == '+' || text[i] == '-')) negative = text[i++] == '-';
    const size_t first = i;
    int64_t number = 0;
    for (; i < text.size() && isDigit(text[i]); ++i) {
        number = number * 10 + (text[i] - '0');
        if (number > SATURATED) number = SATURATED;
    }
    if (i == first) return false;
    if (negative) number = -number;
    if (number < std::numeric_limits<int32_t>::min() || number > std::numeric_limits<int32_t>::max()) return false;
    value = static_cast<int32_t>(number);
    return true;
}

// The values the rules give, or false for a refused text.
bool expected(const std::string& text, std::vector<int32_t>& values) {
    std::string joined;
    bool comment = false;
    for (char c : text) {
        if (c == '\n')
            comment = false;
        else if (c == '#')
            comment = true;
        else if (!comment)
            joined += c;
    }
    std::vector<std::string> fields;
    size_t start = 0;
    for (size_t colon; (colon = joined.find(':', start)) != std::string::npos; start = colon + 1)
        fields.push_back(joined.substr(start, colon - start));
    const std::string rest = joined.substr(start);
    if (!fields.empty() ? !onlyWhiteSpace(rest) : !rest.empty()) fields.push_back(rest);

    for (const auto& f : fields) {
        int32_t value = 0;
        if (!field(f, value)) return false;
        values.push_back(value);
    }
    return values.size() >= 6;
}

[[noreturn]] void mismatch(const std::string& text, const char* what) {
    std::fprintf(stderr, "oracle mismatch (%s) for the text of %zu bytes:\n", what, text.size());
    for (const char byte : text) {
        const auto c = static_cast<unsigned char>(byte);
        std::fprintf(stderr, c >= 0x20 && c < 0x7f && c != '\\' ? "%c" : "\\x%02x", c);
    }
    std::fprintf(stderr, "\n");
    std::abort();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    const std::string text(reinterpret_cast<const char*>(data), size);
    std::vector<int32_t> values;
    std::string reason;
    const bool accepted = parsePortConfig(text, values, reason);
    std::vector<int32_t> want;
    const bool wanted = expected(text, want);

    if (accepted != wanted) mismatch(text, wanted ? "refused, should be accepted" : "accepted, should be refused");
    if (accepted && values != want) mismatch(text, "values");
    if (!accepted && reason.empty()) mismatch(text, "refused without a reason");
    return 0;
}
