// The programs' `key = value` configuration files, read into their lines.
//
// One setting a line: a key, "=", a value. "#" starts a comment that runs to
// the end of its line: wherever it stands, or, for files whose values may
// hold one (a URL's fragment), only at the start of a line or after white
// space. Blank lines and white space around keys and values do not count. A key is made of letters, digits,
// "_", "-" and "."; a value may be empty, is UTF-8 and holds no control
// characters but tabs.
// A key given twice is refused, so that a forgotten earlier line cannot
// silently win or lose. Windows line ends and a leading UTF-8 byte-order
// mark are fine. What each key means, and which values it takes, is the
// program's to decide; reasons for those use keyValueReason too, so that
// every reason names the file and the line, and show text with quotedText
// (common/SafeText.h).
//
// The one result of a loader or a reader, here and for every file the
// programs read (settings, names, the port configuration, a file read
// whole): true, or false with reason, one line that says what is wrong. A
// loader's reason names the file (and the line), for the program to print
// as it stands; readRegularFile's says only what is wrong, for its caller
// to put after the file's name in its own words. A check of one value
// gives "" or what is wrong with it, for keyValueReason to place. Apart,
// each saying why where it is declared: a state file that may be missing
// (StateFileRead, common/RegularFile.h); a bus operation, 0 or -1 keeping
// its failure (common/BusFailure.h), and a try of the bus lock, whose 1 is
// a lock that another holds (common/BusLock.h); the command-line parser,
// none to go on or the exit status to end with (common/CommandLine.h).
#pragma once

// A configuration is read as the box's other files are.
#include "RegularFile.h"

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

// Far more than any real configuration; a larger file is refused unread.
constexpr size_t KEY_VALUE_FILE_MAX_BYTES = 64 * 1024;

struct KeyValue {
    size_t line;  // from 1
    std::string key;
    std::string value;
};

// Where "#" starts a comment.
enum class Comments {
    Anywhere,
    AfterBlank,  // at the start of a line or after a space or tab; elsewhere part of the value
};

// "NAME:LINE: what", such as `/etc/veltrane-mqtt.conf:3: no "=" in "port"`.
std::string keyValueReason(const std::string& name, size_t line, const std::string& what);

// The one wording of a key that a file does not take: `unknown key "KEY"`,
// and for a file that people write `: give A, B or C`, the keys it takes
// in the order its manual gives them.
std::string unknownKeyReason(const std::string& key, const std::vector<std::string>& known = {});

// The one wording of a number out of its range: "" with result set, or
// `KEY "VALUE" is not a whole number from LOW to HIGH` (parseBoundedNumber).
std::string wholeNumberReason(const std::string& key, const std::string& value, int32_t low, int32_t high,
                              int32_t& result);

// text's settings in the order of their lines: true, or false with reason
// naming name and the line.
bool parseKeyValues(const std::string& text, const std::string& name, std::vector<KeyValue>& entries,
                    std::string& reason, Comments comments = Comments::Anywhere);

// The same from path, which must be a regular file of at most
// KEY_VALUE_FILE_MAX_BYTES; a FIFO or a device is refused without blocking
// on it. A reason about the file itself names it without a line:
// "/etc/veltrane-mqtt.conf: missing".
bool readKeyValueFile(const std::string& path, std::vector<KeyValue>& entries, std::string& reason,
                      Comments comments = Comments::Anywhere);

// The words of a value that lists several, separated by spaces or tabs:
// "pwm1  pwm2" is {"pwm1", "pwm2"}.
std::vector<std::string> valueWords(const std::string& value);
