#!/usr/bin/env bash
# Installs what building and running against the simulated box need on
# Debian 12. With --packaging it adds what scripts/package.sh needs for
# the arm64 packages: the cross compiler, the arm64 libraries the cross
# build links and the Debian packaging tools; with --packaging amd64 only
# the packaging tools. With --all it readies everything the test suite
# uses, the AArch64 side too: the cross compiler and libraries, qemu-user
# with its binfmt registration, and umockdev's AArch64 preload library in
# build/aarch64-preload, the tools that check the packages (booting a
# container with one installed too) and the Prometheus metrics, the
# benchmark's peers, clang with its libFuzzer runtime for the fuzz targets,
# and shellcheck for the scripts. Only what is missing is installed: with
# everything there, this changes nothing and asks for no rights.
set -euo pipefail
cd "$(dirname "$0")/.."

as_root() {  # as_root WHY COMMAND...: as root directly, or through sudo
  local why=$1
  shift
  if [ "$(id -u)" = 0 ]; then
    "$@"
  elif command -v sudo >/dev/null; then
    sudo -n true 2>/dev/null || echo "install-deps.sh: $why needs root; sudo asks for your password for it." >&2
    sudo "$@"
  else
    echo "install-deps.sh: $why needs root, and sudo is not installed." >&2
    echo "install-deps.sh: run the same command again as root, or have an administrator run it once." >&2
    exit 1
  fi
}

packages=(
  build-essential cmake pkg-config libgtest-dev libgmock-dev
  umockdev libumockdev-dev i2c-tools util-linux nlohmann-json3-dev
  libmosquitto-dev libsystemd-dev libcurl4-openssl-dev
  libmicrohttpd-dev libgnutls28-dev libcrypt-dev
)
# What the AArch64 builds of veltrane_sim, veltrane_mqtt and veltrane_watch
# link, from Debian's arm64 side (each installs beside its native form):
# umockdev and GLib, found with pkgconf's aarch64-linux-gnu-pkg-config,
# mosquitto's, systemd's and libcurl's libraries, and veltrane_web's
# libmicrohttpd, GnuTLS and libcrypt.
cross=(g++-aarch64-linux-gnu libumockdev0:arm64 libglib2.0-dev:arm64 pkgconf:arm64
       libmosquitto-dev:arm64 libsystemd-dev:arm64 libcurl4-openssl-dev:arm64
       libmicrohttpd-dev:arm64 libgnutls28-dev:arm64 libcrypt-dev:arm64)
all=false
packaging=false  # the arm64 side, for the cross build and its packages
case ${1:-}:${2:-} in
  :) ;;
  --packaging:amd64)
    packages+=(dpkg-dev file) ;;
  --packaging: | --packaging:arm64)
    packaging=true
    packages+=("${cross[@]}" dpkg-dev file) ;;
  --all:)
    all=true
    packaging=true
    packages+=("${cross[@]}" qemu-user qemu-user-binfmt
               dpkg-dev file lintian systemd udev groff-base mmdebstrap python3-smbus2
               systemd-container  # systemd-nspawn: the boot unit at a container's boot
               curl prometheus-node-exporter prometheus clang libclang-rt-dev shellcheck
               mosquitto mosquitto-clients openssl strace  # the tests' broker and faults
               llvm  # llvm: the sanitizers' llvm-symbolizer on PATH, for the fuzz reports
               chromium chromium-driver python3-selenium) ;;  # the page's tests in a real browser
  *)
    echo "usage: install-deps.sh [--packaging [arm64|amd64] | --all]" >&2
    exit 2 ;;
esac

lists_fresh=false
update_lists() {  # update_lists WHY: apt-get update, once a run
  $lists_fresh || as_root "$1" apt-get update -qq
  lists_fresh=true
}
if $packaging && ! dpkg --print-foreign-architectures | grep -qx arm64; then
  as_root "adding the arm64 packages (for the cross build)" dpkg --add-architecture arm64
  update_lists "adding the arm64 packages (for the cross build)"
fi

missing=()
for package in "${packages[@]}"; do
  dpkg-query -W -f='${db:Status-Status}\n' "$package" 2>/dev/null | grep -qx installed || missing+=("$package")
done
if [ "${#missing[@]}" -gt 0 ]; then
  echo "install-deps.sh: missing ${missing[*]}; reading the package lists ..."
  update_lists "installing ${missing[*]}"
  # What apt is going to fetch and unpack, from its own plan, said before it
  # starts: on a fresh system that is hundreds of MB.
  mapfile -t plan < <(apt-get install -s --no-install-recommends "${missing[@]}" 2>/dev/null | awk '$1 == "Inst" { print $2 }')
  if [ "${#plan[@]}" -gt 0 ]; then
    apt-cache show --no-all-versions "${plan[@]}" 2>/dev/null | awk -v count="${#plan[@]}" '
      /^Size:/ { fetch += $2 }
      /^Installed-Size:/ { disk += $2 * 1024 }
      END { printf "install-deps.sh: apt installs %d packages (these and what they need): %.0f MB to fetch, %.0f MB on disk; its progress follows\n", count, fetch / 1e6, disk / 1e6 }'
  fi
  as_root "installing ${missing[*]}" env DEBIAN_FRONTEND=noninteractive apt-get install -y --no-install-recommends "${missing[@]}"
fi
$packaging || exit 0

# unpack PACKAGE FOLDER: an arm64 package's files under FOLDER, for one
# that cannot be installed beside its native counterpart.
unpack() {
  local download
  mkdir -p "$2"
  download=$(mktemp -d)
  chmod 777 "$download"
  fetch() { (cd "$download" && apt-get download -qq "$1:arm64"); }
  # Lists without the arm64 side need an update first.
  fetch "$1" 2>/dev/null || { update_lists "reading the arm64 package lists" && fetch "$1"; }
  dpkg-deb -x "$download/$1"_*_arm64.deb "$2"
  rm -rf "$download"
}

# libumockdev-dev has no multiarch form: installing the arm64 one would
# remove the native one. Its headers, pkg-config file and link name go into
# the build tree; the link name points at the installed arm64 library.
umockdev_dev=build/aarch64-umockdev
pc=$umockdev_dev/usr/lib/aarch64-linux-gnu/pkgconfig/umockdev-1.0.pc
if [ ! -e "$pc" ]; then
  unpack libumockdev-dev "$umockdev_dev"
  # shellcheck disable=SC2016  # ${pcfiledir} is pkg-config's: the file's own folder
  sed -i 's|^prefix=.*|prefix=${pcfiledir}/../../..|' "$pc"
  ln -sf /usr/lib/aarch64-linux-gnu/libumockdev.so.0 "$umockdev_dev/usr/lib/aarch64-linux-gnu/libumockdev.so"
fi
$all || exit 0

# Nor can the AArch64 preload library, which the end-to-end tests of the
# AArch64 programs load.
preload=build/aarch64-preload
if [ ! -e "$preload/usr/lib/aarch64-linux-gnu/libumockdev-preload.so.0" ]; then
  unpack umockdev "$preload"
fi

# Let AArch64 programs start other programs directly, as on the box.
binfmt=/proc/sys/fs/binfmt_misc
if ! mountpoint -q "$binfmt"; then
  as_root "registering qemu-user for AArch64 programs" mount -t binfmt_misc binfmt_misc "$binfmt"
fi
if [ ! -e "$binfmt/qemu-aarch64" ]; then
  as_root "registering qemu-user for AArch64 programs" sh -c "cat /usr/lib/binfmt.d/qemu-aarch64.conf > $binfmt/register"
fi
