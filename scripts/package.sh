#!/usr/bin/env bash
# Builds the Debian packages for one architecture into build/packages:
# veltrane, the box's programs with their boot and metrics units, and
# veltrane-sim, the simulated box. Installs the compiler and the packaging
# tools first when they are missing, and for arm64 the cross compiler and
# the arm64 libraries.
#   scripts/package.sh [arm64|amd64]   (default arm64, the box's)
set -euo pipefail
cd "$(dirname "$0")/.."

case ${1:-arm64} in
  arm64) preset=aarch64 arch=arm64 ;;
  amd64) preset=package-amd64 arch=amd64 ;;
  *)
    echo "usage: package.sh [arm64|amd64]" >&2
    exit 2 ;;
esac

# Run as root in someone else's checkout: hand the build files back at the end.
owner=$(stat -c %u:%g .)
if [ "$(id -u)" = 0 ] && [ "$owner" != 0:0 ]; then
  trap 'chown -R -h "$owner" build 2>/dev/null || true' EXIT
fi

scripts/install-deps.sh --packaging "$arch"
export CMAKE_BUILD_PARALLEL_LEVEL=${CMAKE_BUILD_PARALLEL_LEVEL:-$(nproc)}
mkdir -p build/logs
log=build/logs/package-$arch.log
echo "package.sh: building the $arch packages (details in $log) ..."
if ! { cmake --preset "$preset" && cmake --build --preset "$preset" && cpack --preset "deb-$arch"; } >"$log" 2>&1; then
  tail -n 30 "$log" >&2
  echo "package.sh: the $arch packages could not be built; the whole log is $log" >&2
  exit 1
fi
for deb in build/packages/*_"$arch".deb; do
  echo "package.sh: wrote $deb"
done
