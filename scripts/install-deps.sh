#!/usr/bin/env bash
# Installs what building and running against the simulated box need on
# Debian 12. With --all it also readies the AArch64 side: the cross
# compiler, qemu-user with its binfmt registration, and umockdev's AArch64
# preload library in build/aarch64-preload.
set -euo pipefail
cd "$(dirname "$0")/.."

sudo=
[ "$(id -u)" = 0 ] || sudo=sudo

packages=(
  build-essential cmake pkg-config libgtest-dev libgmock-dev
  umockdev libumockdev-dev i2c-tools util-linux nlohmann-json3-dev
)
# --all also brings what the whole test suite needs beyond that: the
# AArch64 toolchain and emulation, the tools that check the packages and
# the Prometheus metrics, and clang with its libFuzzer runtime for the fuzz
# targets.
all=false
if [ "${1:-}" = --all ]; then
  all=true
  packages+=(g++-aarch64-linux-gnu qemu-user qemu-user-binfmt
             dpkg-dev lintian systemd udev groff-base python3-smbus2
             curl prometheus-node-exporter prometheus
             clang libclang-rt-dev)
  $sudo dpkg --add-architecture arm64
fi
$sudo apt-get update -qq
$sudo env DEBIAN_FRONTEND=noninteractive apt-get install -y -qq --no-install-recommends "${packages[@]}" >/dev/null
$all || exit 0

# The AArch64 preload library cannot be installed beside the native one;
# unpack it into the build tree instead.
preload=build/aarch64-preload
if [ ! -e "$preload/usr/lib/aarch64-linux-gnu/libumockdev-preload.so.0" ]; then
  mkdir -p "$preload"
  download=$(mktemp -d)
  chmod 777 "$download"
  (cd "$download" && apt-get download -qq umockdev:arm64)
  dpkg-deb -x "$download"/umockdev_*_arm64.deb "$preload"
  rm -rf "$download"
fi

# Let AArch64 programs start other programs directly, as on the box.
binfmt=/proc/sys/fs/binfmt_misc
if ! mountpoint -q "$binfmt"; then
  $sudo mount -t binfmt_misc binfmt_misc "$binfmt"
fi
if [ ! -e "$binfmt/qemu-aarch64" ]; then
  $sudo sh -c "cat /usr/lib/binfmt.d/qemu-aarch64.conf > $binfmt/register"
fi
