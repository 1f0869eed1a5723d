#!/usr/bin/env python3
"""Benchmark of the box's programs on the simulated box.

Each program runs against a floor, a program of only its calls to the bus
(C++ sources built with cc against the C library alone), and against the
tools an owner would otherwise use: i2cset calls and a Python smbus2 script
for veltrane_port, i2cdump and i2cget for veltrane_status. Fifty
veltrane_port runs at once go against fifty of a floor that waits for the
bus lock in a blocking flock, and the AArch64 build of veltrane_port against
its floor under qemu-user. All commands run in one veltrane_sim, in a new
order each round; the table shows medians, each ratio's median and
quartiles over the rounds, the floor against itself for the noise, peak
resident set sizes and binary sizes, and the goals set for them. Absolute
times from different runs, or from a shared machine, do not compare.
Nothing here fails on a figure: the exit status is 0 once every command has
run and the table is printed.
"""
import argparse
import os
import re
import shutil
import statistics
import subprocess
import sys
import tempfile
from pathlib import Path

ROOT = Path(__file__).resolve().parent.parent
BENCH = ROOT / "bench"
BUS = "1"  # the simulated box's /dev/i2c-1
CONFIG = "1:0:1:0:2048:0\n"
# Debian's interpreter, for which python3-smbus2 installs the module.
DEBIAN_PYTHON = "/usr/bin/python3"
# One-shot 18-bit conversion at the converter's 3.75 samples a second.
CONVERSION_MS = 1000 / 3.75
MIB = 1024 * 1024

PORT_GOAL = 1.05
I2CSET_GOAL = 3.0
SMBUS2_GOAL = 10.0
INIT_GOAL = 1.02
VOLTAGE_GOAL_MS = 0.5
I2CDUMP_GOAL = 1.5
I2CGET_GOAL = 8.0
AT_ONCE_GOAL = 1.1
AARCH64_GOAL = 1.05
RSS_GOAL_MIB = 3.0
AT_ONCE = 50
# Below this many rounds a start's 15 % spread decides a time goal as much as
# the program does.
JUDGED_ROUNDS = 100

# Names in the table.
FLOOR_PORT = "floor: the six calls of port 1 on"
FLOOR_AGAIN = "the same floor again"
PORT = "veltrane_port 1 on"
FLOOR_PWM = "floor: the six calls of pwm1 50"
PWM = "veltrane_port pwm1 50"
I2CSET = "four i2cset calls"
SMBUS2 = "smbus2 script, four writes"
FLOOR_INIT = "floor: veltrane_init's calls"
INIT = "veltrane_init"
FLOOR_VOLTAGE = "floor: the poll loop"
VOLTAGE = "veltrane_voltage"
STATUS = "veltrane_status --no-voltage"
I2CDUMP = "i2cdump 0x00-0x1d, i2cget PRE_SCALE"
I2CGET = "i2cget of each register"
FLOOR_AT_ONCE = f"{AT_ONCE} locking floors at once"
AT_ONCE_PORT = f"{AT_ONCE} x veltrane_port 1 on at once"
FLOOR_AARCH64 = "AArch64 floor of port 1 on, qemu"
PORT_AARCH64 = "AArch64 veltrane_port 1 on, qemu"
# Each command against the one it is compared with.
AGAINST = {FLOOR_AGAIN: FLOOR_PORT, PORT: FLOOR_PORT, PWM: FLOOR_PWM, I2CSET: PORT, SMBUS2: PORT,
           INIT: FLOOR_INIT, VOLTAGE: FLOOR_VOLTAGE, I2CDUMP: STATUS, I2CGET: STATUS,
           AT_ONCE_PORT: FLOOR_AT_ONCE, PORT_AARCH64: FLOOR_AARCH64}


def fail(message):
    sys.exit(f"benchmark: {message}")


def tool(name):
    found = shutil.which(name, path=os.environ.get("PATH", "") + ":/usr/sbin:/sbin")
    if not found:
        fail(f"{name} is missing (scripts/install-deps.sh --all installs it)")
    return found


def run(argv, **kwargs):
    return subprocess.run(argv, capture_output=True, text=True, **kwargs)


