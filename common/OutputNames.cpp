#include "OutputNames.h"

#include "ConfigText.h"

#include <algorithm>

namespace {

constexpr const char* BLANKS = " \t\r";
// A byte-order mark, which some editors put at the start of a UTF-8 file.
constexpr std::string_view BYTE_ORDER_MARK = "\xEF\xBB\xBF";
// Words of veltrane_port's command line besides the outputs' keys.
constexpr std::string_view COMMAND_WORDS[] = {"on", "off", "cycle"};

std::string_view trimmed(std::string_view text) {
    const size_t first = text.find_first_not_of(BLANKS);
    if (first == std::string_view::npos) return {};
    return text.substr(first, text.find_last_not_of(BLANKS) - first + 1);
}

bool isLower(char c) { return c >= 'a' && c <= 'z'; }
bool isNameCharacter(char c) { return isLower(c) || (c >= '0' && c <= '9') || c == '-' || c == '_'; }

bool isCommandWord(std::string_view name) {
    return box::findOutput(name) ||
           std::find(std::begin(COMMAND_WORDS), std::end(COMMAND_WORDS), name) != std::end(COMMAND_WORDS);
}

// By key, not by address: each translation unit may hold a copy of the table.
size_t indexOf(const box::Output& output) {
    size_t i = 0;
    while (i + 1 < box::OUTPUTS.size() && std::string_view(box::OUTPUTS[i].key) != output.key) ++i;
    return i;
}

std::string onLine(size_t line, const std::string& what) { return "line " + std::to_string(line) + ": " + what; }

}  // namespace

const std::string& OutputNames::nameOf(const box::Output& output) const { return names_[indexOf(output)]; }

const box::Output* OutputNames::find(std::string_view name) const {
    if (name.empty()) return nullptr;
    for (size_t i = 0; i < names_.size(); ++i)
        if (names_[i] == name) return &box::OUTPUTS[i];
    return nullptr;
}

bool OutputNames::any() const {
    return std::any_of(names_.begin(), names_.end(), [](const std::string& name) { return !name.empty(); });
}

std::string OutputNames::list() const {
    std::string text;
    for (const auto& name : names_)
        if (!name.empty()) text += (text.empty() ? "" : ", ") + name;
    return text;
}

void OutputNames::name(const box::Output& output, std::string name) { names_[indexOf(output)] = std::move(name); }

bool hasNameForm(std::string_view text) {
    return !text.empty() && text.size() <= NAME_MAX_LENGTH && isLower(text[0]) &&
           std::all_of(text.begin(), text.end(), isNameCharacter);
}

int parseOutputNames(const std::string& text, OutputNames& names, std::string& reason) {
    std::string_view rest = text;
    if (rest.substr(0, BYTE_ORDER_MARK.size()) == BYTE_ORDER_MARK) rest.remove_prefix(BYTE_ORDER_MARK.size());
    OutputNames found;
    std::array<size_t, box::OUTPUTS.size()> namedOn{};  // the line of each output's name
    for (size_t number = 1; !rest.empty(); ++number) {
        const size_t end = std::min(rest.find('\n'), rest.size());
        std::string_view line = rest.substr(0, end);
        rest.remove_prefix(std::min(end + 1, rest.size()));
        line = trimmed(line.substr(0, line.find('#')));
        if (line.empty()) continue;

        const size_t equals = line.find('=');
        if (equals == std::string_view::npos) {
            reason = onLine(number, quotedPiece(std::string(line)) + " is not OUTPUT = NAME");
            return NAMES_FAULTY;
        }
        const std::string key(trimmed(line.substr(0, equals)));
        const std::string name(trimmed(line.substr(equals + 1)));
        const box::Output* output = box::findOutput(key);
        if (!output) {
            reason = onLine(number, quotedPiece(key) + " is not an output (port1 to port4, pwm1 or pwm2)");
            return NAMES_FAULTY;
        }
        if (!hasNameForm(name)) {
            reason = onLine(number, quotedPiece(name) + " is not a name (a lower-case letter, then lower-case " +
                                        "letters, digits, - or _, at most " + std::to_string(NAME_MAX_LENGTH) + ")");
            return NAMES_FAULTY;
        }
        if (isCommandWord(name)) {
            reason = onLine(number, "\"" + name + "\" is a word of veltrane_port's command line, not a name");
            return NAMES_FAULTY;
        }
        if (const size_t first = namedOn[indexOf(*output)]) {
            reason = onLine(number, key + " is named on line " + std::to_string(first) + " already");
            return NAMES_FAULTY;
        }
        if (const box::Output* holder = found.find(name)) {
            reason = onLine(number, "\"" + name + "\" is the name of " + holder->key + " on line " +
                                        std::to_string(namedOn[indexOf(*holder)]) + " already");
            return NAMES_FAULTY;
        }
        found.name(*output, name);
        namedOn[indexOf(*output)] = number;
    }
    names = found;
    return NAMES_OK;
}

int loadOutputNamesFrom(const std::string& path, OutputNames& names, std::string& reason) {
    std::string text;
    std::string what = readConfigText(path, text);
    if (what == CONFIG_TEXT_MISSING) {
        names = OutputNames();
        return NAMES_OK;
    }
    if (what.empty() && parseOutputNames(text, names, what) == NAMES_OK) return NAMES_OK;
    reason = path + ": " + what;
    return NAMES_FAULTY;
}

int loadOutputNames(OutputNames& names, std::string& reason) {
    return loadOutputNamesFrom(box::NAMES_CONFIG_PATH, names, reason);
}
