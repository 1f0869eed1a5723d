# Bash completion for the Veltrane box's programs. The one file is installed
# under each program's name, where bash-completion looks for it on demand,
# and registers all of them.

# _veltrane_reply WORDS: the words that begin with the current one.
_veltrane_reply() {
    mapfile -t COMPREPLY < <(compgen -W "$1" -- "${COMP_WORDS[COMP_CWORD]}")
}

_veltrane_files() {
    compopt -o filenames 2>/dev/null
    mapfile -t COMPREPLY < <(compgen -f -- "${COMP_WORDS[COMP_CWORD]}")
}

# The names of /etc/veltrane-names.conf: _veltrane_names ports|pwm prints
# those of the power ports or of the PWM outputs. A name counts as the
# programs take it, with white space around "=" and a comment after it.
_veltrane_names() {
    local outputs='port[1-4]' line
    [[ $1 == pwm ]] && outputs='pwm[12]'
    [[ -r /etc/veltrane-names.conf ]] || return 0
    while IFS= read -r line || [[ -n $line ]]; do
        line=${line%%#*}
        line=${line%$'\r'}
        if [[ $line =~ ^[[:blank:]]*($outputs)[[:blank:]]*=[[:blank:]]*([a-z][a-z0-9_-]*)[[:blank:]]*$ ]]; then
            printf '%s\n' "${BASH_REMATCH[2]}"
        fi
    done </etc/veltrane-names.conf
}

# veltrane_port [-b] PORT STATE | PORT cycle [SECONDS] | pwm1|pwm2 PERCENT;
# options come before the port only.
_veltrane_port() {
    COMPREPLY=()
    local first=1
    while ((first < COMP_CWORD)) && [[ ${COMP_WORDS[first]} == -b || ${COMP_WORDS[first]} == --background ]]; do
        ((first += 1))
    done
    local ports
    ports=$(_veltrane_names ports)
    case $((COMP_CWORD - first)) in
    0)
        if [[ ${COMP_WORDS[COMP_CWORD]} == -* ]]; then
            ((first == 1)) && _veltrane_reply '--background --help --version'
        elif ((first > 1)); then
            _veltrane_reply "1 2 3 4 $ports"
        else
            _veltrane_reply "1 2 3 4 pwm1 pwm2 $ports $(_veltrane_names pwm)"
        fi
        ;;
    1)
        local port=${COMP_WORDS[first]} name
        for name in 1 2 3 4 $ports; do
            if [[ $port == "$name" ]]; then
                if ((first > 1)); then _veltrane_reply 'cycle'; else _veltrane_reply 'on off cycle'; fi
            fi
        done
        ;;
    esac
}

_veltrane_init() {
    COMPREPLY=()
    if ((COMP_CWORD == 1)); then
        _veltrane_reply '--reload --check --delays --help --version'
    elif ((COMP_CWORD == 2)) && [[ ${COMP_WORDS[1]} == --check ]]; then
        _veltrane_files
    fi
}

_veltrane_voltage() {
    COMPREPLY=()
    ((COMP_CWORD == 1)) && _veltrane_reply '--help --version'
}

_veltrane_status() {
    COMPREPLY=()
    case ${COMP_WORDS[COMP_CWORD - 1]} in
    --output | --guard-state | --guard-note | --watch-state) _veltrane_files ;;
    *) _veltrane_reply '--json --prometheus --as-config --no-voltage --output --guard-state --guard-note --watch-state
        --help --version' ;;
    esac
}

_veltrane_mqtt() {
    COMPREPLY=()
    if [[ ${COMP_WORDS[COMP_CWORD - 1]} == --config ]]; then
        _veltrane_files
    else
        _veltrane_reply '--config --check --help --version'
    fi
}

_veltrane_guard() {
    COMPREPLY=()
    case ${COMP_WORDS[COMP_CWORD - 1]} in
    --config | --state | --note) _veltrane_files ;;
    *) _veltrane_reply '--config --state --note --check --dry-run --help --version' ;;
    esac
}

_veltrane_watch() {
    COMPREPLY=()
    case ${COMP_WORDS[COMP_CWORD - 1]} in
    --config | --state | --guard-state) _veltrane_files ;;
    *) _veltrane_reply '--config --state --guard-state --check --help --version' ;;
    esac
}

_veltrane_web() {
    COMPREPLY=()
    if [[ ${COMP_WORDS[COMP_CWORD - 1]} == --config ]]; then
        _veltrane_files
    else
        _veltrane_reply '--config --check --fingerprint --set-password --make-certificate --help --version'
    fi
}

# veltrane_sim [OPTIONS] [--] COMMAND [ARGS...]: its options, their values,
# then the command and, where bash-completion is loaded, the command's own
# completion.
_veltrane_sim() {
    COMPREPLY=()
    local i=1 start=0
    while ((i < COMP_CWORD)); do
        case ${COMP_WORDS[i]} in
        --config | --names | --boot | --voltage | --absent | --state | --busy | --fail-transfer | --short-transfer) ((i += 2)) ;;
        --) start=$((i + 1)); break ;;
        -*) ((i += 1)) ;;
        *) start=$i; break ;;
        esac
    done
    if ((start > 0)); then
        if ((start == COMP_CWORD)); then
            mapfile -t COMPREPLY < <(compgen -c -- "${COMP_WORDS[COMP_CWORD]}")
        elif declare -F _command_offset >/dev/null; then
            _command_offset "$start"
        else
            _veltrane_files
        fi
        return
    fi
    case ${COMP_WORDS[COMP_CWORD - 1]} in
    --config | --names | --boot | --state) _veltrane_files ;;
    --absent) _veltrane_reply 'pca9685 mcp3421' ;;
    --busy) _veltrane_reply '0x40 0x68' ;;
    --voltage | --fail-transfer | --short-transfer) ;;
    *)
        if [[ ${COMP_WORDS[COMP_CWORD]} == -* ]]; then
            _veltrane_reply '--config --names --boot --voltage --absent --trace --state --busy --fail-transfer --short-transfer
                --never-ready --no-node --power-cut --help --version --'
        else
            mapfile -t COMPREPLY < <(compgen -c -- "${COMP_WORDS[COMP_CWORD]}")
        fi
        ;;
    esac
}

complete -F _veltrane_port veltrane_port
complete -F _veltrane_init veltrane_init
complete -F _veltrane_voltage veltrane_voltage
complete -F _veltrane_status veltrane_status
complete -F _veltrane_mqtt veltrane_mqtt
complete -F _veltrane_guard veltrane_guard
complete -F _veltrane_watch veltrane_watch
complete -F _veltrane_web veltrane_web
complete -F _veltrane_sim veltrane_sim
