#include "LockHolder.h"

#include "BoxFixture.h"

#include <signal.h>

#include <fstream>

LockHolder::LockHolder(const std::string& argv0) {
    const std::string pidFile = scratch_.path() + "/pid";
    const ProgramRun run = runCommand({"bash", "-c",
                                       "exec 9<>/dev/i2c-1 && flock 9 && "
                                       "{ exec -a \"$0\" sleep 600 </dev/null >/dev/null 2>&1 & } && echo $! >\"$1\"",
                                       argv0, pidFile});
    if (run.status == 0) std::ifstream(pidFile) >> pid_;
}

LockHolder::~LockHolder() {
    if (pid_ > 0) ::kill(pid_, SIGKILL);
}
