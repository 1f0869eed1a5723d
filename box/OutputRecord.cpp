/*
 * Writes an output's counts to the chip and keeps a text file of who did so and under what hold,
 * then judges such entries against the registers, the clock and the holding process. Reading
 * parses the file into the object's entries and takes the time and boot id with it; staging
 * changes those entries in memory, and saving formats them all and replaces the file. Because the
 * whole file is rewritten, a read must come before a change in the same bus session, or other
 * programs' entries would be lost.
 */
#include "OutputRecord.h"

#include "common/GuardState.h"
#include "common/KeyValueFile.h"
#include "common/OutputLine.h"
#include "pwm/PCA9685Registers.h"

#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <charconv>
#include <cstdlib>
#include <cstring>
#include <ctime>

namespace box {

namespace {

// Six lines of a few hundred bytes; a larger file is not the record.
constexpr size_t RECORD_MAX_BYTES = 8192;
constexpr size_t BOOT_ID_MAX_BYTES = 64;
// Six entries with holds fit: the text is built in one allocation.
constexpr size_t FORMATTED_RECORD_ROOM = 1536;
// Readable by veltrane_status's users, replaceable through the folder alone.
constexpr mode_t RECORD_MODE = 0664;
// The one temporary name: every writer holds the bus lock, so no two write
// at once, and a leftover of a killed one is simply written over.
constexpr const char* TEMPORARY_NAME = ".record.new";

// Indexed by the enumerators' values, here and in HELD_BY_WORDS, so the words must keep the enums'
// order: a new enumerator without its word would make word() read past the array.
const char* const SWITCHED_BY_WORDS[] = {"owner", "mqtt", "boot", "cycle", "watch", "guard", "web", "outside"};
const char* const HELD_BY_WORDS[] = {"", "cycle", "watch", "guard", "boot"};

// The index of the matching word becomes the enumerator. The match is exact, and value stays
// untouched when no word fits.
template <typename Enum, size_t N>
bool fromWord(const char* const (&words)[N], std::string_view text, Enum& value) {
    for (size_t i = 0; i < N; ++i)
        if (text == words[i]) {
            value = static_cast<Enum>(i);
            return true;
        }
    return false;
}

// to_chars writes no terminating zero, so the digits are appended by their end pointer. The
// longest int64_t takes 20 characters with its sign, which fits in 24.
void appendNumber(std::string& text, int64_t number) {
    char digits[24];
    const auto written = std::to_chars(digits, digits + sizeof digits, number);
    text.append(digits, written.ptr);
}

void appendCounts(std::string& text, Counts counts) {
    appendNumber(text, counts.on);
    text += ':';
    appendNumber(text, counts.off);
}

// Takes plain decimal digits with an optional minus, within low and high inclusive; blanks, a plus
// sign or a lone "-" are refused. value is set only on success.
bool parseNumber(std::string_view text, int64_t low, int64_t high, int64_t& value) {
    if (text.empty() || text.size() > 19) return false;
    size_t i = text[0] == '-' ? 1 : 0;
    if (i == text.size()) return false;
    int64_t result = 0;
    for (; i < text.size(); ++i) {
        if (text[i] < '0' || text[i] > '9') return false;
        result = result * 10 + (text[i] - '0');
    }
    if (text[0] == '-') result = -result;
    if (result < low || result > high) return false;
    value = result;
    return true;
}

// Reads what appendCounts writes: "0:4096" gives on 0 and off 4096. "4096", "0:" and "1:2:3" all
// fail, the last because the second colon is no digit. The bound of 0xFFFF lets both casts keep
// the whole number.
bool parseCounts(std::string_view text, Counts& counts) {
    const size_t colon = text.find(':');
    int64_t on = 0;
    int64_t off = 0;
    constexpr int64_t MOST = 0xFFFF;
    if (colon == std::string_view::npos || !parseNumber(text.substr(0, colon), 0, MOST, on) ||
        !parseNumber(text.substr(colon + 1), 0, MOST, off))
        return false;
    counts = {static_cast<uint16_t>(on), static_cast<uint16_t>(off)};
    return true;
}

// A boot id as the kernel writes it: hexadecimal digits and dashes.
bool isBootId(std::string_view text) {
    if (text.empty() || text.size() > BOOT_ID_MAX_BYTES) return false;
    for (const char c : text)
        if (!((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || c == '-')) return false;
    return true;
}

// Appended to text in place: every switch writes the record anew.
void appendEntry(std::string& text, const RecordEntry& entry) {
    text += "counts=";
    appendCounts(text, entry.counts);
    text.append(" by=").append(word(entry.by)).append(" at=").append(utcText(entry.at));
    if (!entry.boot.empty()) text.append(" boot=").append(entry.boot);
    const Hold& hold = entry.hold;
    // The fields below belong to a hold, so an entry without one ends here and reads back with the
    // default Hold.
    if (!hold.held()) return;
    text.append(" held_by=").append(word(hold.by));
    if (hold.until) text.append(" until=").append(utcText(*hold.until));
    if (hold.untilBoot) {
        text += " until_boot=";
        appendNumber(text, *hold.untilBoot);
    }
    // A pid of 0 stands for no holding process and is left out: parseEntry refuses "pid=0", and a
    // missing field leaves the default 0.
    if (hold.pid > 0) {
        text += " pid=";
        appendNumber(text, hold.pid);
    }
    text += " give_back=";
    appendCounts(text, hold.giveBack);
}

// One output's value: false with what is wrong. Its fields are taken as
// views of the value, not copied: every switch reads each entry.
bool parseEntry(std::string_view value, RecordEntry& entry, std::string& wrong) {
    // Set once the three fields that every entry needs have parsed; the loop takes fields in
    // whatever order they come.
    bool counted = false;
    bool switched = false;
    bool timed = false;
    constexpr std::string_view BLANKS = " \t";
    for (size_t start = value.find_first_not_of(BLANKS); start != std::string_view::npos;) {
        const size_t end = value.find_first_of(BLANKS, start);
        const std::string_view field = value.substr(start, end == std::string_view::npos ? end : end - start);
        // Moves to the next field before this one is judged; npos, after the last field or after
        // trailing blanks, ends the loop.
        start = end == std::string_view::npos ? end : value.find_first_not_of(BLANKS, end);
        const size_t equals = field.find('=');
        const std::string_view key = field.substr(0, equals);
        const std::string_view text = equals == std::string_view::npos ? "" : field.substr(equals + 1);
        int64_t number = 0;
        // A field without "=" fails whatever its key, since each branch below starts from ok.
        bool ok = equals != std::string_view::npos;
        if (key == "counts") ok = ok && (counted = parseCounts(text, entry.counts));
        else if (key == "by") ok = ok && (switched = fromWord(SWITCHED_BY_WORDS, text, entry.by));
        else if (key == "at") ok = ok && (timed = parseUtcText(text, entry.at));
        else if (key == "boot") ok = ok && isBootId(text) && (entry.boot = text, true);
        else if (key == "held_by") ok = ok && fromWord(HELD_BY_WORDS, text, entry.hold.by) && entry.hold.held();
        else if (key == "until") {
            std::time_t until = 0;
            ok = ok && parseUtcText(text, until) && (entry.hold.until = until, true);
        } else if (key == "until_boot")
            ok = ok && parseNumber(text, 0, INT64_MAX / 2, number) && (entry.hold.untilBoot = number, true);
        else if (key == "pid")
            ok = ok && parseNumber(text, 1, INT32_MAX, number) && (entry.hold.pid = static_cast<int32_t>(number), true);
        else if (key == "give_back") ok = ok && parseCounts(text, entry.hold.giveBack);
        else ok = false;
        // One unknown or malformed field refuses the entry, and parseRecord then refuses the whole
        // file.
        if (!ok) {
            wrong = "\"" + std::string(field) + "\" is not a field of the record";
            return false;
        }
    }
    // Hold fields are not required. Without held_by the hold counts as not held, so judge ignores
    // a stray until or pid.
    if (counted && switched && timed) return true;
    wrong = "counts, by and at are needed";
    return false;
}

// A small file read in one go: open, read, close, as every switch pays for
// it. "" or why not; "missing" where nothing is at path. A FIFO does not
// block the open, a directory fails the read, a larger file is refused.
// The buffer is not cleared beforehand: only the bytes read are touched.
std::string readSmallFile(const char* path, size_t maxBytes, std::string& text) {
    char content[RECORD_MAX_BYTES + 1];
    // One byte more than allowed is asked for, so that a file over the limit shows itself: with
    // maxBytes 64, room is 65, and 65 bytes read mean "too large".
    const size_t room = std::min(maxBytes, RECORD_MAX_BYTES) + 1;
    const int fd = open(path, O_RDONLY | O_NONBLOCK | O_NOCTTY | O_CLOEXEC);
    if (fd < 0) return errno == ENOENT ? "missing" : std::string("cannot be opened: ") + std::strerror(errno);
    size_t got = 0;
    ssize_t n = 0;
    // A short read is the end of a regular file or of a kernel's text: no
    // second read to see it, which every switch would pay for.
    while (got < room) {
        const size_t wanted = room - got;
        n = ::read(fd, content + got, wanted);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) break;
        got += static_cast<size_t>(n);
        if (static_cast<size_t>(n) < wanted) break;
    }
    // Kept before close, which may change errno.
    const int error = errno;
    close(fd);
    if (n < 0) return std::string("cannot be read: ") + std::strerror(error);
    if (got > maxBytes) return "too large";
    text.assign(content, got);
    return "";
}

// An empty result means the boot is unknown. judge then never sees the same boot, so no hold but
// the guard's can be live.
std::string readBootId() {
    std::string text;
    if (!readSmallFile(BOOT_ID_PATH, BOOT_ID_MAX_BYTES, text).empty()) return "";
    while (!text.empty() && (text.back() == '\n' || text.back() == ' ')) text.pop_back();
    return isBootId(text) ? text : "";
}

}  // namespace

// The full flag sits in the count of the side it forces, ON here and OFF in offCounts; the other
// count is 0.
Counts onCounts() { return {pca9685::LED_FULL, 0}; }
Counts offCounts() { return {0, pca9685::LED_FULL}; }

// With 4096 steps, level 1 gives the off counts, 2048 gives 0:2048 and 4095 gives the on counts,
// so the ends use the full flags instead of very short pulses.
Counts levelCounts(int32_t level) {
    // As PCA9685::setLevel: off below 2, fully on above 4094.
    constexpr int32_t LOWEST_PWM_LEVEL = 2;
    constexpr int32_t HIGHEST_PWM_LEVEL = pca9685::PWM_STEPS - 2;
    if (level < LOWEST_PWM_LEVEL) return offCounts();
    if (level > HIGHEST_PWM_LEVEL) return onCounts();
    return {0, static_cast<uint16_t>(level)};
}

// Compares the counts, not the brightness: 0:2048 and 100:2148 drive the same duty, yet do not
// match.
bool holdsCounts(const OutputState& chip, Counts counts) {
    return chip.onCount == counts.on && chip.offCount == counts.off;
}

const char* word(SwitchedBy by) { return SWITCHED_BY_WORDS[static_cast<size_t>(by)]; }
const char* word(HeldBy by) { return HELD_BY_WORDS[static_cast<size_t>(by)]; }

bool ownersSwitch(SwitchedBy by) {
    return by == SwitchedBy::Owner || by == SwitchedBy::Mqtt || by == SwitchedBy::Web || by == SwitchedBy::Outside;
}

// The three values are taken together, so that the entries staged after one read share one time
// and boot. bootSeconds drops the fraction of a second.
RecordClock RecordClock::now() {
    RecordClock clock;
    clock.utc = std::time(nullptr);
    timespec boot{};
    clock_gettime(CLOCK_BOOTTIME, &boot);
    clock.bootSeconds = boot.tv_sec;
    clock.boot = readBootId();
    return clock;
}

// Signal 0 delivers nothing and only asks whether the process exists; EPERM means it does, under
// another user. The test for a positive pid matters, as kill takes 0 and negative numbers for
// groups of processes.
bool processLives(int32_t pid) { return pid > 0 && (kill(pid, 0) == 0 || errno == EPERM); }

// Settles first whether the entry still describes the chip, then whether its hold is live. A
// missing entry gives an empty story.
OutputStory judge(const std::optional<RecordEntry>& entry, const OutputState& chip, const RecordClock& now,
                  HolderCheck alive) {
    OutputStory story;
    if (!entry) return story;
    // The entry's time and hold belong to a switch that no longer stands, so neither is passed on.
    if (!holdsCounts(chip, entry->counts)) {
        story.by = SwitchedBy::Outside;
        return story;
    }
    story.by = entry->by;
    story.at = entry->at;
    const Hold& hold = entry->hold;
    if (!hold.held()) return story;
    story.hold = hold;
    // Only the guard's hold outlives the boot: its journal carries it over.
    const bool sameBoot = !now.boot.empty() && entry->boot == now.boot;
    bool live = hold.by == HeldBy::Guard;
    if (!live && sameBoot) {
        // Seconds past the hold's end, on the entry's boot clock where it has one.
        const int64_t past = hold.untilBoot ? now.bootSeconds - *hold.untilBoot
                             : hold.until   ? static_cast<int64_t>(now.utc - *hold.until)
                                            : -1;
        // For a hold until boot second 5321, second 5318 gives past -3, time left, and 5322 gives
        // past 1, overdue. A hold with no end gets -1 and so always has time left.
        const bool timeLeft = past < 0;
        live = timeLeft;
        // Within the overrun the process decides, not the time: alive at past 1 is still live,
        // while gone at past -3 is ended with holderWent set. Without a pid, or later than the
        // overrun, only the time counts.
        if (hold.pid > 0 && past < HOLDER_OVERRUN.count()) {
            // Its holder's own word: gone before its time, or about to switch after it.
            const bool lives = alive(hold.pid);
            live = lives;
            story.holderWent = !lives && timeLeft;
        }
    }
    story.holdState = live ? OutputStory::HoldState::Live : OutputStory::HoldState::Ended;
    return story;
}

// path_ is built from the member folder_, as the parameter has been moved from by then; this
// relies on folder_ being declared before path_.
OutputRecord::OutputRecord(std::string folder)
    : folder_(std::move(folder)), path_(folder_ + "/" + OUTPUT_RECORD_FILE) {}

// Reading and saving share the one flag, so after the first line of either kind this object stays
// silent.
void OutputRecord::problem(const std::string& line) {
    if (said_) return;
    said_ = true;
    sayErrorLine(line);
}

// Drops whatever was staged and not committed, and refreshes the entries that earlier returned
// references point to.
const OutputRecord::Entries& OutputRecord::read() {
    entries_ = Entries{};
    clock_ = RecordClock::now();
    std::string text;
    std::string reason;
    const std::string unread = readSmallFile(path_.c_str(), RECORD_MAX_BYTES, text);
    // A missing file is no problem to report: it is simply a record with no entries yet.
    if (!unread.empty() && unread != "missing") {
        problem("The outputs' record cannot be read (" + path_ + ": " + unread + "): switching without it");
    } else if (unread.empty() && !parseRecord(text, path_, entries_, reason)) {
        // The faulty file stays in place until the next save replaces it with the entries known by
        // then.
        entries_ = Entries{};
        problem(reason + ": the outputs' record starts afresh");
    }
    return entries_;
}

// Reads afresh so that the rewrite carries the other outputs' entries as their last writers left
// them. That holds only while the caller has the bus lock.
int32_t OutputRecord::note(const Output& output, Counts counts, SwitchedBy by, const Hold& hold) {
    read();
    stage(output, counts, by, hold);
    return commit();
}

// Replaces the entry whole, so an earlier hold ends unless the caller passes it in again. Time and
// boot come from the last read(); before a first read they would be 0 and empty.
void OutputRecord::stage(const Output& output, Counts counts, SwitchedBy by, const Hold& hold) {
    RecordEntry entry;
    entry.counts = counts;
    entry.by = by;
    entry.at = clock_.utc;
    entry.boot = clock_.boot;
    entry.hold = hold;
    entries_[outputIndex(output)] = std::move(entry);
    staged_ = true;
}

// The mark is cleared before saving, so a failed save is not tried again by a second commit.
int32_t OutputRecord::commit() {
    if (!staged_) return 0;
    staged_ = false;
    return save();
}

// Counts, switcher, time and boot stay as they were, so an untilBoot given here is judged against
// the entry's boot. With no entry there is nothing to hold, and the file is not rewritten.
int32_t OutputRecord::setHold(const Output& output, const Hold& hold) {
    read();
    auto& entry = entries_[outputIndex(output)];
    if (!entry) return 0;
    entry->hold = hold;
    return save();
}

int32_t OutputRecord::save() {
    // Cleared first, so that each early return below leaves it false.
    kept_ = false;
    const std::string text = formatRecord(entries_);
    const std::string temporary = folder_ + "/" + TEMPORARY_NAME;
    // A leftover of another user's that we may not open is replaced.
    int fd = open(temporary.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_NOFOLLOW | O_CLOEXEC, RECORD_MODE);
    // ELOOP is what O_NOFOLLOW gives for a symbolic link at the name; unlink removes the link
    // itself, not its target.
    if (fd < 0 && (errno == EACCES || errno == ELOOP) && unlink(temporary.c_str()) == 0)
        fd = open(temporary.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_NOFOLLOW | O_CLOEXEC, RECORD_MODE);
    const auto failed = [&](const char* step) {
        // The reason is copied before close can change errno.
        const std::string reason = std::strerror(errno);
        if (fd >= 0) close(fd);
        problem("The outputs' record cannot be kept (" + folder_ + ": " + step + ": " + reason +
                "): switching without it");
        return -1;
    };
    if (fd < 0) return failed("cannot write");
    // Whatever the writer's umask: the next writer may be another user of group i2c.
    if (fchmod(fd, RECORD_MODE) != 0) return failed("cannot set the mode");
    if (write(fd, text.data(), text.size()) != static_cast<ssize_t>(text.size())) return failed("cannot write");
    if (close(fd) != 0) {
        // The descriptor is given up even when close fails, so failed must not close it again.
        fd = -1;
        return failed("cannot write");
    }
    fd = -1;
    if (rename(temporary.c_str(), path_.c_str()) != 0) return failed("cannot replace the record");
    kept_ = true;
    return 0;
}

// Registers come first: if they fail, the record keeps telling of the last switch. A record that
// cannot be kept does not fail the switch; record.kept() tells of it.
int32_t switchOutput(BusSession& bus, OutputRecord& record, const Output& output, Counts counts, SwitchedBy by,
                     const Hold& hold) {
    if (bus.setPWM(output.channel, counts.on, counts.off) != 0) return -1;
    record.note(output, counts, by, hold);
    return 0;
}

// Needs record.read() earlier in the same session, for the entries and the clock, and commit()
// before the session ends, as nothing reaches the file here.
int32_t stageSwitch(BusSession& bus, OutputRecord& record, const Output& output, Counts counts, SwitchedBy by,
                    const Hold& hold) {
    if (bus.setPWM(output.channel, counts.on, counts.off) != 0) return -1;
    record.stage(output, counts, by, hold);
    return 0;
}

// Lines follow the order of OUTPUTS, and an output with no entry gets no line, which parseRecord
// reads back as no entry.
std::string formatRecord(const OutputRecord::Entries& entries) {
    std::string text = "# Who switched each output last; rewritten at every switch, see veltrane_status(1).\n";
    text.reserve(FORMATTED_RECORD_ROOM);
    for (size_t i = 0; i < OUTPUTS.size(); ++i) {
        if (!entries[i]) continue;
        text.append(OUTPUTS[i].key).append(" = ");
        appendEntry(text, *entries[i]);
        text += '\n';
    }
    return text;
}

bool parseRecord(const std::string& text, const std::string& name, OutputRecord::Entries& entries,
                 std::string& reason) {
    std::vector<KeyValue> lines;
    if (!parseKeyValues(text, name, lines, reason)) return false;
    // Filled apart from the caller's entries, which change only once every line has parsed; one
    // bad line leaves them as they were.
    OutputRecord::Entries read{};
    for (const KeyValue& line : lines) {
        const Output* output = findOutput(line.key);
        if (output == nullptr) {
            reason = keyValueReason(name, line.line, "\"" + line.key + "\" is not an output");
            return false;
        }
        RecordEntry entry;
        std::string wrong;
        if (!parseEntry(line.value, entry, wrong)) {
            reason = keyValueReason(name, line.line, wrong);
            return false;
        }
        read[outputIndex(*output)] = std::move(entry);
    }
    entries = std::move(read);
    return true;
}

}  // namespace box