class Box:
    """Runs commands on the simulated box with the benchmark's configuration."""

    def __init__(self, sim, work):
        self.sim = sim
        self.config = work / "veltrane.conf"
        self.config.write_text(CONFIG)

    def argv(self, *options):
        return [self.sim, "--config", str(self.config), *options, "--"]

    def transactions(self, argv):
        """What one run of argv puts on the bus, one description a call."""
        result = run(self.argv("--trace") + argv)
        if result.returncode != 0:
            fail(f"{' '.join(argv)} ended with status {result.returncode} on the simulated box:\n"
                 f"{result.stdout}{result.stderr}")
        return [m.group(1) for m in re.finditer(r"^veltrane_sim: +[0-9.]+ ms  (.*)$", result.stderr, re.M)]


def build(work, source, name, *flags, compiler="cc"):
    """A floor program or the runner, dynamically linked: the preload needs that."""
    output = work / name
    language = ["-x", "c++", "-std=c++17", "-fno-exceptions", "-fno-rtti", f"-I{ROOT}"]
    result = run([tool(compiler), *(language if source.suffix == ".cpp" else []), "-O2", "-Wall", "-Wextra",
                  "-Werror", "-Wl,-z,relro,-z,now", *flags, "-o", str(output), str(source)])
    if result.returncode != 0:
        fail(f"cannot build {source.name}:\n{result.stderr}")
    return str(output)


def same_transactions(box, program, floor):
    """The floor stands for the program only while it makes the same calls;
    reads are left out, as their number follows the conversion's timing."""
    def calls(argv):
        return [t for t in box.transactions(argv) if not t.startswith("read ")]
    ours, its = calls(program), calls(floor)
    if ours != its:
        fail(f"{Path(floor[0]).name} no longer makes the calls of {' '.join(program)}:\n  "
             + "\n  ".join(ours) + "\nagainst\n  " + "\n  ".join(its))


def register_writes(transactions):
    """(address, register, value) of each two-byte write."""
    return re.findall(r"^write (0x[0-9a-f]{2}) \[([0-9a-f]{2}) ([0-9a-f]{2})\]", "\n".join(transactions), re.M)


def register_reads(transactions):
    """(address, register) of each SMBus register read."""
    return re.findall(r"^smbus (0x[0-9a-f]{2}) read byte data cmd 0x([0-9a-f]{2}) ", "\n".join(transactions), re.M)


def loads(path):
    dump = run([tool("objdump"), "-p", path]).stdout
    return " ".join(re.findall(r"NEEDED\s+(\S+)", dump))


def stripped_size(path, work):
    target = work / "stripped"
    run([tool("strip"), "-o", str(target), path])
    size = target.stat().st_size
    target.unlink()
    return size


def size_text(size):
    return f"{size / MIB:.2f} MiB" if size >= MIB else f"{size / 1024:.0f} KiB"


def parse_arguments():
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    # A process start on the simulated box varies by 15 % either way from run
    # to run: medians settle to a few percent only over a few hundred rounds.
    parser.add_argument("--rounds", type=int, default=200, help="rounds to run (default 200, about 3 minutes)")
    parser.add_argument("--programs", default=str(ROOT / "build/default/bin"),
                        help="folder of the programs to measure (default build/default/bin)")
    parser.add_argument("--sim", default=str(ROOT / "build/default/bin/veltrane_sim"),
                        help="the simulated box (default build/default/bin/veltrane_sim)")
    parser.add_argument("--aarch64-programs", default=str(ROOT / "build/aarch64/bin"),
                        help="folder of the AArch64 programs; measured under qemu-user where they and "
                             "umockdev's AArch64 preload are there (default build/aarch64/bin)")
    args = parser.parse_args()
    if args.rounds < 1:
        fail("--rounds needs a number of rounds, 1 or more")
    return args


