#!/usr/bin/env bash
# Installs what building and running against the simulated box need on
# Debian 12. With --all it also readies the AArch64 side: the cross
# compiler, qemu-user with its binfmt registration, and umockdev's AArch64
# preload library in build/aarch64-preload, the tools that check the
# packages and the Prometheus metrics, the benchmark's peers, and clang
# with its libFuzzer runtime for the fuzz targets. Only what is missing is
# installed: with everything there, this changes nothing and asks for no
# rights.
set -euo pipefail
cd "$(dirname "$0")/.."

as_root() {  # as_root COMMAND...: as root directly, or through sudo
  if [ "$(id -u)" = 0 ]; then
    "$@"
  elif command -v sudo >/dev/null; then
    sudo "$@"
  else
    echo "install-deps.sh: this needs root: run it as root, or install sudo ($*)" >&2
    exit 1
  fi
}

packages=(
  build-essential cmake pkg-config libgtest-dev libgmock-dev
  umockdev libumockdev-dev i2c-tools util-linux nlohmann-json3-dev
  libmosquitto-dev libsystemd-dev mosquitto mosquitto-clients openssl
)
all=false
if [ "${1:-}" = --all ]; then
  all=true
  packages+=(g++-aarch64-linux-gnu qemu-user qemu-user-binfmt
             dpkg-dev lintian systemd udev groff-base mmdebstrap python3-smbus2
             curl prometheus-node-exporter prometheus clang libclang-rt-dev
             libmosquitto-dev:arm64 libsystemd-dev:arm64)
fi

lists_fresh=false
update_lists() {
  $lists_fresh || as_root apt-get update -qq
  lists_fresh=true
}
if $all && ! dpkg --print-foreign-architectures | grep -qx arm64; then
  as_root dpkg --add-architecture arm64
  update_lists
fi

missing=()
for package in "${packages[@]}"; do
  dpkg-query -W -f='${db:Status-Status}\n' "$package" 2>/dev/null | grep -qx installed || missing+=("$package")
done
if [ "${#missing[@]}" -gt 0 ]; then
  echo "install-deps.sh: installing ${missing[*]}"
  update_lists
  as_root env DEBIAN_FRONTEND=noninteractive apt-get install -y -qq --no-install-recommends "${missing[@]}" >/dev/null
fi
$all || exit 0

# The AArch64 preload library cannot be installed beside the native one;
# unpack it into the build tree instead.
preload=build/aarch64-preload
if [ ! -e "$preload/usr/lib/aarch64-linux-gnu/libumockdev-preload.so.0" ]; then
  mkdir -p "$preload"
  download=$(mktemp -d)
  chmod 777 "$download"
  fetch() { (cd "$download" && apt-get download -qq umockdev:arm64); }
  # Lists without the arm64 side need an update first.
  fetch 2>/dev/null || { update_lists && fetch; }
  dpkg-deb -x "$download"/umockdev_*_arm64.deb "$preload"
  rm -rf "$download"
fi

# Let AArch64 programs start other programs directly, as on the box.
binfmt=/proc/sys/fs/binfmt_misc
if ! mountpoint -q "$binfmt"; then
  as_root mount -t binfmt_misc binfmt_misc "$binfmt"
fi
if [ ! -e "$binfmt/qemu-aarch64" ]; then
  as_root sh -c "cat /usr/lib/binfmt.d/qemu-aarch64.conf > $binfmt/register"
fi
