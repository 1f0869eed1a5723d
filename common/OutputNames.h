// The owner's names of the box's outputs, from /etc/veltrane-names.conf:
// "router" for port 3, say, so that a command names the device it switches.
//
// The file is a key = value file (common/KeyValueFile.h) of lines
// "OUTPUT = NAME". OUTPUT is a key of box::OUTPUTS (port1 to port4, pwm1, pwm2); NAME
// is a lower-case letter followed by lower-case letters, digits, "-" or
// "_", at most NAME_MAX_LENGTH in all, and none of the words that the
// command line gives a meaning of its own (on, off, cycle, the keys). A
// name given twice, or an output named twice, makes the whole file faulty.
#pragma once

#include "common/BoxWiring.h"

#include <array>
#include <cstddef>
#include <string>
#include <string_view>

constexpr size_t NAME_MAX_LENGTH = 32;

class OutputNames {
public:
    // The output's name; empty when it has none.
    const std::string& nameOf(const box::Output& output) const;
    // The output that a name stands for; null when no output has it.
    const box::Output* find(std::string_view name) const;
    // Whether any output has a name.
    bool any() const;
    // The names, in the order of the outputs, separated by ", ".
    std::string list() const;

    void name(const box::Output& output, std::string name);

private:
    std::array<std::string, box::OUTPUTS.size()> names_;
};

// Whether text has the form of a name; the words of the command line have it too.
bool hasNameForm(std::string_view text);

// The text of the file fileName into names: true, or false with reason
// naming the file and the line: `/etc/veltrane-names.conf:3: "Router" is
// not a name (...)`. names is only filled on true.
bool parseOutputNames(const std::string& text, const std::string& fileName, OutputNames& names, std::string& reason);

// Reads path as parseOutputNames does; a missing file is no names at all.
// A reason about the file itself names it without a line:
// "/etc/veltrane-names.conf: not a regular file (a directory)".
bool loadOutputNamesFrom(const std::string& path, OutputNames& names, std::string& reason);

// The same from box::NAMES_CONFIG_PATH.
bool loadOutputNames(OutputNames& names, std::string& reason);

// The names file as one run read it, handed to whatever in the run needs a
// name, so that the file is read once. A faulty file holds no names, and
// its reason waits to be said where a setting needs a name.
struct NamesFile {
    std::string path;
    bool read = true;  // false: faulty, and reason says why
    std::string reason;
    OutputNames names;
};

// The names file at path, read as loadOutputNamesFrom reads it: read, or
// not read with the loader's reason.
NamesFile readNamesFile(const std::string& path);
