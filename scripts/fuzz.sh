#!/usr/bin/env bash
# Builds the fuzz targets with clang (libFuzzer, ASan, UBSan) and runs each
# for a bounded time, starting from its seed corpus in fuzz/corpus. A crash,
# a sanitizer report or an oracle mismatch fails the script; the input that
# did it is left in build/fuzz/artifacts.
#   VELTRANE_FUZZ_SECONDS  time for each target (default 60)
set -euo pipefail
cd "$(dirname "$0")/.."

seconds=${VELTRANE_FUZZ_SECONDS:-60}
cmake --preset fuzz -DVELTRANE_WERROR=ON >/dev/null
cmake --build --preset fuzz -j "$(nproc)"

artifacts=build/fuzz/artifacts
mkdir -p "$artifacts"
status=0
for target in port_arguments port_config; do
  echo "== fuzz: $target for $seconds s"
  # New inputs go to a scratch folder; the seeds in the repository stay as they are.
  found=$(mktemp -d)
  build/fuzz/bin/fuzz_$target -max_total_time="$seconds" -timeout=10 -print_final_stats=1 \
    -artifact_prefix="$artifacts/$target-" "$found" "fuzz/corpus/$target" || status=1
  rm -rf "$found"
done
exit $status
