// The outputs' record: for each of the six outputs, who switched it last,
// to which counts, when, and any hold on it, shared by every program that
// switches the box, so that none of them undoes another's intent.
//
// Every switch goes through switchOutput (or stageSwitch), inside the bus
// session that makes it: the registers are written, then the record, both
// with the bus lock held, so that the record read in a session is the one
// the last switch left. Who switches says what it is: the owner's veltrane_port, the MQTT
// bridge for a client, the boot, a cycle, the watcher, the guard, the web
// page. A hold is a holder's claim on an output it has switched off for a
// while: a cycle's or the watcher's "off now, back on at T", the guard's
// "shed, to be given back as these counts", the boot's "on at T". Any
// later switch replaces the entry and so ends the hold, unless it passes
// the hold on (the guard taking over a cycle's).
//
// The record is trusted only where it matches the chip: an output whose
// registers differ from its entry was switched outside the record (i2cset,
// an older program, one killed between its writes and its record) and
// counts as its owner's switch, with no hold. A hold whose boot has ended
// (a guard's hold outlives boots, no other), whose holding process has gone,
// or whose time has passed while its holder did not switch, lost its holder:
// it is told as such, never as live. A holder that lives on a little past
// its time is about to switch (its on switch waits for the bus lock): its
// hold is live for that while.
//
// The file, box::OUTPUT_RECORD_PATH, is one line an output, rewritten whole
// at each switch, or once for the switches a session stages together (a
// temporary file in the same folder, renamed over it: a kill at any
// instant leaves the old record or the new one):
//   port3 = counts=0:4096 by=cycle at=2027-01-04T10:02:27Z boot=f5a0... held_by=cycle
//           until=2027-01-04T10:02:33Z until_boot=5321 pid=4242 give_back=4096:0
// (one line in the file). counts are the channel's ON and OFF counts, flags
// included, as the switch left them; boot is the kernel's boot id of the
// switch; until_boot the hold's end on that boot's CLOCK_BOOTTIME seconds,
// which no setting of the clock moves; pid the holding process; give_back
// what the holder gives the output at the hold's end. The folder is group
// i2c and setgid: every program that may switch the box can replace the
// file, no one else. The file is not synced: a power cut may lose the last
// switches, which then show as made outside the record.
//
// A missing or read-only place is said once on standard error, and the
// switch is made as without a record.
#pragma once

#include "box/OutputState.h"
#include "bus/BusSession.h"
#include "common/BoxWiring.h"
#include "common/BusLock.h"

#include <array>
#include <chrono>
#include <cstdint>
#include <ctime>
#include <optional>
#include <string>

namespace box {

// A channel's ON and OFF counts, flags included, as its registers take them.
struct Counts {
    uint16_t on = 0;
    uint16_t off = 0;
    bool operator==(const Counts& other) const { return on == other.on && off == other.off; }
    bool operator!=(const Counts& other) const { return !(*this == other); }
};
// What setOn, setOff and setLevel write.
Counts onCounts();
Counts offCounts();
Counts levelCounts(int32_t level);
// Whether the chip's registers stand at counts.
bool holdsCounts(const OutputState& chip, Counts counts);

enum class SwitchedBy { Owner, Mqtt, Boot, Cycle, Watch, Guard, Web, Outside };
enum class HeldBy { None, Cycle, Watch, Guard, Boot };
// The words of the file and of veltrane_status's JSON: "owner", "cycle", ...
const char* word(SwitchedBy by);
const char* word(HeldBy by);
// An owner's switch ends every hold: owner, mqtt, web and outside.
bool ownersSwitch(SwitchedBy by);

struct Hold {
    HeldBy by = HeldBy::None;
    Counts giveBack;                  // what the holder gives the output at the hold's end
    std::optional<std::time_t> until;  // when, in UTC; none while the holder decides (the guard)
    std::optional<int64_t> untilBoot;  // the same on the boot clock of the entry's boot
    int32_t pid = 0;                   // the holding process; 0 for the guard, whose hold outlives its runs

