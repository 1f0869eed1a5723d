#!/usr/bin/env bash
# Builds the amd64 and arm64 Debian packages, veltrane and veltrane-sim,
# and checks them: lintian, the control fields, the files they unpack, the
# installed programs against the simulated box, the boot unit, the udev rule, the man pages, and the amd64
# package's life cycle with its maintainer scripts in a throwaway Debian 12
# root. Needs root (private mount namespaces, chroot) and the default and
# aarch64 builds. The packages are written to build/packages.
set -euo pipefail
cd "$(dirname "$0")/.."
export CMAKE_BUILD_PARALLEL_LEVEL=${CMAKE_BUILD_PARALLEL_LEVEL:-$(nproc)}

sim=build/default/bin/veltrane_sim
packages=build/packages
. scripts/checks.sh

cmake --preset package-amd64 -DVELTRANE_WERROR=ON >/dev/null
cmake --build --preset package-amd64
rm -f "$packages"/*.deb
cpack --preset deb-amd64 >/dev/null
cpack --preset deb-arm64 >/dev/null
# The version the build was configured with names the packages.
version=$(sed -n 's/^CMAKE_PROJECT_VERSION:STATIC=//p' build/package-amd64/CMakeCache.txt)
amd64=$packages/veltrane_${version}_amd64.deb
arm64=$packages/veltrane_${version}_arm64.deb
sim_amd64=$packages/veltrane-sim_${version}_amd64.deb
sim_arm64=$packages/veltrane-sim_${version}_arm64.deb

work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT

lintian_clean() {
  local tags
  tags=$(lintian --fail-on error,warning "$1" 2>/dev/null) || { echo "$tags"; return 1; }
  [ -z "$tags" ] || echo "$tags"
}
for deb in "$amd64" "$arm64" "$sim_amd64" "$sim_arm64"; do
  check "lintian $(basename "$deb")" lintian_clean "$deb"
done

depends_on_what_it_links() {
  dpkg-deb -f "$arm64" Depends |
    grep -Eq '^libc6 \(>= [0-9.]+\), libmosquitto1 \(>= [0-9.]+\), libsystemd0 \(>= [0-9]+\), libmicrohttpd12 \(>= 0\.9\.50\), libgnutls30 \(>= 3\.7\.2\), libcrypt1 \(>= 1:4\.1\.0\), libcurl4 \(>= 7\.66\.0\), adduser, init-system-helpers'
}
check "arm64 depends on the libraries it links" depends_on_what_it_links

description_as_written() {  # description_as_written DEB SUMMARY
  # The summary, then the text's lines each indented by one space, nothing else.
  local description
  description=$(dpkg-deb -f "$1" Description)
  if ! { [ "$(echo "$description" | head -n 1)" = "$2" ] &&
    [ "$(echo "$description" | wc -l)" -gt 1 ] &&
    ! echo "$description" | tail -n +2 | grep -qv '^ [^ ;]'; }; then
    echo "$description"
    return 1
  fi
}
for deb in "$amd64" "$arm64"; do
  check "$(basename "$deb") description" description_as_written "$deb" "tools for the Veltrane power-distribution box"
done
for deb in "$sim_amd64" "$sim_arm64"; do
  check "$(basename "$deb") description" description_as_written "$deb" "simulated Veltrane power-distribution box"
done

# Completion after "veltrane_sim --" needs bash-completion's helpers.
recommends_bash_completion() {
  [ "$(dpkg-deb -f "$1" Recommends)" = bash-completion ]
}
for deb in "$amd64" "$arm64" "$sim_amd64" "$sim_arm64"; do
  check "$(basename "$deb") recommends bash-completion" recommends_bash_completion "$deb"
done

# Each library veltrane_sim loads comes from a package it depends on, and so
# does umockdev's preload library, which it gives the command.
sim_depends_on_what_it_loads() {  # sim_depends_on_what_it_loads DEB OBJDUMP LIBRARY-FOLDER
  local deb=$1 objdump=$2 folder=$3 root depends library owner status=0
  root=$work/deps-$(basename "$deb")
  mkdir -p "$root"
  dpkg -x "$deb" "$root"
  depends=$(dpkg-deb -f "$deb" Depends | tr ',' '\n' | sed 's/^ *//; s/ .*//')
  echo "$depends" | grep -qx umockdev || { echo "no umockdev in: $depends"; status=1; }
  for library in $("$objdump" -p "$root/usr/bin/veltrane_sim" | awk '$1 == "NEEDED" { print $2 }'); do
    case $library in ld-linux-*) continue ;; esac
    owner=$(dpkg -S "/lib/$folder/$library" "/usr/lib/$folder/$library" 2>/dev/null | head -n 1 | cut -d: -f1)
    echo "$depends" | grep -qx "${owner:-?}" || { echo "$library (${owner:-no package}) not in: $depends"; status=1; }
  done
  return $status
}
check "amd64 veltrane-sim depends on what it loads" sim_depends_on_what_it_loads "$sim_amd64" objdump x86_64-linux-gnu
check "arm64 veltrane-sim depends on what it loads" sim_depends_on_what_it_loads "$sim_arm64" \
  aarch64-linux-gnu-objdump aarch64-linux-gnu

