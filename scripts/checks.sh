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
# step NAME CONDITION...: the same for one expectation of a stage within a
# check, indented beneath it; the script ends with [ "$failed" = 0 ].
step() {
  local name=$1
  shift
  if "$@"; then
    echo "  ok: $name"
  else
    failed=$((failed + 1))
    echo "  FAILED: $name"
  fi
}
summary() {  # summary WHAT: the closing count line
  echo "$1: $passed passed, $failed failed"
  [ "$failed" = 0 ]
}

# debian_root DEB KIND [PACKAGE,...]: a tarball of a Debian 12 root with
# Debian's essential packages, what DEB depends on and the packages named,
# made with mmdebstrap once and kept beside the builds; prints its path.
# KIND names the kind of root, so that each kind keeps its own tarball.
debian_root() {
  local deb=$1 kind=$2 extra=${3:-} depends cache=build/package-root tarball
  depends=$(dpkg-deb -f "$deb" Depends | sed -E 's/ *\([^)]*\)//g; s/ *, */,/g')${extra:+,$extra}
  tarball=$cache/bookworm-$kind-$(echo "$depends" | md5sum | cut -c1-8).tar
  if [ ! -e "$tarball" ]; then
    mkdir -p "$cache"
    rm -f "$cache/bookworm-$kind-"*.tar
    echo "making the throwaway root ($tarball)" >&2
    mmdebstrap --quiet --format=tar --variant=essential --include="$depends" bookworm "$tarball.part" >&2
    mv "$tarball.part" "$tarball"
  fi
  echo "$tarball"
}
