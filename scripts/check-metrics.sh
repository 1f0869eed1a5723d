#!/usr/bin/env bash
# Checks veltrane_status's Prometheus output with the real clients: the file
# it writes against the simulated box, read by Debian's node exporter
# through its textfile collector on a loopback port, and promtool's lint;
# the shipped alert rules through promtool's rule check and their unit tests.
# Needs the default build.
set -euo pipefail
cd "$(dirname "$0")/.."

bin=build/default/bin
. scripts/checks.sh

work=$(mktemp -d)
exporter=
stop() {
  if [ -n "$exporter" ]; then
    kill "$exporter" 2>/dev/null || true
    wait "$exporter" 2>/dev/null || true
  fi
  rm -rf "$work"
}
trap stop EXIT

textfiles=$work/textfile
mkdir "$textfiles"
prom=$textfiles/veltrane.prom
# One simulated box across the runs, set up as the owner would.
# Its report of the box, on standard error, goes to a log.
sim() { "$bin/veltrane_sim" --state "$work/box.state" "$@"; }
echo '1:0:1:0:2048:0' >"$work/veltrane.conf"
sim --config "$work/veltrane.conf" -- "$bin/veltrane_init" >/dev/null 2>>"$work/sim.log"
sim -- "$bin/veltrane_port" pwm2 25 >/dev/null 2>>"$work/sim.log"

status_writes_the_file() {
  local out
  out=$(sim -- "$bin/veltrane_status" --prometheus --output "$prom" 2>>"$work/sim.log") || return 1
  [ -z "$out" ] && [ -s "$prom" ] && [ "$(stat -c %a "$prom")" = 644 ]
}
check "veltrane_status --prometheus --output writes the file" status_writes_the_file

promtool_finds_no_problem() {
  promtool check metrics <"$prom"
}
check "promtool check metrics" promtool_finds_no_problem

# A free port on the loopback interface, for this run only.
port=$(python3 -c 'import socket; s = socket.socket(); s.bind(("127.0.0.1", 0)); print(s.getsockname()[1])')
prometheus-node-exporter --web.listen-address="127.0.0.1:$port" --collector.disable-defaults \
  --collector.textfile --collector.textfile.directory="$textfiles" 2>"$work/exporter.log" &
exporter=$!
# Until it answers.
curl --silent --retry 20 --retry-connrefused --retry-delay 1 --output /dev/null "http://127.0.0.1:$port/metrics" || true

scrape() {
  curl --silent --show-error --fail "http://127.0.0.1:$port/metrics" >"$work/metrics" ||
    { cat "$work/exporter.log"; return 1; }
}

# has LINE...: every line appears exactly so in the scrape
has() {
  local line status=0
  for line in "$@"; do
    grep -qxF -- "$line" "$work/metrics" || { echo "missing: $line"; status=1; }
  done
  return $status
}
# lacks NAME...: no sample of these metrics
lacks() {
  local name status=0
  for name in "$@"; do
    ! grep -v '^#' "$work/metrics" | grep -q "^${name}[{ ]" || { echo "present: $name"; status=1; }
  done
  return $status
}

outputs=(
  'veltrane_output_on{output="port1"} 1'
  'veltrane_output_on{output="port2"} 0'
  'veltrane_output_on{output="port3"} 1'
  'veltrane_output_on{output="port4"} 0'
  'veltrane_output_on{output="pwm1"} 0'
  'veltrane_output_on{output="pwm2"} 0'
  'veltrane_output_duty_ratio{output="port1"} 1'
  'veltrane_output_duty_ratio{output="port2"} 0'
  'veltrane_output_duty_ratio{output="port3"} 1'
  'veltrane_output_duty_ratio{output="port4"} 0'
  'veltrane_output_duty_ratio{output="pwm1"} 0.5'
  'veltrane_output_duty_ratio{output="pwm2"} 0.25'
  'veltrane_pwm_frequency_hertz 1017.3'
  'veltrane_controller_sleeping 0'
  'veltrane_chip_up{chip="pca9685"} 1'
)

exporter_shows_the_box() {
  scrape &&
    has "${outputs[@]}" 'veltrane_chip_up{chip="mcp3421"} 1' 'veltrane_input_voltage_volts 12' \
      '# TYPE veltrane_output_duty_ratio gauge' 'node_textfile_scrape_error 0'
}
check "the node exporter shows the box's values" exporter_shows_the_box

# Without the converter: its chip is down, its sample gone, the rest as before.
status_without_converter() {
  local out
  out=$(sim --absent mcp3421 -- "$bin/veltrane_status" --prometheus --output "$prom" 2>"$work/status.err")
  [ $? = 255 ] && [ -z "$out" ] && grep -qx 'No answer from 0x68 (is the converter connected?)' "$work/status.err"
}
check "veltrane_status without the converter ends with 255" status_without_converter
check "promtool check metrics without the converter" promtool_finds_no_problem

exporter_shows_the_converter_down() {
  scrape &&
    has "${outputs[@]}" 'veltrane_chip_up{chip="mcp3421"} 0' 'node_textfile_scrape_error 0' &&
    lacks 'veltrane_input_voltage_volts'
}
check "the node exporter shows the converter down and no stale voltage" exporter_shows_the_converter_down

only_the_file_is_left() {
  [ "$(ls -A "$textfiles")" = veltrane.prom ] || { ls -A "$textfiles"; return 1; }
}
check "no temporary file is left beside it" only_the_file_is_left

# The metrics unit's command: a chip that does not answer leaves a fresh
# file and a unit that succeeded; only a file that was not written fails it.
# unit_result FILE [SIM OPTION...]: "succeeded" with a file fresh from this
# run, or "failed".
unit_result() {
  local file=$1 before
  shift
  before=$(stat -c %i "$file" 2>/dev/null)
  if sim "$@" -- packaging/veltrane-metrics-write "$bin/veltrane_status" "$file" >/dev/null 2>>"$work/sim.log"; then
    if [ -s "$file" ] && [ "$(stat -c %i "$file")" != "$before" ]; then echo succeeded; else echo "succeeded, not fresh"; fi
  else
    echo failed
  fi
}
unit_results_as_documented() {
  local unwritable=$work/missing/veltrane.prom status=0 expected actual
  expect() {  # expect RESULT FILE [SIM OPTION...]
    expected=$1
    shift
    actual=$(unit_result "$@")
    [ "$actual" = "$expected" ] || { echo "$*: $actual, not $expected"; status=1; }
  }
  expect succeeded "$prom" --absent pca9685
  expect succeeded "$prom" --absent mcp3421
  expect succeeded "$prom"
  expect failed "$unwritable"
  expect failed "$unwritable" --absent pca9685
  grep -qx 'veltrane_chip_up{chip="pca9685"} 1' "$prom" || { echo "the last file is not the whole box's"; status=1; }
  return $status
}
check "the metrics unit fails only when the file is not written" unit_results_as_documented

# The shipped alert rules: valid, and each alert firing, not firing and
# waiting for its duration as its unit tests expect.
check "promtool check rules on the shipped rules" promtool check rules monitoring/veltrane.rules.yml
check "promtool test rules on the shipped rules" promtool test rules monitoring/veltrane.rules.test.yml

summary "metrics checks"
