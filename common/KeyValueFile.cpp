#include "KeyValueFile.h"

#include "Decimal.h"
#include "SafeText.h"

#include <map>

namespace {

constexpr const char* BLANKS = " \t";
constexpr const char* UTF8_BYTE_ORDER_MARK = "\xEF\xBB\xBF";

std::string trimmed(const std::string& text) {
    const size_t first = text.find_first_not_of(BLANKS);
    if (first == std::string::npos) return "";
    return text.substr(first, text.find_last_not_of(BLANKS) - first + 1);
}

bool isKeyCharacter(char c) {
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '_' || c == '-' ||
           c == '.';
}

bool isControl(unsigned char byte) { return byte < 0x20 || byte == 0x7f; }

// What is wrong with one line's setting, or "" with key and value filled in.
std::string parseLine(const std::string& line, std::string& key, std::string& value) {
    const size_t equals = line.find('=');
    if (equals == std::string::npos) return "no \"=\" in " + quotedText(trimmed(line));
    key = trimmed(line.substr(0, equals));
    value = trimmed(line.substr(equals + 1));
    if (key.empty()) return "no key before \"=\"";
    for (const char c : key)
        if (!isKeyCharacter(c))
            return "key " + quotedText(key) + " is not a name (letters, digits, \"_\", \"-\" and \".\")";
    for (const char c : value)
        if (c != '\t' && isControl(static_cast<unsigned char>(c)))
            return "the value of " + key + " holds a control character: " + quotedText(value);
    if (!safe::isUtf8(value)) return "the value of " + key + " is not UTF-8: " + quotedText(value);
    return "";
}

// Where a line's comment starts, or npos.
size_t commentStart(const std::string& line, Comments comments) {
    if (comments == Comments::Anywhere) return line.find('#');
    for (size_t at = line.find('#'); at != std::string::npos; at = line.find('#', at + 1))
        if (at == 0 || line[at - 1] == ' ' || line[at - 1] == '\t') return at;
    return std::string::npos;
}

}  // namespace

std::string keyValueReason(const std::string& name, size_t line, const std::string& what) {
    return name + ":" + std::to_string(line) + ": " + what;
}

std::string unknownKeyReason(const std::string& key, const std::vector<std::string>& known) {
    std::string reason = "unknown key " + quotedText(key);
    for (size_t i = 0; i < known.size(); ++i)
        reason += (i == 0 ? ": give " : i + 1 == known.size() ? " or " : ", ") + known[i];
    return reason;
}

std::string wholeNumberReason(const std::string& key, const std::string& value, int32_t low, int32_t high,
                              int32_t& result) {
    if (parseBoundedNumber(value.c_str(), low, high, result)) return "";
    return key + " " + quotedText(value) + " is not a whole number from " + std::to_string(low) + " to " +
           std::to_string(high);
}

bool parseKeyValues(const std::string& text, const std::string& name, std::vector<KeyValue>& entries,
                    std::string& reason, Comments comments) {
    std::vector<KeyValue> read;
    std::map<std::string, size_t> firstLine;
    size_t start = text.compare(0, 3, UTF8_BYTE_ORDER_MARK) == 0 ? 3 : 0;
    for (size_t number = 1; start < text.size(); ++number) {
        size_t end = text.find('\n', start);
        if (end == std::string::npos) end = text.size();
        std::string line = text.substr(start, end - start);
        start = end + 1;
        if (!line.empty() && line.back() == '\r') line.pop_back();
        line = line.substr(0, commentStart(line, comments));
        if (trimmed(line).empty()) continue;

        KeyValue entry{number, "", ""};
        const std::string what = parseLine(line, entry.key, entry.value);
        if (!what.empty()) {
            reason = keyValueReason(name, number, what);
            return false;
        }
        const auto [earlier, fresh] = firstLine.emplace(entry.key, number);
        if (!fresh) {
            reason = keyValueReason(name, number,
                                    entry.key + " is given twice (first on line " + std::to_string(earlier->second) +
                                        ")");
            return false;
        }
        read.push_back(std::move(entry));
    }
    entries = std::move(read);
    return true;
}

bool readKeyValueFile(const std::string& path, std::vector<KeyValue>& entries, std::string& reason,
                      Comments comments) {
    std::string text;
    std::string what;
    if (!readRegularFile(path, KEY_VALUE_FILE_MAX_BYTES, text, what)) {
        reason = path + ": " + what;
        return false;
    }
    return parseKeyValues(text, path, entries, reason, comments);
}

std::vector<std::string> valueWords(const std::string& value) {
    std::vector<std::string> words;
    for (size_t start = value.find_first_not_of(" \t"); start != std::string::npos;) {
        const size_t end = value.find_first_of(" \t", start);
        words.push_back(value.substr(start, end == std::string::npos ? std::string::npos : end - start));
        start = end == std::string::npos ? end : value.find_first_not_of(" \t", end);
    }
    return words;
}
