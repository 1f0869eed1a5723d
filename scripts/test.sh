#!/usr/bin/env bash
# The whole test suite: native and sanitizer builds with their tests, the
# AArch64 cross build with the end-to-end tests run on its programs under
# qemu-user against the native simulated box, and the Debian packages with
# their checks. Warnings are errors. Runs as root (namespaces, chroot,
# qemu-user's registration, tests as another user); an ordinary user is
# asked for sudo. The build folders stay the checkout owner's.
set -euo pipefail
cd "$(dirname "$0")/.."

if [ "$(id -u)" != 0 ]; then
  if ! command -v sudo >/dev/null; then
    echo "test.sh: the test suite needs root: run it as root, or install sudo" >&2
    exit 1
  fi
  exec sudo -- "$PWD/scripts/test.sh" "$@"
fi
# Built as root in someone else's checkout: hand the files back at the end.
owner=$(stat -c %u:%g .)
if [ "$owner" != 0:0 ]; then
  trap 'chown -R -h "$owner" build 2>/dev/null || true' EXIT
fi

scripts/install-deps.sh --all

export CMAKE_BUILD_PARALLEL_LEVEL=${CMAKE_BUILD_PARALLEL_LEVEL:-$(nproc)}
for preset in default sanitize aarch64; do
  cmake --preset "$preset" -DVELTRANE_WERROR=ON >/dev/null
  cmake --build --preset "$preset"
done

status=0
shopt -s globstar
{ echo "== shellcheck"; shellcheck -x scripts/*.sh tests/**/*.sh; } || status=1
echo "== packages"
scripts/check-packages.sh || status=1
{ echo "== metrics"; scripts/check-metrics.sh; } || status=1
for preset in default sanitize aarch64-e2e; do
  echo "== tests: $preset"
  ctest --preset "$preset" || status=1
done
echo "== benchmark: one short run, no figure checked" && bench/benchmark.py --rounds 3 || status=1
scripts/fuzz.sh || status=1
exit $status