    bool held() const { return by != HeldBy::None; }
};

struct RecordEntry {
    Counts counts;  // as the switch left the registers
    SwitchedBy by = SwitchedBy::Outside;
    std::time_t at = 0;
    std::string boot;  // the kernel's boot id of the switch; empty where unknown
    Hold hold;
};

// Now as the record tells time: the time of day, the boot clock and the boot.
struct RecordClock {
    std::time_t utc = 0;
    int64_t bootSeconds = 0;
    std::string boot;  // box::BOOT_ID_PATH's id; empty where it cannot be read
    static RecordClock now();
};

// How long past its end a hold stays live while its holding process lives:
// the holder's on switch waits up to the bus lock's wait, and the record's
// whole seconds and the holder's waking add up to two more. Bounded, so
// that another process that gets the holder's number later is not taken
// for it for longer.
constexpr std::chrono::seconds HOLDER_OVERRUN = BUS_LOCK_WAIT + std::chrono::seconds(2);

// Whether the process pid lives (one of another user's too), as judge asks
// about a hold's holder.
bool processLives(int32_t pid);
using HolderCheck = bool (*)(int32_t pid);

// An entry judged against the chip and the clock: what veltrane_status,
// the guard and the watcher go by.
struct OutputStory {
    enum class HoldState {
        None,   // nothing held
        Live,   // hold is the holder's still
        Ended,  // hold's holder is gone: its boot ended, its process ended, or its time passed
    };
    std::optional<SwitchedBy> by;  // none where nothing is recorded
    std::optional<std::time_t> at;  // none where nothing is recorded, or switched outside
    HoldState holdState = HoldState::None;
    Hold hold;  // the live or ended hold
    // Ended before its time, as its holding process has gone (a cycle or a
    // watcher killed in its off time): nobody gives the output what the
    // holder meant to; the guard takes such a hold over as a live one.
    bool holderWent = false;

    bool heldBy(HeldBy holder) const { return holdState == HoldState::Live && hold.by == holder; }
};
// alive tells whether a hold's holding process lives; tests give their own.
OutputStory judge(const std::optional<RecordEntry>& entry, const OutputState& chip, const RecordClock& now,
                  HolderCheck alive = processLives);

class OutputRecord {
public:
    // folder: where the record lives; the box's own unless a test says.
    explicit OutputRecord(std::string folder = OUTPUT_RECORD_FOLDER);

    // The record as the file holds it now, read afresh: call it inside the
    // bus session whose switches it goes by. A record that cannot be read
    // is empty (a faulty one is said once).
    using Entries = std::array<std::optional<RecordEntry>, OUTPUTS.size()>;
    const Entries& read();
    // The entry of read()'s last call.
    const std::optional<RecordEntry>& entry(const Output& output) const { return entries_[outputIndex(output)]; }

    // A switch made in the session, recorded: the entry replaced, its boot
    // and time now's. 0, or -1 once the record cannot be kept (said once).
    int32_t note(const Output& output, Counts counts, SwitchedBy by, const Hold& hold = {});
    // Switches of one bus session recorded together, in one replace of the
    // file: stage puts a switch in the entries of read()'s last call, with
    // that call's boot and time; commit writes what was staged. A run that
    // makes several switches (veltrane_init's six) writes the card once; a
    // kill before commit leaves its switches as made outside the record.
    void stage(const Output& output, Counts counts, SwitchedBy by, const Hold& hold = {});
    // 0, also with nothing staged; -1 once the record cannot be kept (said once).
    int32_t commit();
    // The hold alone changed, the switch kept: a hold passed on or given up.
    int32_t setHold(const Output& output, const Hold& hold);

    const RecordClock& clock() const { return clock_; }
    // Whether the last note or setHold reached the file.
    bool kept() const { return kept_; }

private:
    int32_t save();
    void problem(const std::string& line);

    std::string folder_;
    std::string path_;
    Entries entries_;
    RecordClock clock_;
    bool said_ = false;
    bool kept_ = false;
    bool staged_ = false;
};

// The one way an output is switched: counts written to its channel in the
// session (the four registers, as setOn, setOff and setLevel write them),
// then recorded. 0, or the session's -1 with nothing recorded.
int32_t switchOutput(BusSession& bus, OutputRecord& record, const Output& output, Counts counts, SwitchedBy by,
                     const Hold& hold = {});

// The same, staged in the record for its commit.
int32_t stageSwitch(BusSession& bus, OutputRecord& record, const Output& output, Counts counts, SwitchedBy by,
                    const Hold& hold = {});

// The file's text of entries, and back: false with reason naming name and
// the line for any other text.
std::string formatRecord(const OutputRecord::Entries& entries);
bool parseRecord(const std::string& text, const std::string& name, OutputRecord::Entries& entries,
                 std::string& reason);

}  // namespace box