expected_files="./etc/veltrane-boot.conf
./etc/veltrane-guard.conf
./etc/veltrane-mqtt.conf
./etc/veltrane-names.conf
./etc/veltrane-watch.conf
./etc/veltrane-web.conf
./etc/veltrane.conf
./lib/modules-load.d/veltrane.conf
./lib/systemd/system/veltrane-guard.service
./lib/systemd/system/veltrane-guard.timer
./lib/systemd/system/veltrane-init-delays.service
./lib/systemd/system/veltrane-init.service
./lib/systemd/system/veltrane-metrics.service
./lib/systemd/system/veltrane-metrics.timer
./lib/systemd/system/veltrane-mqtt.service
./lib/systemd/system/veltrane-watch.service
./lib/systemd/system/veltrane-web.service
./lib/udev/rules.d/60-veltrane-i2c.rules
./usr/bin/veltrane_guard
./usr/bin/veltrane_init
./usr/bin/veltrane_mqtt
./usr/bin/veltrane_port
./usr/bin/veltrane_status
./usr/bin/veltrane_voltage
./usr/bin/veltrane_watch
./usr/bin/veltrane_web
./usr/lib/tmpfiles.d/veltrane.conf
./usr/libexec/veltrane/veltrane-metrics-write
./usr/libexec/veltrane/veltrane-wait-for-bus
./usr/share/bash-completion/completions/veltrane_guard
./usr/share/bash-completion/completions/veltrane_init
./usr/share/bash-completion/completions/veltrane_mqtt
./usr/share/bash-completion/completions/veltrane_port
./usr/share/bash-completion/completions/veltrane_status
./usr/share/bash-completion/completions/veltrane_voltage
./usr/share/bash-completion/completions/veltrane_watch
./usr/share/bash-completion/completions/veltrane_web
./usr/share/doc/veltrane/README.md.gz
./usr/share/doc/veltrane/changelog.gz
./usr/share/doc/veltrane/copyright
./usr/share/man/man1/veltrane_guard.1.gz
./usr/share/man/man1/veltrane_init.1.gz
./usr/share/man/man1/veltrane_mqtt.1.gz
./usr/share/man/man1/veltrane_port.1.gz
./usr/share/man/man1/veltrane_status.1.gz
./usr/share/man/man1/veltrane_voltage.1.gz
./usr/share/man/man1/veltrane_watch.1.gz
./usr/share/man/man1/veltrane_web.1.gz
./usr/share/veltrane/prometheus/veltrane.rules.yml"
files_where_they_belong() {
  local deb=$1 root=$2
  mkdir -p "$root"
  dpkg -x "$deb" "$root"
  diff <(echo "$expected_files") <(cd "$root" && find . -type f | sort) &&
    dpkg-deb -I "$deb" conffiles | grep -qx /etc/veltrane.conf &&
    dpkg-deb -I "$deb" conffiles | grep -qx /etc/veltrane-boot.conf &&
    dpkg-deb -I "$deb" conffiles | grep -qx /etc/veltrane-guard.conf &&
    dpkg-deb -I "$deb" conffiles | grep -qx /etc/veltrane-mqtt.conf &&
    dpkg-deb -I "$deb" conffiles | grep -qx /etc/veltrane-names.conf &&
    dpkg-deb -I "$deb" conffiles | grep -qx /etc/veltrane-watch.conf &&
    dpkg-deb -I "$deb" conffiles | grep -qx /etc/veltrane-web.conf &&
    grep -qx 'i2c-dev' "$root/lib/modules-load.d/veltrane.conf"
}
check "amd64 files" files_where_they_belong "$amd64" "$work/amd64"
check "arm64 files" files_where_they_belong "$arm64" "$work/arm64"

