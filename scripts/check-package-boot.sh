#!/usr/bin/env bash
# The amd64 package's boot unit at a real boot: a throwaway Debian 12 root
# with systemd and the package installed, booted with systemd-nspawn --boot
# (its own mount, PID, network and IPC namespaces, /sys read-only, no udev).
#   - No /dev/i2c-1: veltrane-init.service waits for the node at most 20 s,
#     then veltrane_init says what is missing and the unit fails; the boot
#     reaches multi-user.target right after. veltrane-init-delays.service
#     runs after it and ends at once: no output waits for its delay.
#   - The node made 4 s into the boot for root alone and given group i2c a
#     second later, as udev does: veltrane_init runs once the node is usable
#     by the unit's user, and opens it (there is no bus behind it: the kernel
#     answers that no device is there).
# Each boot ends itself through a unit that records the result. Needs root.
#
# Usage: scripts/check-package-boot.sh DEB
#
# The checks below are functions that step calls by name.
# shellcheck disable=SC2317
set -euo pipefail
cd "$(dirname "$0")/.."
. scripts/checks.sh

deb=$(realpath "$1")
tarball=$(debian_root "$deb" systemd systemd)
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT


# boot [UNIT-TEXT]: a fresh root with the package, booted once; UNIT-TEXT,
# when given, is a unit started early in the boot. Leaves the record in
# $work/out: the boot's start in "boot", each unit's properties in a file of
# its name, the boot unit's journal in "journal".
boot() {
  local root=$work/root out=$work/out units
  rm -rf "$root" "$out"
  mkdir "$root" "$out"
  tar -xf "$tarball" -C "$root"
  cp "$deb" "$root/tmp/package.deb"
  chroot "$root" env -i PATH=/usr/sbin:/usr/bin:/sbin:/bin dpkg -i /tmp/package.deb >"$out/dpkg.log" 2>&1 ||
    { cat "$out/dpkg.log"; return 1; }
  units=$root/etc/systemd/system
  # Ordered after multi-user.target, which it does not hold up.
  cat >"$units/record-boot.service" <<'EOF'
[Unit]
DefaultDependencies=no
After=multi-user.target

[Service]
Type=oneshot
ExecStart=/bin/sh -c 'systemctl show -p UserspaceTimestampMonotonic >/record/boot; \
  for unit in veltrane-init.service veltrane-init-delays.service multi-user.target; do \
    systemctl show -p ActiveState,Result,InactiveExitTimestampMonotonic,StateChangeTimestampMonotonic \
      $unit >/record/$unit; \
  done; \
  journalctl -b -o cat -u veltrane-init.service >/record/journal'
ExecStartPost=/bin/systemctl poweroff
EOF
  ln -s ../record-boot.service "$units/multi-user.target.wants/record-boot.service"
  if [ -n "${1:-}" ]; then
    echo "$1" >"$units/early.service"
    mkdir -p "$units/sysinit.target.wants"
    ln -s ../early.service "$units/sysinit.target.wants/early.service"
  fi
  # Where the machine runs systemd, the container gets a scope of its own;
  # elsewhere it stays in this process's control group.
  local own_unit=()
  [ -d /run/systemd/system ] || own_unit=(--keep-unit)
  timeout 300 systemd-nspawn --quiet --register=no "${own_unit[@]}" --private-network -D "$root" \
    --bind="$out:/record" --boot </dev/null >"$out/console.log" 2>&1 || true
  [ -s "$out/boot" ] || { echo "the boot left no record:"; tail -n 30 "$out/console.log"; return 1; }
}

