# bash completion for brisa, brisa-flash, brisa-station, brisa-image and brisa-ecu-sim

# Device names as brisa-flash sees them now (the NAME column of its device
# lines, which start with "* " or two blanks), so a changed
# BRISA_PASSTHRU_PATH or a new descriptor shows up at once.
_brisa_devices() {
    brisa-flash --list-devices 2>/dev/null |
        awk 'NR > 1 && /^[* ] / && $1 != "NAME" { split(substr($0, 3), f, " "); if (f[1] != "") print f[1] }'
}

_brisa_flash() {
    local cur prev words cword
    _init_completion -s || return
    case $prev in
        --device)
            local IFS=$'\n'
            COMPREPLY=($(compgen -W "$(_brisa_devices)" -- "$cur"))
            return ;;
        --log) _filedir; return ;;
        --seedkey | --trust) _filedir so; return ;;
        --serial | --last | --since | --ecu | --discover-at) return ;;
        --discover)
            COMPREPLY=($(compgen -W "$(ls /sys/class/net 2>/dev/null)" -- "$cur"))
            return ;;
    esac
    $split && return
    if [[ $cur == -* ]]; then
        COMPREPLY=($(compgen -W '--device --log --seedkey --serial --quiet --json --list-devices
            --history --last --since --ecu --csv --trust --discover --discover-at --help --version' -- "$cur"))
        [[ ${COMPREPLY-} == *= ]] && compopt -o nospace
        return
    fi
    _filedir zProj
}

_brisa_station() {
    local cur prev words cword
    _init_completion -s || return
    case $prev in
        --report) _filedir json; return ;;
    esac
    $split && return
    if [[ $cur == -* ]]; then
        COMPREPLY=($(compgen -W '--json --report --check --help --version' -- "$cur"))
        return
    fi
    _filedir json
}

_brisa_image() {
    local cur prev words cword
    _init_completion -s || return
    case $prev in
        --out) _filedir -d; return ;;
    esac
    $split && return
    if [[ $cur == -* ]]; then
        COMPREPLY=($(compgen -W '--out --help --version' -- "$cur"))
        return
    fi
    _filedir '@(hex|s19|s28|s37|srec|mot)'
}

_brisa_ecu_sim() {
    local cur prev words cword
    _init_completion -s || return
    case $prev in
        --config) _filedir json; return ;;
        --out) _filedir -d; return ;;
        --candump) _filedir; return ;;
        --timing) COMPREPLY=($(compgen -W 'real none' -- "$cur")); return ;;
        --can)
            COMPREPLY=($(compgen -W "$(command ls /sys/class/net 2>/dev/null)" -- "$cur"))
            return ;;
        --doip-tls) _filedir; return ;;
        --port | --doip | --bitrate) return ;;
    esac
    $split && return
    COMPREPLY=($(compgen -W '--config --port --can --doip --doip-tls --out --candump --timing --bitrate
        --verbose --help --version' -- "$cur"))
}

_brisa() {
    local cur prev words cword
    _init_completion || return
    COMPREPLY=($(compgen -W '--help --version' -- "$cur"))
}

complete -F _brisa brisa
complete -F _brisa_flash brisa-flash
complete -F _brisa_station brisa-station
complete -F _brisa_image brisa-image
complete -F _brisa_ecu_sim brisa-ecu-sim
