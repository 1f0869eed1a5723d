# shellcheck shell=bash
# Counting checks for the check scripts: source it, run each expectation
# as `check NAME COMMAND...`, and end with `summary NAME`, whose exit status
# says whether all of them passed.
failed=0
passed=0
check() {  # check NAME COMMAND...: runs COMMAND, counts and reports the result
  local name=$1
  shift
  if "$@"; then
    passed=$((passed + 1))
    echo "ok: $name"
  else
    failed=$((failed + 1))
    echo "FAILED: $name"
  fi
}
summary() {  # summary WHAT: the closing count line
  echo "$1: $passed passed, $failed failed"
  [ "$failed" = 0 ]
}