# property UNIT NAME: a property of UNIT as recorded
property() { sed -n "s/^$2=//p" "$work/out/$1"; }
# seconds_between FROM TO: the seconds from one monotonic time stamp (in µs) to the other
seconds_between() { awk -v from="$1" -v to="$2" 'BEGIN { printf "%.1f", (to - from) / 1e6 }'; }
boot_start() { sed -n 's/^UserspaceTimestampMonotonic=//p' "$work/out/boot"; }
unit_failed_by_its_program() {
  [ "$(property veltrane-init.service ActiveState)" = failed ] &&
    [ "$(property veltrane-init.service Result)" = exit-code ]
}
said() { grep -qxF -- "$1" "$work/out/journal" || { cat "$work/out/journal"; return 1; }; }
did_not_say() { ! grep -qF -- "$1" "$work/out/journal" || { cat "$work/out/journal"; return 1; }; }
# The delayed switches' unit started once the boot unit had ended, and
# ended by itself.
delays_ran_after_the_boot_unit() {
  local unit=veltrane-init-delays.service
  if ! { [ "$(property $unit Result)" = success ] && [ "$(property $unit ActiveState)" = inactive ] &&
    [ "$(property $unit InactiveExitTimestampMonotonic)" -ge \
      "$(property veltrane-init.service StateChangeTimestampMonotonic)" ]; }; then
    cat "$work/out/$unit"
    return 1
  fi
}
boot_went_on() {
  [ "$(property multi-user.target ActiveState)" = active ] &&
    [ "$(property multi-user.target StateChangeTimestampMonotonic)" -ge \
      "$(property veltrane-init.service StateChangeTimestampMonotonic)" ]
}
# waited_at_least SECONDS: from the unit's start to its end
waited_at_least() {
  [ $(($(property veltrane-init.service StateChangeTimestampMonotonic) -
    $(property veltrane-init.service InactiveExitTimestampMonotonic))) -ge $(($1 * 1000000)) ]
}
report_times() {
  local start
  start=$(boot_start)
  echo "  veltrane-init.service ended $(seconds_between "$start" \
    "$(property veltrane-init.service StateChangeTimestampMonotonic)") s into the boot," \
    "$(seconds_between "$(property veltrane-init.service InactiveExitTimestampMonotonic)" \
      "$(property veltrane-init.service StateChangeTimestampMonotonic)") s after it started;" \
    "multi-user.target reached at $(seconds_between "$start" \
      "$(property multi-user.target StateChangeTimestampMonotonic)") s"
}

echo "boot without /dev/i2c-1"
if boot; then
  report_times
  step "the unit fails, with veltrane_init's exit status" unit_failed_by_its_program
  step "the wait gave up" said "/dev/i2c-1 is not there or not usable after 20 s; veltrane_init runs without waiting longer"
  step "the wait lasted its 20 s, to the second" waited_at_least 19
  step "veltrane_init says what is missing" said "Cannot open /dev/i2c-1: No such file or directory (is i2c-dev loaded?)"
  step "the boot reaches multi-user.target after it" boot_went_on
  step "veltrane-init-delays.service runs after it, with nothing to wait for" delays_ran_after_the_boot_unit
else
  failed=$((failed + 1))
fi

echo "boot with the node appearing 4 s in, usable by group i2c at 5 s"
if grep -qE '^ *89 i2c$' /proc/devices; then
  # A node for bus 1 would reach this machine's own bus.
  echo "  skipped: this machine has i2c-dev loaded"
else
  late_node='[Unit]
DefaultDependencies=no

[Service]
Type=oneshot
ExecStart=/bin/sh -c "sleep 4; mknod -m 0600 /dev/i2c-1 c 89 1; sleep 1; chgrp i2c /dev/i2c-1; chmod 0660 /dev/i2c-1"'
  if boot "$late_node"; then
    report_times
    step "the unit fails, with veltrane_init's exit status" unit_failed_by_its_program
    step "the wait ended when the node became usable" did_not_say "not usable"
    step "the unit waited for the group" waited_at_least 4
    step "veltrane_init opened the node and found no bus behind it" said "Cannot open /dev/i2c-1: No such device or address"
    step "the boot reaches multi-user.target after it" boot_went_on
  else
    failed=$((failed + 1))
  fi
fi
[ "$failed" = 0 ]
