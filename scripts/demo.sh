#!/usr/bin/env bash
# The main job: builds the three programs and runs them against the
# simulated box, as they run at boot and by hand on a real one.
set -euo pipefail
cd "$(dirname "$0")/.."

scripts/install-deps.sh
cmake --preset default >/dev/null
cmake --build --preset default -j "$(nproc)" --target veltrane_init veltrane_port veltrane_voltage veltrane_sim

bin=build/default/bin
state=$(mktemp)  # one simulated box across the runs below
trap 'rm -f "$state"' EXIT

run() {
  printf '\n$ veltrane_sim %s\n' "$*"
  "$bin/veltrane_sim" --state "$state" "$@"
}
run --config init/veltrane.conf -- "$bin/veltrane_init"
run -- "$bin/veltrane_port" 1 on
run -- "$bin/veltrane_port" pwm1 50
run --voltage 12 -- "$bin/veltrane_voltage"
