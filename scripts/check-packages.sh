#!/usr/bin/env bash
# Builds the amd64 and arm64 Debian packages and checks them: lintian, the
# control fields, the files they unpack, the installed programs against the
# simulated box, the boot unit, the udev rule, the man pages, and the amd64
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

work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT

lintian_clean() {
  local tags
  tags=$(lintian --fail-on error,warning "$1" 2>/dev/null) || { echo "$tags"; return 1; }
  [ -z "$tags" ] || echo "$tags"
}
check "lintian amd64" lintian_clean "$amd64"
check "lintian arm64" lintian_clean "$arm64"

depends_on_libc_only() {
  dpkg-deb -f "$arm64" Depends | grep -Eq '^libc6 \(>= [0-9.]+\), adduser, init-system-helpers'
}
check "arm64 depends on the C library it links" depends_on_libc_only

description_as_written() {
  # The summary, then the text's lines each indented by one space, nothing else.
  local description
  description=$(dpkg-deb -f "$1" Description)
  if ! { [ "$(echo "$description" | head -n 1)" = "tools for the Veltrane power-distribution box" ] &&
    [ "$(echo "$description" | wc -l)" -gt 1 ] &&
    ! echo "$description" | tail -n +2 | grep -qv '^ [^ ;]'; }; then
    echo "$description"
    return 1
  fi
}
check "amd64 description" description_as_written "$amd64"
check "arm64 description" description_as_written "$arm64"

expected_files="./etc/veltrane.conf
./lib/modules-load.d/veltrane.conf
./lib/systemd/system/veltrane-init.service
./lib/systemd/system/veltrane-metrics.service
./lib/systemd/system/veltrane-metrics.timer
./lib/udev/rules.d/60-veltrane-i2c.rules
./usr/bin/veltrane_init
./usr/bin/veltrane_port
./usr/bin/veltrane_status
./usr/bin/veltrane_voltage
./usr/libexec/veltrane/veltrane-metrics-write
./usr/share/bash-completion/completions/veltrane_init
./usr/share/bash-completion/completions/veltrane_port
./usr/share/bash-completion/completions/veltrane_status
./usr/share/bash-completion/completions/veltrane_voltage
./usr/share/doc/veltrane/changelog.gz
./usr/share/doc/veltrane/copyright
./usr/share/man/man1/veltrane_init.1.gz
./usr/share/man/man1/veltrane_port.1.gz
./usr/share/man/man1/veltrane_status.1.gz
./usr/share/man/man1/veltrane_voltage.1.gz
./usr/share/veltrane/prometheus/veltrane.rules.yml"
files_where_they_belong() {
  local deb=$1 root=$2
  mkdir -p "$root"
  dpkg -x "$deb" "$root"
  diff <(echo "$expected_files") <(cd "$root" && find . -type f | sort) &&
    dpkg-deb -I "$deb" conffiles | grep -qx /etc/veltrane.conf &&
    grep -qx 'i2c-dev' "$root/lib/modules-load.d/veltrane.conf"
}
check "amd64 files" files_where_they_belong "$amd64" "$work/amd64"
check "arm64 files" files_where_they_belong "$arm64" "$work/arm64"

installed_port_runs() {
  local root=$1 out
  out=$("$sim" -- "$root/usr/bin/veltrane_port" 1 on 2>"$work/report") &&
    [ "$out" = "Setting PCA9685 power port 1 state to on" ] &&
    grep -q '^  port 1: *on, off while the controller sleeps$' "$work/report"
}
check "installed amd64 veltrane_port against the simulated box" installed_port_runs "$work/amd64"
# The AArch64 program under qemu-user, with umockdev's AArch64 preload library.
export QEMU_LD_PREFIX=/usr/aarch64-linux-gnu
export LD_LIBRARY_PATH="$PWD/build/aarch64-preload/usr/lib/aarch64-linux-gnu${LD_LIBRARY_PATH:+:$LD_LIBRARY_PATH}"
check "installed arm64 veltrane_port against the simulated box" installed_port_runs "$work/arm64"

installed_init_runs() {
  local out
  out=$("$sim" --config "$work/amd64/etc/veltrane.conf" -- "$work/amd64/usr/bin/veltrane_init" 2>/dev/null) &&
    [ "$(echo "$out" | tail -n 1)" = "seting pwm2 to 0" ]
}
check "installed veltrane_init with the packaged configuration" installed_init_runs

unit_verifies() {
  # The unit in the installed root, beside the machine's own units.
  cp -an /lib/systemd/system/. "$work/amd64/lib/systemd/system/"
  local out
  out=$(systemd-analyze verify --man=no --root="$work/amd64" veltrane-init.service veltrane-metrics.service \
    veltrane-metrics.timer 2>&1) || { echo "$out"; return 1; }
  [ -z "$out" ] || { echo "$out"; return 1; }
}
check "systemd-analyze verify" unit_verifies


udev_rule_applies() {
  # udevadm test on the simulated box's node, with the rule in a private
  # /etc/udev/rules.d and udev's own state kept off the machine.
  mkdir -p "$work/rules"
  cp packaging/60-veltrane-i2c.rules "$work/rules/"
  cp /etc/group "$work/group"
  grep -q '^i2c:' "$work/group" || echo 'i2c:x:999:' >>"$work/group"
  local out
  # shellcheck disable=SC2016 # the inner shell expands its own arguments
  out=$(unshare -m --propagation private sh -c '
      mount --bind "$1/rules" /etc/udev/rules.d &&
      mount --bind "$1/group" /etc/group &&
      mkdir -p /run/udev /dev/char && mount -t tmpfs tmpfs /run/udev && mount -t tmpfs tmpfs /dev/char &&
      exec "$2" -- udevadm test --action=add /sys/class/i2c-dev/i2c-1' sh "$work" "$sim" 2>&1)
  if ! { echo "$out" | grep -q '60-veltrane-i2c.rules:2 GROUP' &&
    echo "$out" | grep -q '60-veltrane-i2c.rules:2 MODE 0660' &&
    echo "$out" | grep -qx 'TAGS=:systemd:'; }; then
    echo "$out" | grep -i -E 'rules|error|TAGS'
    return 1
  fi
}
check "udev rule" udev_rule_applies

man_pages_render() {
  local page out status=0
  for page in port/veltrane_port.1 init/veltrane_init.1 voltage/veltrane_voltage.1 status/veltrane_status.1 \
      sim/veltrane_sim.1; do
    out=$(groff -man -ww -z "$page" 2>&1)
    [ -z "$out" ] || { echo "$page: $out"; status=1; }
  done
  return $status
}
check "man pages render without warnings" man_pages_render

check "amd64 install, upgrade, remove and purge in a throwaway root" scripts/check-package-lifecycle.sh "$amd64"

summary "package checks"
