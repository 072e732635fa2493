#!/usr/bin/env bash
# A program's manual page renders without a warning, has the sections a
# reader looks for, and names every option that the program's --help lists
# (for vorn_cam_serial, whose command line is fixed: every word of its usage
# text), so that the two cannot drift apart.
#   man_page.sh PROGRAM PAGE [BINARY]   (no BINARY: the program is not built)
set -uo pipefail
source "$(dirname "$0")/lib.sh"
program=$1 page=$2 binary=${3:-}

[ -f "$page" ] || { fail "no manual page $page"; finish; }

warnings=$(groff -ww -z -man -Tutf8 "$page" 2>&1)
[ -z "$warnings" ] || fail "groff warns about $page: $warnings"
warnings=$(MANWIDTH=80 man --warnings -l "$page" 2>&1 >/dev/null)
[ -z "$warnings" ] || fail "man warns about $page: $warnings"

text=$(render_plain "$page")
for section in NAME SYNOPSIS DESCRIPTION OPTIONS "EXIT STATUS" FILES EXAMPLES "SEE ALSO"; do
    grep -qx "$section" <<<"$text" || fail "$page has no section $section"
done
grep -qE "^ +$program - " <<<"$text" || fail "the NAME line does not start with \"$program - \""

[ -n "$binary" ] || { [ "$failures" -eq 0 ] && skip "$program is not built: its page renders, its options are not compared"; finish; }

if [ "$program" = vorn_cam_serial ]; then
    usage=$("$binary" </dev/null)
    status=$?
    [ $status -eq 1 ] || fail "$program without arguments ended with $status, not 1"
    # The mode words from "<video|snap>", the type words from their lines.
    words=$( (grep -oE '<[a-z]+(\|[a-z]+)+>' <<<"$usage" | tr -d '<>' | tr '|' '\n'
              grep -oE '^ +[a-z0-9]+ +- ' <<<"$usage" | awk '{print $1}') | sort -u)
    [ "$(wc -l <<<"$words")" -ge 8 ] || fail "found only these words in the usage text: $words"
else
    usage=$("$binary" --help </dev/null)
    status=$?
    [ $status -eq 0 ] || fail "$program --help ended with $status"
    words=$(help_options <<<"$usage")
    [ "$(wc -l <<<"$words")" -ge 3 ] || fail "found only these options in $program --help: $words"
fi

# The environment variables the usage text names are told in the page's
# ENVIRONMENT section (which also says whether the command line wins).
variables=$(grep -oE '\bVORN_[A-Z_]+\b' <<<"$usage" | sort -u)
if [ -n "$variables" ]; then
    environment=$(awk '/^ENVIRONMENT$/ {on = 1; next} /^[A-Z][A-Z ]+$/ {on = 0} on' <<<"$text")
    [ -n "$environment" ] || fail "$program --help names $(tr '\n' ' ' <<<"$variables")but $page has no ENVIRONMENT section"
    for v in $variables; do
        has_word "$v" <<<"$environment" || fail "$page's ENVIRONMENT section does not name $v"
    done
fi

missing=()
for w in $words; do
    has_word "$w" <<<"$text" || missing+=("$w")
done
if [ ${#missing[@]} -eq 0 ]; then
    echo "$program: the $(wc -w <<<"$words") words of its usage text are all in the page"
else
    fail "$page does not name ${missing[*]} (from the program's usage text)"
fi
finish