def aarch64_commands(box, work, programs):
    """veltrane_port 1 on and its floor for AArch64 under qemu-user, as the
    end-to-end tests run them: umockdev's AArch64 preload for the guest, the
    multiarch AArch64 C library with no loader prefix. Empty, with the
    reason, where a part is missing."""
    port = programs / "veltrane_port"
    preload = ROOT / "build/aarch64-preload/usr/lib/aarch64-linux-gnu"
    qemu = shutil.which("qemu-aarch64")
    if not os.access(port, os.X_OK):
        return {}, f"no {port} (cmake --preset aarch64 && cmake --build --preset aarch64)"
    if not (preload / "libumockdev-preload.so.0").exists():
        return {}, f"no umockdev AArch64 preload in {preload} (scripts/install-deps.sh --all)"
    if not qemu or not shutil.which("aarch64-linux-gnu-gcc"):
        return {}, "no qemu-aarch64 or aarch64-linux-gnu-gcc (scripts/install-deps.sh --all)"
    guest = [qemu, "-E", f"LD_LIBRARY_PATH={preload}"]
    floor = build(work, BENCH / "floor_port.cpp", "floor_port_aarch64", compiler="aarch64-linux-gnu-gcc")
    commands = {FLOOR_AARCH64: [guest + [floor]], PORT_AARCH64: [guest + [str(port), "1", "on"]]}
    same_transactions(box, commands[PORT_AARCH64][0], commands[FLOOR_AARCH64][0])
    return commands, ""


def commands_to_run(box, work, programs):
    """The commands by their names in the table, each a list of processes,
    the number of copies of each started at once where not one, and the
    binaries whose sizes are shown."""
    mine = {name: str(programs / name)
            for name in ("veltrane_port", "veltrane_init", "veltrane_voltage", "veltrane_status")}
    for path in mine.values():
        if not os.access(path, os.X_OK):
            fail(f"{path} is missing: build it first (cmake --build --preset default)")
    if run([DEBIAN_PYTHON, "-c", "import smbus2"]).returncode != 0:
        fail(f"{DEBIAN_PYTHON} cannot import smbus2 (Debian package python3-smbus2)")
    i2cset, i2cget = tool("i2cset"), tool("i2cget")
    floor_port = build(work, BENCH / "floor_port.cpp", "floor_port")
    floor_pwm = build(work, BENCH / "floor_port.cpp", "floor_pwm", "-DFLOOR_PWM")
    floor_locked = build(work, BENCH / "floor_port.cpp", "floor_locked", "-DFLOOR_LOCK")
    floor_init = build(work, BENCH / "floor_init.cpp", "floor_init")
    floor_voltage = build(work, BENCH / "floor_voltage.cpp", "floor_voltage")

    port = [mine["veltrane_port"], "1", "on"]
    pwm = [mine["veltrane_port"], "pwm1", "50"]
    same_transactions(box, port, [floor_port])
    same_transactions(box, pwm, [floor_pwm])
    same_transactions(box, port, [floor_locked])
    same_transactions(box, [mine["veltrane_init"]], [floor_init])
    same_transactions(box, [mine["veltrane_voltage"]], [floor_voltage])
    # The tools make the writes that veltrane_port makes.
    writes = register_writes(box.transactions(port))
    smbus2 = [DEBIAN_PYTHON, str(BENCH / "smbus2_writes.py"), BUS, writes[0][0]]
    for _, register, value in writes:
        smbus2 += [f"0x{register}", f"0x{value}"]
    commands = {
        FLOOR_PORT: [[floor_port]],
        FLOOR_AGAIN: [[floor_port]],
        PORT: [port],
        FLOOR_PWM: [[floor_pwm]],
        PWM: [pwm],
        I2CSET: [[i2cset, "-y", BUS, address, f"0x{register}", f"0x{value}"] for address, register, value in writes],
        SMBUS2: [smbus2],
        FLOOR_INIT: [[floor_init]],
        INIT: [[mine["veltrane_init"]]],
        FLOOR_VOLTAGE: [[floor_voltage]],
        VOLTAGE: [[mine["veltrane_voltage"]]],
    }
    # i2cdump reads the first 30 registers, MODE1 and the six outputs' among
    # them, and i2cget PRE_SCALE; or i2cget reads each register that
    # veltrane_status reads, one call each.
    status = [mine["veltrane_status"], "--no-voltage"]
    reads = register_reads(box.transactions(status))
    address = reads[0][0]
    commands[STATUS] = [status]
    commands[I2CDUMP] = [[tool("i2cdump"), "-y", "-r", "0x00-0x1d", BUS, address, "b"],
                         [i2cget, "-y", BUS, address, "0xfe"]]
    commands[I2CGET] = [[i2cget, "-y", BUS, address, f"0x{register}"] for address, register in reads]
    commands[FLOOR_AT_ONCE] = [[floor_locked]]
    commands[AT_ONCE_PORT] = [port]
    copies = {FLOOR_AT_ONCE: AT_ONCE, AT_ONCE_PORT: AT_ONCE}
    binaries = dict(mine)
    return commands, copies, binaries