expected_sim_files="./usr/bin/veltrane_sim
./usr/share/bash-completion/completions/veltrane_sim
./usr/share/doc/veltrane-sim/changelog.gz
./usr/share/doc/veltrane-sim/copyright
./usr/share/man/man1/veltrane_sim.1.gz"
sim_files_where_they_belong() {
  local deb=$1 root=$2
  mkdir -p "$root"
  dpkg -x "$deb" "$root"
  diff <(echo "$expected_sim_files") <(cd "$root" && find . -type f | sort)
}
check "amd64 veltrane-sim files" sim_files_where_they_belong "$sim_amd64" "$work/sim-amd64"
check "arm64 veltrane-sim files" sim_files_where_they_belong "$sim_arm64" "$work/sim-arm64"

installed_port_runs() {
  local root=$1 out
  out=$("$sim" -- "$root/usr/bin/veltrane_port" 1 on 2>"$work/report") &&
    [ "$out" = "Setting PCA9685 power port 1 state to on" ] &&
    grep -q '^  port 1: *on, off while the controller sleeps$' "$work/report"
}
check "installed amd64 veltrane_port against the simulated box" installed_port_runs "$work/amd64"
# The packaged simulator runs the packaged programs, as on an owner's laptop.
installed_sim_runs() {  # installed_sim_runs ARCH
  local out
  out=$("$work/sim-$1/usr/bin/veltrane_sim" -- "$work/$1/usr/bin/veltrane_port" pwm1 50 2>"$work/report") &&
    [ "$out" = "Setting PCA9685 port pwm1(5) PWM to 50% (2048)" ] &&
    grep -q '^  pwm1: *50.0 % (OFF count 2048), off while the controller sleeps$' "$work/report" && return 0
  echo "$out"
  cat "$work/report"
  return 1
}
check "installed amd64 veltrane_sim with the installed veltrane_port" installed_sim_runs amd64
# The AArch64 program under qemu-user, with umockdev's AArch64 preload
# library; qemu loads the multiarch libc6:arm64, with no loader prefix.
export LD_LIBRARY_PATH="$PWD/build/aarch64-preload/usr/lib/aarch64-linux-gnu${LD_LIBRARY_PATH:+:$LD_LIBRARY_PATH}"
check "installed arm64 veltrane_port against the simulated box" installed_port_runs "$work/arm64"
check "installed arm64 veltrane_sim with the installed veltrane_port" installed_sim_runs arm64

installed_init_runs() {
  local out
  out=$("$sim" --config "$work/amd64/etc/veltrane.conf" -- "$work/amd64/usr/bin/veltrane_init" 2>/dev/null) &&
    [ "$(echo "$out" | tail -n 1)" = "seting pwm2 to 0" ]
}
check "installed veltrane_init with the packaged configuration" installed_init_runs

