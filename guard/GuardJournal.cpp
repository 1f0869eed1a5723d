#include "GuardJournal.h"

#include "box/OutputRecord.h"
#include "common/AtomicFile.h"
#include "common/RegularFile.h"
#include "common/OutputLine.h"

#include <fcntl.h>
#include <stdio.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

namespace {

// What the kernel calls this boot; a new one after every restart.
// Set-aside files beside the state, ".bad" to ".bad.999": far more than an
// owner lets pile up.
constexpr int MAX_SET_ASIDE = 999;

// A file's folder when it is missing, readable by veltrane_status's
// users whatever the umask; a failure shows as the write's.
void makeFolder(const std::string& path) {
    const auto slash = path.rfind('/');
    if (slash == std::string::npos || slash == 0) return;
    const std::string folder = path.substr(0, slash);
    if (mkdir(folder.c_str(), 0755) == 0) chmod(folder.c_str(), 0755);
}

}  // namespace

GuardJournal::GuardJournal(std::string path, std::string note, bool dryRun)
    : path_(std::move(path)), note_(std::move(note)), dryRun_(dryRun) {
    struct stat status {};
    // A note from an earlier run: the journal is written again whatever
    // changed, so that the note goes once it can be.
    noted_ = !dryRun_ && lstat(note_.c_str(), &status) == 0;
}

int GuardJournal::load(GuardState& state) {
    std::string reason;
    switch (readGuardState(path_, state, reason)) {
    case StateFileRead::Read:
        present_ = true;
        saved_ = state;
        return 0;
    case StateFileRead::Missing: state = GuardState{}; return 0;
    case StateFileRead::Faulty: break;
    }
    state = GuardState{};
    std::string aside = setAsideName(path_, 0);
    if (dryRun_) {
        sayLine(reason + ": would be set aside as " + aside + ", starting afresh");
        return 0;
    }
    int error = 0;
    for (int number = 0; number <= MAX_SET_ASIDE; ++number) {
        aside = setAsideName(path_, number);
        // Never over an earlier one: each may hold the counts of outputs still off.
        error = renameat2(AT_FDCWD, path_.c_str(), AT_FDCWD, aside.c_str(), RENAME_NOREPLACE) == 0 ? 0 : errno;
        if (error != EEXIST) break;
    }
    if (error != 0) {
        const std::string line =
            reason + ": cannot be set aside as " + aside + " (" + std::strerror(error) + "): nothing switched";
        sayLine(line);
        writeNote(line);
        return -1;
    }
    sayLine(reason + ": set aside as " + aside + ", starting afresh; put the outputs right by hand, then remove " +
            aside);
    return 0;
}

int GuardJournal::save(const GuardState& state) {
    if (dryRun_ || (present_ && !noted_ && state == saved_)) return 0;
    makeFolder(path_);
    std::string error;
    if (writeFileAtomically(path_, formatGuardState(state), error) != 0) {
        sayLine(error);
        writeNote(error);
        return -1;
    }
    present_ = true;
    saved_ = state;
    if (noted_ && unlink(note_.c_str()) == 0) noted_ = false;
    return 0;
}

// The line that says why the journal cannot be saved; a note that cannot
// be written either leaves only the run's own line and status.
void GuardJournal::writeNote(const std::string& line) {
    if (dryRun_) return;
    makeFolder(note_);
    std::string ignored;
    if (writeFileAtomically(note_, line + "\n", ignored) == 0) noted_ = true;
}

std::string currentBootId() { return box::RecordClock::now().boot; }