def measure(box, work, commands, copies, rounds):
    """Milliseconds of each command round by round, and its peak KiB, from
    one run of them all."""
    runner = build(work, BENCH / "runner.c", "runner")
    plan = work / "plan"
    plan.write_text("".join(f"command\t{name}\n" + "".join("run\t" + "\t".join(argv) + "\n" for argv in runs)
                            + (f"copies\t{copies[name]}\n" if name in copies else "")
                            for name, runs in commands.items()))
    log = work / "children.log"
    result = run(box.argv() + [runner, str(plan), str(rounds), str(log)])
    if result.returncode != 0:
        output = log.read_text()[-2000:] if log.exists() else ""
        fail(f"the run ended with status {result.returncode}:\n{result.stderr}{output}")
    times = {name: {} for name in commands}
    peaks = {name: 0 for name in commands}
    for line in result.stdout.splitlines():
        name, round_number, nanoseconds, peak_kib = line.split("\t")
        times[name][int(round_number)] = int(nanoseconds) / 1e6
        peaks[name] = max(peaks[name], int(peak_kib))
    return times, peaks


def spread(values):
    """Median, first and third quartile."""
    if len(values) < 2:
        return values[0], values[0], values[0]
    first, median, third = statistics.quantiles(values, n=4, method="inclusive")
    return median, first, third


def ratios(times, name, base):
    """The command's time over its base's, round by round: both ran in each round."""
    return [times[name][r] / times[base][r] for r in times[name]]


def print_times(times, peaks):
    median = {name: statistics.median(values.values()) for name, values in times.items()}
    width = max(len(name) for name in times)
    print(f"{'command':{width}}  {'median ms':>10}  {'ratio':>6} {'quartiles':>11}  {'against':{width}}  "
          f"{'peak RSS':>9}")
    for name in times:
        base = AGAINST.get(name)
        if base:
            middle, first, third = spread(ratios(times, name, base))
            shown = f"{middle:6.2f} {first:5.2f}-{third:<5.2f}  {base:{width}}"
        else:
            shown = f"{'':6} {'':11}  {'':{width}}"
        print(f"{name:{width}}  {median[name]:10.3f}  {shown}  {peaks[name] / 1024:5.2f} MiB")
    print(f"{'one 18-bit conversion':{width}}  {CONVERSION_MS:10.3f}")


def verdict(figure, sense, goal):
    """met, or by how much not."""
    if (figure <= goal) if sense == "at most" else (figure >= goal):
        return "met"
    return f"NOT MET by {abs(figure - goal) / goal * 100:.0f} %"


