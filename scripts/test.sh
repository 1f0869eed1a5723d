#!/usr/bin/env bash
# The whole test suite: native and sanitizer builds with their tests, the
# AArch64 cross build with the end-to-end tests run on its programs under
# qemu-user against the native simulated box, the Debian packages with
# their checks, the metrics, a short benchmark and the fuzz targets.
# Warnings are errors. Runs as root (namespaces, chroot, qemu-user's
# registration, tests as another user, the default tests once more as a
# user who is not root); an ordinary user is asked for sudo. The build
# folders stay the checkout owner's.
#
# Each stage's output goes to build/logs/STAGE.log; the terminal gets one
# line a stage and a last line "N passed, N failed", over the tests of the
# stages that count them (CTest, the check scripts) and the other stages
# themselves. The exit status is 0 only when nothing failed.
set -uo pipefail
cd "$(dirname "$0")/.." || exit 1

if [ "$(id -u)" != 0 ]; then
  if ! command -v sudo >/dev/null; then
    echo "test.sh: the test suite needs root (package checks in a throwaway root, private namespaces)," >&2
    echo "test.sh: and sudo is not installed: run scripts/test.sh as root, for example with: su -c scripts/test.sh" >&2
    exit 1
  fi
  sudo -n true 2>/dev/null ||
    echo "test.sh: the package and namespace checks need root; sudo asks for your password once for the whole run." >&2
  exec sudo -- "$PWD/scripts/test.sh" "$@"
fi
# Built as root in someone else's checkout: hand the files back at the end.
owner=$(stat -c %u:%g .)
if [ "$owner" != 0:0 ]; then
  trap 'chown -R -h "$owner" build 2>/dev/null || true' EXIT
fi

logs=build/logs
mkdir -p "$logs"
rm -f "$logs"/stage-*.log
passed=0
failed=0

# counts LOG: "PASSED FAILED" summed over the count lines in LOG, CTest's
# ("100% tests passed, 0 tests failed out of 173") and the check scripts'
# ("package checks: 12 passed, 0 failed"); nothing when it has none.
counts() {
  local line p=0 f=0 found=false
  while read -r line; do
    if [[ $line =~ tests\ passed,\ ([0-9]+)\ tests?\ failed\ out\ of\ ([0-9]+)$ ]]; then
      f=$((f + BASH_REMATCH[1]))
      p=$((p + BASH_REMATCH[2] - BASH_REMATCH[1]))
      found=true
    elif [[ $line =~ :\ ([0-9]+)\ passed,\ ([0-9]+)\ failed$ ]]; then
      p=$((p + BASH_REMATCH[1]))
      f=$((f + BASH_REMATCH[2]))
      found=true
    fi
  done < <(grep -E '(tests passed, [0-9]+ tests? failed out of [0-9]+|: [0-9]+ passed, [0-9]+ failed)$' "$1")
  if $found; then echo "$p $f"; fi
}

# stage NAME COMMAND...: runs COMMAND with its output in the stage's log,
# prints one line with the result and the time, and adds to the totals.
# Its exit status is the command's.
stage() {
  local name=$1
  shift
  local log
  log="$logs/stage-$(echo "$name" | tr -cs 'A-Za-z0-9\n' '-').log"
  local start status
  start=$(date +%s%N)
  "$@" </dev/null >"$log" 2>&1
  status=$?
  local seconds
  seconds=$(( ($(date +%s%N) - start) / 100000000 ))
  seconds="$((seconds / 10)).$((seconds % 10)) s"

  local tally stage_passed stage_failed detail=""
  tally=$(counts "$log")
  if [ -n "$tally" ]; then
    read -r stage_passed stage_failed <<<"$tally"
    # A stage that fails without a failed test (a crash, a build error)
    # still counts as one failure.
    [ "$status" = 0 ] || [ "$stage_failed" != 0 ] || stage_failed=1
    detail="$stage_passed passed, $stage_failed failed"
  elif [ "$status" = 0 ]; then
    stage_passed=1 stage_failed=0
  else
    stage_passed=0 stage_failed=1
  fi
  passed=$((passed + stage_passed))
  failed=$((failed + stage_failed))
  local result=ok
  if [ "$status" != 0 ]; then
    result=FAIL
    detail="${detail:+$detail; }see $log"
  fi
  printf '%-4s %-28s %9s%s\n' "$result" "$name" "$seconds" "${detail:+  $detail}"
  return "$status"
}

# shellcheck disable=SC2317  # run through stage
build() {  # build PRESET: configure with warnings as errors, then build
  cmake --preset "$1" -DVELTRANE_WERROR=ON && cmake --build --preset "$1"
}

# shellcheck disable=SC2317  # run through stage
shellcheck_scripts() {  # every shell script of the project
  shopt -s globstar
  shellcheck -x scripts/*.sh tests/**/*.sh
}

# shellcheck disable=SC2317  # run through stage
tests_as_user() {  # the default preset's tests as a user who is not root
  # The checkout's owner, or nobody where root owns it (CI).
  local uid gid home status
  uid=$(stat -c %u .) gid=$(stat -c %g .)
  if [ "$uid" = 0 ]; then uid=65534 gid=65534; fi
  local as=(setpriv --reuid="$uid" --regid="$gid" --clear-groups)
  if ! "${as[@]}" test -x build/default/bin/veltrane_port; then
    echo "user $uid cannot reach $PWD/build/default: check out where other users may enter" >&2
    return 1
  fi
  # CTest writes its logs into the build tree; HOME is the user's own.
  mkdir -p build/default/Testing
  chown -R "$uid:$gid" build/default/Testing
  home=$(mktemp -d)
  chown "$uid:$gid" "$home"
  "${as[@]}" env HOME="$home" ctest --preset default
  status=$?
  rm -rf "$home"
  chown -R "$(stat -c %u:%g .)" build/default/Testing
  return "$status"
}

finish() {
  echo "$passed passed, $failed failed"
  [ "$failed" = 0 ] && exit 0
  exit 1
}

export CMAKE_BUILD_PARALLEL_LEVEL=${CMAKE_BUILD_PARALLEL_LEVEL:-$(nproc)}
# Nothing else can run without the packages.
stage "install packages" scripts/install-deps.sh --all || finish
for preset in default sanitize aarch64; do
  stage "build: $preset" build "$preset"
done
stage "shellcheck" shellcheck_scripts
stage "packages" scripts/check-packages.sh
stage "metrics" scripts/check-metrics.sh
stage "tests: default" ctest --preset default
stage "tests: default, not root" tests_as_user
stage "tests: sanitize" ctest --preset sanitize
stage "tests: aarch64-e2e" ctest --preset aarch64-e2e
stage "benchmark, 3 rounds" bench/benchmark.py --rounds 3
stage "broker benchmark, short" build/default/bin/veltrane_mqtt_bench --short
stage "watcher benchmark, short" build/default/bin/veltrane_watch_bench --short
stage "fuzz" scripts/fuzz.sh
finish
