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
# themselves, with ", N skipped" after it for stages that could not run
# here, each of which says why. The exit status is 0 only when nothing
# failed.
#
# CTest and the benchmarks run in a PID namespace of their own where the
# machine allows one, so that no test can signal a process outside the
# suite; the first line says whether they do. Two sentinels outside the
# suite, as root and as the not-root stage's user, record every signal
# they get, and the last stage fails if either got one.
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
skipped=0
# The sentinels' pipe (below); /dev/null until they start.
exec {sentinel_fd}>/dev/null
# A stage's command exits with this when it cannot run on this machine.
SKIP=77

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
# Its exit status is the command's. A command that exits with $SKIP is
# skipped: the line shows the last line of its output, the reason.
stage() {
  local name=$1
  shift
  local log
  log="$logs/stage-$(echo "$name" | tr -cs 'A-Za-z0-9\n' '-').log"
  local start status
  start=$(date +%s%N)
  # The sentinels' pipe stays ours: a process left running by a stage
  # would otherwise keep them from ending.
  "$@" </dev/null >"$log" 2>&1 {sentinel_fd}>&-
  status=$?
  local seconds
  seconds=$(( ($(date +%s%N) - start) / 100000000 ))
  seconds="$((seconds / 10)).$((seconds % 10)) s"

  if [ "$status" = "$SKIP" ]; then
    skipped=$((skipped + 1))
    printf '%-4s %-28s %9s  %s\n' skip "$name" "$seconds" "$(tail -n 1 "$log")"
    return "$status"
  fi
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

# The not-root stage's user: the checkout's owner, or nobody where root
# owns it (CI).
user_uid=$(stat -c %u .) user_gid=$(stat -c %g .)
if [ "$user_uid" = 0 ]; then user_uid=65534 user_gid=65534; fi
as_user=(setpriv --reuid="$user_uid" --regid="$user_gid" --clear-groups)

# user_reaches_build WHY: whether the not-root stage's user may enter the
# build; where not, one line says so, with why that cannot be mended.
# shellcheck disable=SC2317  # run through stage
user_reaches_build() {
  "${as_user[@]}" test -x "$PWD/build/default/bin/veltrane_port" && return 0
  echo "user $user_uid cannot enter $PWD/build/default, $1: check out where other users may enter"
  return 1
}

# In a mount namespace of our own as root: where a folder on the way to
# the checkout is closed to the not-root stage's user (root's checkout in
# /root, of mode 0700), the outermost such folder becomes a tmpfs that
# holds only the way to the checkout, which is mounted there again.
# shellcheck disable=SC2317  # run in the namespace, through declare -f
reach_checkout() {
  local top=$PWD folder="" part keep
  local -a parts
  IFS=/ read -ra parts <<<"${top#/}"
  for part in "${parts[@]}"; do
    folder+=/$part
    "${as_user[@]}" test -x "$folder" || break
  done
  if [ "$folder" != "$top" ]; then
    keep=$(mktemp -d) &&
      mount --rbind "$folder" "$keep" &&
      mount -t tmpfs -o mode=0755 checkout-way "$folder" &&
      mkdir -p "$top" &&
      mount --rbind "$keep${top#"$folder"}" "$top" &&
      umount -l "$keep" && rmdir "$keep" && cd "$top" || return 1
  fi
  user_reaches_build "whose own folders are closed to that user"
}

# shellcheck disable=SC2317  # run through stage
tests_as_user() {  # the default preset's tests as a user who is not root
  local home status
  # CTest writes its logs into the build tree; HOME is the user's own.
  mkdir -p build/default/Testing
  chown -R "$user_uid:$user_gid" build/default/Testing
  home=$(mktemp -d)
  chown "$user_uid:$user_gid" "$home"
  local run=("${as_user[@]}" env HOME="$home" ctest --preset default)
  case $isolation in
    root)  # as root into the namespace, which shows the user the checkout, then the user
      "${isolated[@]}" bash -c "$(declare -p as_user user_uid); $(declare -f user_reaches_build reach_checkout)
        reach_checkout || exit $SKIP; exec \"\$@\"" bash "${run[@]}" ;;
    user)
      if user_reaches_build "and root may not make a mount namespace here to show it them"; then
        "${as_user[@]}" unshare --user --map-current-user --pid --fork --mount-proc --kill-child \
          env HOME="$home" ctest --preset default
      else
        (exit "$SKIP")
      fi ;;
    *)
      if user_reaches_build "and this machine gives no mount namespace to show it them"; then
        "${run[@]}"
      else
        (exit "$SKIP")
      fi ;;
  esac
  status=$?
  rm -rf "$home"
  chown -R "$(stat -c %u:%g .)" build/default/Testing
  return "$status"
}

