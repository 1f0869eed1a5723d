#include "PortConfig.h"

#include "common/Decimal.h"
#include "common/KeyValueFile.h"
#include "common/SafeText.h"


namespace {

constexpr const char* WHITE_SPACE = " \t\n\v\f\r";
// A refused field is shown up to this many bytes, so that a binary file
// given by mistake still gives one readable line.
constexpr size_t SHOWN_FIELD_BYTES = 40;

bool onlyWhiteSpace(const std::string& text) { return text.find_first_not_of(WHITE_SPACE) == std::string::npos; }

// Whether a digit follows the white space and the sign: a field that has
// one but is refused lies outside the 32-bit range.
bool hasDigits(const std::string& field) {
    size_t i = field.find_first_not_of(WHITE_SPACE);
    if (i == std::string::npos) return false;
    if (field[i] == '+' || field[i] == '-') ++i;
    return i < field.size() && decimal::isDigit(field[i]);
}

std::string fieldCount(size_t count) {
    const std::string needed = " (" + std::to_string(PORT_CONFIG_FIELDS) + " needed)";
    if (count == 0) return "no fields" + needed;
    return "only " + std::to_string(count) + (count == 1 ? " field" : " fields") + needed;
}

// The pieces of a text between delimiters, as reading it piece by piece
// with getline finds them: a delimiter at the very end ends the last piece
// and starts none.
std::vector<std::string> piecesOf(const std::string& text, char delimiter) {
    std::vector<std::string> pieces;
    size_t start = 0;
    while (start < text.size()) {
        const size_t end = text.find(delimiter, start);
        if (end == std::string::npos) {
            pieces.push_back(text.substr(start));
            break;
        }
        pieces.push_back(text.substr(start, end - start));
        start = end + 1;
    }
    return pieces;
}

// Every line without its comment, the lines joined end to end.
std::string withoutComments(const std::string& text) {
    std::string joined;
    for (const std::string& line : piecesOf(text, '\n')) joined += line.substr(0, line.find('#'));
    return joined;
}

}  // namespace

bool splitString(std::string text, std::vector<std::string>& tokens, char delimiter) {
    if (text.empty()) return false;
    tokens = piecesOf(text, delimiter);
    return !tokens.empty();
}

bool parsePortConfig(const std::string& text, std::vector<int32_t>& values, std::string& reason) {
    const std::string joined = withoutComments(text);
    std::vector<std::string> fields;
    splitString(joined, fields, ':');

    // The carriage return after a final colon in a file with Windows line
    // ends is not a field of its own; an empty last field is one, and so is
    // white space between two colons.
    if (!fields.empty() && !fields.back().empty() && onlyWhiteSpace(fields.back()) && joined.back() != ':')
        fields.pop_back();
    if (fields.empty()) {
        reason = fieldCount(0);
        return false;
    }

    values.clear();
    for (size_t i = 0; i < fields.size(); ++i) {
        int32_t value = 0;
        if (!parseDecimal(fields[i].c_str(), value)) {
            reason = "field " + std::to_string(i + 1) + " " + quotedText(fields[i], SHOWN_FIELD_BYTES) +
                     (hasDigits(fields[i]) ? " is out of range (-2147483648 to 2147483647)" : " is not a number");
            return false;
        }
        values.push_back(value);
    }
    if (values.size() < PORT_CONFIG_FIELDS) {
        reason = fieldCount(values.size());
        return false;
    }
    return true;
}

bool loadPortConfigFrom(const std::string& path, std::vector<int32_t>& values, std::string& reason) {
    std::string text;
    std::string what;
    if (readRegularFile(path, PORT_CONFIG_MAX_BYTES, text, what) && parsePortConfig(text, values, what)) return true;
    reason = safe::text(path) + ": " + what;
    return false;
}

bool loadPortConfig(std::vector<int32_t>& values, std::string& reason) {
    return loadPortConfigFrom(box::PORT_CONFIG_PATH, values, reason);
}
