#!/usr/bin/env bash
# The whole test suite: native and sanitizer builds with their tests, the
# AArch64 cross build with the end-to-end tests run on its programs under
# qemu-user against the native simulated box, and the Debian packages with
# their checks. Warnings are errors.
set -euo pipefail
cd "$(dirname "$0")/.."

scripts/install-deps.sh --all

jobs=$(nproc)
for preset in default sanitize aarch64; do
  cmake --preset "$preset" -DVELTRANE_WERROR=ON >/dev/null
  cmake --build --preset "$preset" -j "$jobs"
done

status=0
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
