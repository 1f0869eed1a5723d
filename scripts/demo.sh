#!/usr/bin/env bash
# The main job: builds the box's programs and runs them one after another
# against one simulated box, echoing each command as it can be pasted.
set -euo pipefail
cd "$(dirname "$0")/.."

# Run as root in someone else's checkout: hand the build files back at the end.
owner=$(stat -c %u:%g .)
if [ "$(id -u)" = 0 ] && [ "$owner" != 0:0 ]; then
  trap 'chown -R -h "$owner" build 2>/dev/null || true' EXIT
fi

echo "This demo runs the Veltrane box's programs as at boot and by hand, on one simulated box:"
echo "veltrane_sim gives each a PWM controller and a voltage converter on /dev/i2c-1, and reports the box after it."

scripts/install-deps.sh
echo
echo "Building the programs in build/default ..."
export CMAKE_BUILD_PARALLEL_LEVEL=${CMAKE_BUILD_PARALLEL_LEVEL:-$(nproc)}
log=$(mktemp)
# All nine programs, not only the four shown here: the README's examples that
# follow the demo (the battery guard, the broker, the watcher, the page) run
# them from build/default/bin.
if ! { cmake --preset default &&
  cmake --build --preset default --target veltrane_init veltrane_port veltrane_voltage veltrane_status \
    veltrane_guard veltrane_mqtt veltrane_watch veltrane_web veltrane_sim; } >"$log" 2>&1; then
  cat "$log"
  rm -f "$log"
  exit 1
fi
rm -f "$log"
mkdir -p build/demo

say() { printf '\n# %s\n' "$1"; }
step() {  # step COMMAND: echoes COMMAND as typed, then runs it exactly so
  printf '$ %s\n' "$1"
  eval "$1"
}

say "Where the commands below run, and where they find the programs:"
step "cd $(printf '%q' "$PWD")"
# shellcheck disable=SC2016 # shown as the reader types it
step 'export PATH="$PWD/build/default/bin:$PATH"'

say "A configuration with ports 1 and 3 on and pwm1 at half duty, and a fresh box whose state the runs share:"
step 'echo 1:0:1:0:2048:0 > build/demo/veltrane.conf'
step 'rm -f build/demo/box.state'

say "At boot, veltrane_init restarts the controller, sets 1000 Hz and switches the outputs as configured:"
step 'veltrane_sim --state build/demo/box.state --config build/demo/veltrane.conf -- veltrane_init'

say "By hand, veltrane_port switches one output:"
step 'veltrane_sim --state build/demo/box.state -- veltrane_port 2 on'
step 'veltrane_sim --state build/demo/box.state -- veltrane_port pwm2 25'

say "veltrane_voltage measures the input supply, here 11.5 V:"
step 'veltrane_sim --state build/demo/box.state --voltage 11.5 -- veltrane_voltage'

say "veltrane_status reads the whole box back, for people (or --json, --prometheus, --as-config):"
step 'veltrane_sim --state build/demo/box.state --voltage 11.5 -- veltrane_status'

cat <<EOF

The programs are in $PWD/build/default/bin.
Three things to try next (after the cd and export above):
  1. Watch every transfer on the bus:
       veltrane_sim --trace --state build/demo/box.state -- veltrane_port 1 off
  2. Rehearse a kernel driver owning the controller, as in the README's troubleshooting:
       veltrane_sim --busy 0x40 -- veltrane_port 1 on
  3. See the other faults to rehearse (a transfer failing, a converter that never finishes, no bus):
       veltrane_sim --help
EOF
