# Prints what zsh's completion lists for a command line, as a user at a
# terminal would see it after pressing Tab, with the terminal's escapes
# taken out: zsh -f complete.zsh FUNCTION_DIR 'brisa-flash --device '
zmodload zsh/zpty || exit 1
setopt extendedglob

# Reads what the shell wrote until it holds $1 (10 s at the most).
out=
wait_for() {
    local chunk tries
    for (( tries = 0; tries < 200; ++tries )); do
        [[ $out == *$1* ]] && return 0
        if zpty -r -t z chunk; then out+=$chunk; else sleep 0.05; fi
    done
    return 1
}

zpty z zsh -f -i
zpty -w z "PS1=''; fpath=(${(q)1} \$fpath); autoload -Uz compinit; compinit -u -D"
zpty -w z "zstyle ':completion:*' format ''; bindkey '^I' list-choices; LISTMAX=1000; echo ST''ART"
wait_for START || exit 1
out=
zpty -n -w z "$2"$'\t'
sleep 1
zpty -w z $'\C-u'"echo EN''D"
wait_for $'\n'END
zpty -d z
print -r -- "${${${out%END*}//$'\e'\[[0-9;?]#[a-zA-Z]/}//$'\r'/}"
