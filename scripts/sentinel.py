#!/usr/bin/env python3
"""A process outside the test suite that records every signal it gets.

scripts/test.sh starts one as root and one as the user of its not-root
stage, each in a session of its own, before the suite runs: a test that
signals anything but what it started (kill(-1) as root reaches every
process on the machine) would reach them. Each signal is one line on
standard output, with the sender's pid and command line; the sentinel ends
when its standard input closes. SIGKILL and SIGSTOP cannot be recorded.
"""
import os
import select
import signal
import sys


def sender(pid):
    try:
        with open(f"/proc/{pid}/cmdline", "rb") as f:
            words = f.read().split(b"\0")
        return " ".join(w.decode(errors="replace") for w in words if w)
    except OSError:
        return "gone"


def name(number):
    try:
        return signal.Signals(number).name
    except ValueError:  # real-time signals past the first have no name
        return f"signal {number}"


def main():
    recorded = set(signal.valid_signals()) - {signal.SIGKILL, signal.SIGSTOP}
    # Blocked, they wait for sigtimedwait and end nothing.
    signal.pthread_sigmask(signal.SIG_BLOCK, recorded)
    while True:
        got = signal.sigtimedwait(recorded, 0.5)
        if got:
            print(f"{name(got.si_signo)} from pid {got.si_pid} ({sender(got.si_pid)}), uid {got.si_uid}", flush=True)
        readable, _, _ = select.select([sys.stdin], [], [], 0)
        if readable and not os.read(sys.stdin.fileno(), 4096):
            return


if __name__ == "__main__":
    main()
