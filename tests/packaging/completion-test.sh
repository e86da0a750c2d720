#!/usr/bin/env bash
# Sources a program's bash completion as bash-completion would and checks what
# its function offers:
#   completion-test.sh FILE PROGRAM [WORDS=EXPECTED ...]
# after the program's name and "--": exactly the long options that
# `PROGRAM --help` lists; after each WORDS (words typed, blank-separated, the
# last one being completed): EXPECTED, blank-separated, in any order.
set -euo pipefail
file=$1
program=$2
shift 2
name=$(basename "$program")

# What the function offers for the words typed so far.
offered() {
    bash --norc --noprofile -c '
        set -u
        source "$1"
        registered=$(complete -p "$2")
        function=${registered#*-F }
        function=${function%% *}
        shift 2
        COMP_WORDS=("$@")
        COMP_CWORD=$((${#COMP_WORDS[@]} - 1))
        COMP_LINE="${COMP_WORDS[*]}"
        COMP_POINT=${#COMP_LINE}
        COMPREPLY=()
        "$function" "${COMP_WORDS[0]}" "${COMP_WORDS[COMP_CWORD]}" "${COMP_WORDS[COMP_CWORD - 1]}"
        printf "%s\n" "${COMPREPLY[@]}"' completion "$file" "$name" "$name" "$@" | sort -u | grep -v '^$' || true
}

failed=0
check() {
    local what=$1 expected=$2 got=$3
    if [ "$expected" != "$got" ]; then
        echo "$name: after \"$what\" expected:" $expected
        echo "$name: but the completion offers:" $got
        failed=1
    fi
}

help_options=$("$program" --help | grep -oE -- '--[a-zA-Z][a-zA-Z0-9-]*' | sort -u)
[ -n "$help_options" ] || { echo "$name --help lists no options"; exit 1; }
check "$name --" "$help_options" "$(offered --)"

for case in "$@"; do
    words=${case%%=*}
    expected=$(printf '%s\n' ${case#*=} | sort -u)
    # '' stands for the empty word being completed.
    read -ra typed <<<"$words"
    for i in "${!typed[@]}"; do [ "${typed[$i]}" != "''" ] || typed[$i]=""; done
    check "$name $words" "$expected" "$(offered "${typed[@]}")"
done
[ "$failed" = 0 ] && echo "$name: completion offers what --help lists"
