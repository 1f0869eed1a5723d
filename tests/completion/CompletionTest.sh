#!/usr/bin/env bash
# The bash completion of the box's programs, asked as bash asks it: the words
# of the line in COMP_WORDS, the word under the cursor in COMP_CWORD, then the
# function that the file registered for the program. bash-completion itself
# is not loaded, so that the machine's own completions play no part. It
# runs under the simulated box, which hides the machine's names file or,
# given "names" after the file, shows tests/completion/names.conf.
set -u
export LC_ALL=C
# shellcheck source=completion/veltrane.bash
source "$1" || exit 1
# shellcheck source=scripts/checks.sh
source "$(dirname "$0")/../../scripts/checks.sh" || exit 1
names=${2:-}

# complete_words WORD...: the completions of the last word, sorted, one line.
complete_words() {
    COMP_WORDS=("$@")
    COMP_CWORD=$((${#COMP_WORDS[@]} - 1))
    COMP_LINE="$*"
    COMP_POINT=${#COMP_LINE}
    COMPREPLY=()
    local registration function
    registration=$(complete -p "$1") || return 1
    function=${registration#*-F }
    function=${function%% *}
    "$function" "$1" "${COMP_WORDS[COMP_CWORD]}" "${COMP_WORDS[COMP_CWORD - 1]}"
    printf '%s\n' "${COMPREPLY[@]}" | sort -u | paste -sd ' '
}

# completes_to "COMPLETIONS" WORD...: exactly these completions; says what
# came instead.
completes_to() {
    local expected=$1 got
    shift
    got=$(complete_words "$@")
    [[ $got == "$expected" ]] || { echo "  got '$got'"; return 1; }
}

# completes_among "WORD" WORD...: WORD is one of the completions.
completes_among() {
    local wanted=$1 got
    shift
    got=" $(complete_words "$@") "
    [[ $got == *" $wanted "* ]] || { echo "  got '$got'"; return 1; }
}

expect() { check "'${*:2}' completes to '$1'" completes_to "$@"; }
expect_among() { check "'${*:2}' completes to '$1' among others" completes_among "$@"; }

files=$(mktemp -d)
trap 'rm -rf "$files"' EXIT
touch "$files/box.conf" "$files/state.txt"
cd "$files" || exit 1

if [[ $names ]]; then
    expect '1 2 3 4 fan mount pwm1 pwm2 router' veltrane_port ''
    expect 'router' veltrane_port r
    expect 'cycle off on' veltrane_port router ''
    expect '' veltrane_port fan ''
    expect '1 2 3 4 mount router' veltrane_port -b ''
    expect 'cycle' veltrane_port --background router ''
else
    expect '1 2 3 4 pwm1 pwm2' veltrane_port ''
    expect 'pwm1 pwm2' veltrane_port pw
    expect '--background --help --version' veltrane_port --
    expect 'cycle off on' veltrane_port 3 ''
    expect 'off' veltrane_port 1 of
    expect '' veltrane_port pwm1 ''
    expect '' veltrane_port 1 on ''
    expect '1 2 3 4' veltrane_port -b ''
    expect 'cycle' veltrane_port -b 2 ''
    expect '' veltrane_port -b -
    expect '' veltrane_port 3 cycle ''
fi

expect '--check --delays --help --reload --version' veltrane_init ''
expect 'box.conf state.txt' veltrane_init --check ''
expect 'box.conf' veltrane_init --check b
expect '' veltrane_init --help ''

expect '--help --version' veltrane_voltage ''
expect '' veltrane_voltage --help ''

expect '--as-config --guard-note --guard-state --help --json --no-voltage --output --prometheus --version --watch-state' veltrane_status ''
expect '--no-voltage' veltrane_status --json --no
expect '--check --config --help --version' veltrane_mqtt ''
expect 'box.conf state.txt' veltrane_mqtt --check --config ''
expect 'box.conf state.txt' veltrane_status --output ''
expect 'box.conf state.txt' veltrane_status --guard-state ''
expect '--check --config --dry-run --help --note --state --version' veltrane_guard ''
expect '--dry-run' veltrane_guard --check --dr
expect 'box.conf state.txt' veltrane_guard --config ''
expect 'box.conf state.txt' veltrane_guard --check --state ''
expect 'box.conf state.txt' veltrane_guard --note ''
expect 'box.conf state.txt' veltrane_status --watch-state ''
expect '--check --config --guard-state --help --state --version' veltrane_watch ''
expect 'box.conf state.txt' veltrane_watch --check --config ''
expect '--check --config --fingerprint --help --make-certificate --set-password --version' veltrane_web ''
expect 'box.conf state.txt' veltrane_web --config ''

expect '-- --absent --boot --busy --config --fail-transfer --help --names --never-ready --no-node --power-cut --short-transfer --state --trace --version --voltage' \
    veltrane_sim -
expect '--trace' veltrane_sim --config box.conf --tr
expect 'box.conf' veltrane_sim --config b
expect 'box.conf' veltrane_sim --names b
expect 'box.conf' veltrane_sim --boot b
expect 'state.txt' veltrane_sim --trace --state s
expect 'mcp3421 pca9685' veltrane_sim --absent ''
expect '0x40 0x68' veltrane_sim --busy 0x
expect '' veltrane_sim --voltage ''
expect '' veltrane_sim --fail-transfer 3 --short-transfer ''
expect_among echo veltrane_sim -- ech
expect_among echo veltrane_sim --voltage 11.5 --absent mcp3421 -- ech
expect --trace veltrane_sim --state -- --tr  # "--" is the file here
expect 'box.conf' veltrane_sim -- cat b
expect 'box.conf' veltrane_sim --trace cat b

summary completion