packaged_names_name_nothing() {
  local out
  out=$("$sim" --config "$work/amd64/etc/veltrane.conf" --names "$work/amd64/etc/veltrane-names.conf" -- \
    "$work/amd64/usr/bin/veltrane_init" --check 2>/dev/null)
  if [ "$(echo "$out" | tail -n 1)" != "/etc/veltrane-names.conf: no names" ]; then
    echo "$out"
    return 1
  fi
}
check "the packaged names file is sound and names nothing" packaged_names_name_nothing

# The shipped boot file is sound and keeps the start-up as it was: veltrane_init
# prints, writes and ends as without it.
packaged_boot_file_changes_nothing() {
  local config=$work/amd64/etc/veltrane.conf with without
  with=$("$sim" --config "$config" --boot "$work/amd64/etc/veltrane-boot.conf" -- \
    "$work/amd64/usr/bin/veltrane_init" 2>&1) || { echo "$with"; return 1; }
  without=$("$sim" --config "$config" -- "$work/amd64/usr/bin/veltrane_init" 2>&1)
  diff <(echo "$without") <(echo "$with")
}
check "the packaged boot file keeps the start-up as it was" packaged_boot_file_changes_nothing

# The shipped guard file is sound, sheds nothing, and its thresholds are the
# README's lead-acid example, as the guard reads both.
guard_settings() {  # guard_settings FILE: veltrane_guard --check of FILE, its shed line left out
  "$work/amd64/usr/bin/veltrane_guard" --config "$1" --check | tail -n +2
}
packaged_guard_is_lead_acid() {
  local shipped=$work/amd64/etc/veltrane-guard.conf example=$work/lead-acid.conf out fence
  out=$("$work/amd64/usr/bin/veltrane_guard" --config "$shipped" --check) || { echo "$out"; return 1; }
  [ "$(echo "$out" | head -n 1)" = "shed: nothing (the guard only measures)" ] || { echo "$out"; return 1; }
  fence=$(printf '\140\140\140')
  sed -n '/^- \*\*12 V lead-acid\*\*/,/^- /p' README.md | sed -n "/^  $fence\$/,/^  $fence\$/p" | grep -v "$fence" >"$example"
  grep -q cutoff_volts "$example" || { echo "no lead-acid example in README.md"; return 1; }
  diff <(guard_settings "$example") <(guard_settings "$shipped")
}
check "the packaged guard file sheds nothing, at the README's lead-acid thresholds" packaged_guard_is_lead_acid

unit_verifies() {
  # The unit in the installed root, beside the machine's own units.
  cp -an /lib/systemd/system/. "$work/amd64/lib/systemd/system/"
  local out
  out=$(systemd-analyze verify --man=no --root="$work/amd64" veltrane-init.service veltrane-init-delays.service \
    veltrane-metrics.service veltrane-metrics.timer veltrane-mqtt.service veltrane-guard.service veltrane-guard.timer \
    veltrane-watch.service veltrane-web.service 2>&1) || { echo "$out"; return 1; }
  [ -z "$out" ] || { echo "$out"; return 1; }
}
check "systemd-analyze verify" unit_verifies

mqtt_unit_confined() {
  # At most 3.0 of systemd's exposure scale: it needs the network and the bus.
  systemd-analyze security --offline=yes --root="$work/amd64" --threshold=30 veltrane-mqtt.service >"$work/security" 2>&1 ||
    { tail -n 3 "$work/security"; return 1; }
  tail -n 1 "$work/security"
}
check "veltrane-mqtt.service sandbox (systemd-analyze security)" mqtt_unit_confined

watch_unit_confined() {
  # At most 3.0 as well: the network, the bus and CAP_NET_RAW for a ping.
  systemd-analyze security --offline=yes --root="$work/amd64" --threshold=30 veltrane-watch.service >"$work/security" 2>&1 ||
    { tail -n 3 "$work/security"; return 1; }
  tail -n 1 "$work/security"
}
check "veltrane-watch.service sandbox (systemd-analyze security)" watch_unit_confined

