#!/usr/bin/env bash
# The bash completion, driven as bash drives it: COMP_WORDS and COMP_CWORD
# set, the program's completion function called, COMPREPLY read. Each program
# built must be offered every option its --help lists.
#   completion.sh COMPLETION_FILE [PROGRAM=BINARY ...]
set -uo pipefail
source "$(dirname "$0")/lib.sh"
file=$1
shift

# shellcheck source=/dev/null
source "$file" || { fail "sourcing $file failed"; finish; }

# Prints, one a line and sorted, what completes the last of the words given
# (bash splits "--type=jp" into "--type" "=" "jp"; so do the cases below).
complete_words() {
    local registered fn
    registered=$(complete -p "$1" 2>/dev/null) || { echo "<no completion for $1>"; return; }
    fn=$(sed -E 's/.*-F ([^ ]+).*/\1/' <<<"$registered")
    COMP_WORDS=("$@")
    COMP_CWORD=$(($# - 1))
    COMP_LINE="$*"
    COMP_POINT=${#COMP_LINE}
    COMPREPLY=()
    "$fn" "$1" "${COMP_WORDS[COMP_CWORD]}" "${COMP_WORDS[COMP_CWORD-1]}"
    [ ${#COMPREPLY[@]} -gt 0 ] && printf '%s\n' "${COMPREPLY[@]}" | sort -u
}

# expect WANT WORDS...: the completions of WORDS are exactly WANT
# (blank-separated, in any order).
expect() {
    local want=$1 got
    shift
    got=$(complete_words "$@" | tr '\n' ' ' | sed 's/ $//')
    want=$(tr ' ' '\n' <<<"$want" | sed '/^$/d' | sort -u | tr '\n' ' ' | sed 's/ $//')
    [ "$got" = "$want" ] || fail "completing '$*': got [$got], want [$want]"
}

# expect_has WANT WORDS...: the completions of WORDS include every word of WANT.
expect_has() {
    local want=$1 got w
    shift
    got=$(complete_words "$@")
    for w in $want; do
        grep -qxF -- "$w" <<<"$got" || fail "completing '$*': $w is missing from [$(tr '\n' ' ' <<<"$got")]"
    done
}

make_scratch
mkdir "$scratch/shots"
touch "$scratch/port-link" "$scratch/picture.ppm"
types="gray2 gray4 gray8 rgb12 rgb16 jpeg"

# vorn_cam_serial: its three positional words.
expect "video snap" vorn_cam_serial ""
expect "video" vorn_cam_serial v
expect "$types" vorn_cam_serial video ""
expect "rgb12 rgb16" vorn_cam_serial snap rgb
expect "$scratch/port-link $scratch/picture.ppm" vorn_cam_serial snap jpeg "$scratch/p"
expect "" vorn_cam_serial snap jpeg com1 ""
for dev in /dev/ttyS0 /dev/ttyUSB0 /dev/ttyACM0; do
    [ -e "$dev" ] && expect_has "$dev" vorn_cam_serial video gray8 "${dev%?}"
done

# vorn_cam_grab: option values, in both spellings, then ports.
expect "$types" vorn_cam_grab -t ""
expect "$types" vorn_cam_grab --type ""
expect "gray2 gray4 gray8" vorn_cam_grab --type = gr
expect "$types" vorn_cam_grab --type =
expect "small medium large" vorn_cam_grab -r ""
expect "medium" vorn_cam_grab -n 3 --resolution m
expect "rtscts none" vorn_cam_grab --flow ""
expect "png jpg pgm ppm" vorn_cam_grab --format ""
expect "" vorn_cam_grab -n ""
expect "$scratch/shots" vorn_cam_grab -o "$scratch/s"
expect "$scratch/port-link" vorn_cam_grab -t jpeg "$scratch/port"
expect "--list-ports" vorn_cam_grab --list
expect_has "-t --type -o --output --version --help" vorn_cam_grab -
expect "--video --verbose --version" vorn_cam_grab --v

# vorn_board_sim: files for --link and for the pictures, nothing for numbers.
expect "$scratch/port-link" vorn_board_sim --link "$scratch/port"
expect "$scratch/picture.ppm" vorn_board_sim --no-pace "$scratch/pic"
expect "" vorn_board_sim --stall ""
expect "--no-pace --no-echo --no-eoi --no-fill --noise" vorn_board_sim --no

# vorn_cam_serve
expect "$types" vorn_cam_serve --type ""
expect "large" vorn_cam_serve -r l
expect_has "127.0.0.1:8080" vorn_cam_serve --listen ""
expect "--max-clients" vorn_cam_serve --max
expect "--auth-file" vorn_cam_serve --au
expect "$scratch/picture.ppm" vorn_cam_serve --auth-file "$scratch/pic"

# The port VORN_CAM_PORT names is offered to grab and the server, which take
# it when none is given, and not to the reader, which does not.
VORN_CAM_PORT="$scratch/env-port" expect "$scratch/env-port" vorn_cam_grab -t jpeg "$scratch/e"
VORN_CAM_PORT="$scratch/env-port" expect "$scratch/env-port" vorn_cam_serve --reconnect "$scratch/e"
VORN_CAM_PORT="$scratch/env-port" expect "" vorn_cam_serial snap jpeg "$scratch/e"
VORN_CAM_PORT="" expect "" vorn_cam_grab "$scratch/e"

# Every option a built program's --help lists is offered (vorn_cam_serial
# has words, not options: they are checked above).
for arg in "$@"; do
    program=${arg%%=*} binary=${arg#*=}
    [ "$program" = vorn_cam_serial ] && continue
    [ -n "$binary" ] || { echo "$program is not built: its options are not compared"; continue; }
    offered=$( (complete_words "$program" -; complete_words "$program" --) | sort -u)
    listed=$("$binary" --help </dev/null | help_options)
    [ -n "$listed" ] || fail "$program --help lists no options"
    for o in $listed; do
        grep -qxF -- "$o" <<<"$offered" || fail "$program --help lists $o, the completion does not offer it"
    done
done
finish
