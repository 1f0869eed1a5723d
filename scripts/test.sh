#!/usr/bin/env bash
# The whole test suite: native and sanitizer builds with their tests, then
# the AArch64 cross build with the end-to-end tests run on its programs
# under qemu-user against the native simulated box. Warnings are errors.
set -euo pipefail
cd "$(dirname "$0")/.."

scripts/install-deps.sh --aarch64

jobs=$(nproc)
for preset in default sanitize aarch64; do
  cmake --preset "$preset" -DVELTRANE_WERROR=ON >/dev/null
  cmake --build --preset "$preset" -j "$jobs"
done

status=0
for preset in default sanitize aarch64-e2e; do
  echo "== tests: $preset"
  ctest --preset "$preset" || status=1
done
exit $status