web_unit_confined() {
  # At most 3.0 as well: the network for listening and the bus.
  systemd-analyze security --offline=yes --root="$work/amd64" --threshold=30 veltrane-web.service >"$work/security" 2>&1 ||
    { tail -n 3 "$work/security"; return 1; }
  tail -n 1 "$work/security"
}
check "veltrane-web.service sandbox (systemd-analyze security)" web_unit_confined

# The shipped watcher file is sound and watches nothing, as its --check reads it.
packaged_watch_watches_nothing() {
  local shipped=$work/amd64/etc/veltrane-watch.conf out
  out=$("$work/amd64/usr/bin/veltrane_watch" --config "$shipped" --check) || { echo "$out"; return 1; }
  [ "$out" = "Nothing is watched in $shipped" ] || { echo "$out"; return 1; }
}
check "the packaged watcher file is sound and watches nothing" packaged_watch_watches_nothing


udev_rule_applies() {
  # udevadm test on the simulated box's node, with the rule in a private
  # /etc/udev/rules.d and udev's own state kept off the machine.
  mkdir -p "$work/rules"
  cp packaging/60-veltrane-i2c.rules "$work/rules/"
  cp /etc/group "$work/group"
  grep -q '^i2c:' "$work/group" || echo 'i2c:x:999:' >>"$work/group"
  # Another bus, as umockdev describes a device, for the rule to leave alone.
  printf '%s\n' 'P: /devices/i2c-0' 'N: i2c-0' 'E: SUBSYSTEM=i2c-dev' 'E: DEVNAME=/dev/i2c-0' \
    'E: MAJOR=89' 'E: MINOR=0' >"$work/i2c-0.umockdev"
  local out other
  udev_test() {  # udev_test DEVICE RUNNER...: udevadm test of DEVICE, run under RUNNER
    local device=$1
    shift
    # shellcheck disable=SC2016 # the inner shell expands its own arguments
    unshare -m --propagation private sh -c '
      work=$1 device=$2
      shift 2
      mount --bind "$work/rules" /etc/udev/rules.d &&
      mount --bind "$work/group" /etc/group &&
      mkdir -p /run/udev /dev/char && mount -t tmpfs tmpfs /run/udev && mount -t tmpfs tmpfs /dev/char &&
      exec "$@" udevadm test --action=add "$device"' sh "$work" "$device" "$@" 2>&1
  }
  out=$(udev_test /sys/class/i2c-dev/i2c-1 "$sim" --)
  other=$(udev_test /sys/class/i2c-dev/i2c-0 umockdev-run -d "$work/i2c-0.umockdev" --)
  if ! { echo "$out" | grep -q '60-veltrane-i2c.rules:4 GROUP' &&
    echo "$out" | grep -q '60-veltrane-i2c.rules:4 MODE 0660' &&
    echo "$out" | grep -qx 'TAGS=:systemd:'; }; then
    echo "$out" | grep -i -E 'rules|error|TAGS'
    return 1
  fi
  if ! echo "$other" | grep -qx 'DEVNAME=/dev/i2c-0' || echo "$other" | grep -qE '60-veltrane-i2c\.rules:[0-9]+ '; then
    echo "bus 0:"
    echo "$other" | grep -v 'Reading rules' | grep -i -E 'rules|error|DEVNAME'
    return 1
  fi
}
check "udev rule" udev_rule_applies

man_pages_render() {
  local page out status=0
  for page in port/veltrane_port.1 init/veltrane_init.1 voltage/veltrane_voltage.1 status/veltrane_status.1 \
      mqtt/veltrane_mqtt.1 guard/veltrane_guard.1 watch/veltrane_watch.1 web/veltrane_web.1 sim/veltrane_sim.1; do
    out=$(groff -t -man -ww -z "$page" 2>&1)
    [ -z "$out" ] || { echo "$page: $out"; status=1; }
  done
  return $status
}
check "man pages render without warnings" man_pages_render

check "amd64 install, upgrade, remove and purge in a throwaway root" scripts/check-package-lifecycle.sh "$amd64"
check "amd64 boot unit in a booted container, without and with the node" scripts/check-package-boot.sh "$amd64"

summary "package checks"