# shellcheck disable=SC2317  # run through stage
sentinels_got_nothing() {  # once their pipe is closed: the sentinels' logs, empty
  local log got=false
  wait "${sentinels[@]}"
  for log in "$logs"/sentinel-*.log; do
    if [ -s "$log" ]; then
      got=true
      echo "$log:"
      cat "$log"
    fi
  done
  if $got; then return 1; fi
  echo "the sentinels got no signal"
}

finish() {
  local skips=""
  [ "$skipped" = 0 ] || skips=", $skipped skipped"
  echo "$passed passed, $failed failed$skips"
  [ "$failed" = 0 ] && exit 0
  exit 1
}

export CMAKE_BUILD_PARALLEL_LEVEL=${CMAKE_BUILD_PARALLEL_LEVEL:-$(nproc)}
# CTest's runs and the benchmarks: in a PID namespace of their own, where
# even kill(-1) reaches only the suite's processes and whatever a test
# leaves running ends with the run. Root makes one directly, or else in a
# user namespace (a container without the right to); else they share the
# machine's, and the helper of the tests alone keeps their signals in.
isolated=(unshare --pid --fork --mount-proc --kill-child)
if why=$("${isolated[@]}" true 2>&1); then
  isolation=root
  echo "note CTest runs in a PID namespace of its own"
elif isolated=(unshare --user --map-root-user --pid --fork --mount-proc --kill-child) && "${isolated[@]}" true 2>/dev/null; then
  isolation=user
  echo "note CTest runs in a PID namespace of its own, in a user namespace (root may not make one here: ${why##*: })"
else
  isolation=none
  isolated=()
  echo "note CTest runs in the machine's PID namespace: it gives none of its own here (${why##*: })"
fi

# Nothing else can run without the packages.
stage "install packages" scripts/install-deps.sh --all || finish

# The sentinels, each in a session of its own: they get a signal only from
# someone who sends one to them, or to every process. Their pipe is a FIFO
# that both read; they end when this script closes it.
fifo=$(mktemp -u)
mkfifo -m 0600 "$fifo"
sentinel=$(cat scripts/sentinel.py)  # as the user, too, who may not read a checkout in /root
setsid python3 -c "$sentinel" <"$fifo" >"$logs/sentinel-root.log" 2>&1 &
sentinels=($!)
"${as_user[@]}" setsid python3 -c "$sentinel" <"$fifo" >"$logs/sentinel-user.log" 2>&1 &
sentinels+=($!)
exec {sentinel_fd}>&- {sentinel_fd}>"$fifo"
rm -f "$fifo"

for preset in default sanitize aarch64; do
  stage "build: $preset" build "$preset"
done
stage "shellcheck" shellcheck_scripts
stage "packages" scripts/check-packages.sh
stage "metrics" scripts/check-metrics.sh
stage "tests: default" "${isolated[@]}" ctest --preset default
stage "tests: default, not root" tests_as_user
stage "tests: sanitize" "${isolated[@]}" ctest --preset sanitize
stage "tests: aarch64-e2e" "${isolated[@]}" ctest --preset aarch64-e2e
stage "benchmark, 3 rounds" "${isolated[@]}" bench/benchmark.py --rounds 3
stage "broker benchmark, short" "${isolated[@]}" build/default/bin/veltrane_mqtt_bench --short
stage "fleet benchmark, short" "${isolated[@]}" build/default/bin/veltrane_fleet_bench --short
stage "watcher benchmark, short" "${isolated[@]}" build/default/bin/veltrane_watch_bench --short
stage "page benchmark, short" "${isolated[@]}" build/default/bin/veltrane_web_bench --short
stage "fuzz" scripts/fuzz.sh
exec {sentinel_fd}>&-
stage "no signal outside the suite" sentinels_got_nothing
finish