def print_goals(times, peaks, aarch64_reason, rounds):
    def ratio(name, base):
        return spread(ratios(times, name, base))[0]

    median = {name: statistics.median(values.values()) for name, values in times.items()}
    goals = [
        (f"{PORT} against its floor", ratio(PORT, FLOOR_PORT), "x", "at most", PORT_GOAL),
        (f"{PWM} against its floor", ratio(PWM, FLOOR_PWM), "x", "at most", PORT_GOAL),
        (f"{I2CSET} against {PORT}", ratio(I2CSET, PORT), "x", "at least", I2CSET_GOAL),
        (f"{SMBUS2} against {PORT}", ratio(SMBUS2, PORT), "x", "at least", SMBUS2_GOAL),
        (f"{INIT} against its floor", ratio(INIT, FLOOR_INIT), "x", "at most", INIT_GOAL),
        (f"{VOLTAGE} over the {FLOOR_VOLTAGE}", median[VOLTAGE] - median[FLOOR_VOLTAGE], "ms", "at most",
         VOLTAGE_GOAL_MS),
        (f"{I2CDUMP} against {STATUS}", ratio(I2CDUMP, STATUS), "x", "at least", I2CDUMP_GOAL),
        (f"{I2CGET} against {STATUS}", ratio(I2CGET, STATUS), "x", "at least", I2CGET_GOAL),
        (f"{AT_ONCE_PORT} against {FLOOR_AT_ONCE}", ratio(AT_ONCE_PORT, FLOOR_AT_ONCE), "x", "at most",
         AT_ONCE_GOAL),
    ]
    if PORT_AARCH64 in times:
        goals.append((f"{PORT_AARCH64} against its floor", ratio(PORT_AARCH64, FLOOR_AARCH64), "x", "at most",
                      AARCH64_GOAL))
    goals += [(f"peak RSS of {name}", peaks[name] / 1024, "MiB", "at most", RSS_GOAL_MIB)
              for name in (PORT, PWM, INIT, VOLTAGE, STATUS) if name in peaks]
    width = max(len(goal[0]) for goal in goals)
    # A median of a few rounds can land on either side of a time goal; a
    # peak RSS does not vary with the rounds.
    judged_times = rounds >= JUDGED_ROUNDS
    print(f"{'goal':{width}}  {'figure':>10}  {'goal':>16}")
    for text, figure, unit, sense, goal in goals:
        if judged_times or unit == "MiB":
            shown = verdict(figure, sense, goal)
        else:
            shown = "not judged"
        print(f"{text:{width}}  {figure:6.3f} {unit:3}  {sense:>8} {goal:<4g} {unit:3}  {shown}")
    if not judged_times:
        print(f"{rounds} rounds are too few to judge the times: they are shown, not judged "
              f"(at least {JUDGED_ROUNDS} rounds are).")
    middle, first, third = spread(ratios(times, FLOOR_AGAIN, FLOOR_PORT))
    print(f"The noise: the floor against itself {middle:.3f} (quartiles {first:.3f} to {third:.3f}).")
    if aarch64_reason:
        print(f"AArch64 not measured: {aarch64_reason}.")
    print(f"{VOLTAGE} over one conversion: {median[VOLTAGE] - CONVERSION_MS:.3f} ms; "
          f"the {FLOOR_VOLTAGE} over it: {median[FLOOR_VOLTAGE] - CONVERSION_MS:.3f} ms")


def print_sizes(binaries, work):
    width = max(len(name) for name in binaries)
    print(f"{'binary':{width}}  {'file':>10} {'stripped':>10}  loads")
    for name, path in binaries.items():
        print(f"{name:{width}}  {size_text(os.stat(path).st_size):>10} {size_text(stripped_size(path, work)):>10}  "
              f"{loads(path)}")


def main():
    args = parse_arguments()
    if not os.access(args.sim, os.X_OK):
        fail(f"{args.sim} is missing: build it first (cmake --build --preset default)")
    programs = Path(args.programs).absolute()
    with tempfile.TemporaryDirectory(prefix="veltrane-bench-") as folder:
        work = Path(folder)
        box = Box(args.sim, work)
        commands, copies, binaries = commands_to_run(box, work, programs)
        aarch64, aarch64_reason = aarch64_commands(box, work, Path(args.aarch64_programs).absolute())
        commands.update(aarch64)
        times, peaks = measure(box, work, commands, copies, args.rounds)
        print(f"Veltrane benchmark on the simulated box: {args.rounds} rounds, programs from {programs}")
        print("Wall time from the first fork to the last exit of a command's processes, median of the rounds;")
        print("each ratio's median and quartiles over the rounds; peak RSS of the largest process, umockdev's")
        print("preload library included. Ratios hold within this run only.")
        print()
        print_times(times, peaks)
        print()
        print_goals(times, peaks, aarch64_reason, args.rounds)
        print()
        print_sizes(binaries, work)


if __name__ == "__main__":
    main()
