# bash completion for tclink
_tclink() {
    local cur prev words cword
    if declare -F _init_completion >/dev/null; then
        _init_completion || return
    else
        cur=${COMP_WORDS[COMP_CWORD]}
        prev=${COMP_WORDS[COMP_CWORD-1]}
        words=("${COMP_WORDS[@]}")
        cword=$COMP_CWORD
    fi

    local commands="info parse read write poll scan ports demo"
    local line="-p --port -b --baud --data-bits --parity --stop-bits -t --timeout -i --instance --allow-reset --trace"
    local global="--driver -v --verbose -q --quiet --json --help --version"

    case $prev in
    -p | --port)
        local devices=() entry
        for entry in /dev/ttyUSB* /dev/ttyACM* /dev/ttyS* /dev/serial/by-id/*; do
            [[ -e $entry ]] && devices+=("$entry")
        done
        local dir=${TCLINK_PORTS:-/etc/tclink/ports}
        if [[ -d $dir ]]; then
            for entry in "$dir"/*; do
                [[ -e $entry || -L $entry ]] && devices+=("${entry##*/}")
            done
        fi
        COMPREPLY=($(compgen -W "${devices[*]} NUL" -- "$cur"))
        return
        ;;
    --parity)
        COMPREPLY=($(compgen -W "none odd even mark space" -- "$cur"))
        return
        ;;
    --stop-bits)
        COMPREPLY=($(compgen -W "1 1.5 2" -- "$cur"))
        return
        ;;
    --data-bits)
        COMPREPLY=($(compgen -W "5 6 7 8" -- "$cur"))
        return
        ;;
    -b | --baud)
        COMPREPLY=($(compgen -W "1200 2400 4800 9600 19200 38400" -- "$cur"))
        return
        ;;
    --format)
        COMPREPLY=($(compgen -W "table csv json" -- "$cur"))
        return
        ;;
    --settings)
        COMPREPLY=($(compgen -W "auto" -- "$cur"))
        return
        ;;
    --driver)
        COMPREPLY=($(compgen -f -- "$cur"))
        return
        ;;
    -t | --timeout | -i | --instance | --interval | --duration | -n | --count | --units | --probe-timeout | --seconds)
        return
        ;;
    esac

    local command="" word
    for word in "${words[@]:1:cword-1}"; do
        case $word in
        info | parse | read | write | poll | scan | ports | demo)
            command=$word
            break
            ;;
        esac
    done

    local options
    case $command in
    "") options="$global $line"; [[ $cur != -* ]] && options=$commands ;;
    read | write) options="$line $global" ;;
    poll) options="$line $global --interval -n --count --duration --format --wide" ;;
    scan) options="$line $global --units --settings --probe-timeout" ;;
    ports) options="--check $global" ;;
    demo) options="--seconds $global" ;;
    *) options=$global ;;
    esac
    [[ $cur == -* || -z $command ]] && COMPREPLY=($(compgen -W "$options" -- "$cur"))
}
complete -F _tclink tclink
