#!/usr/bin/env bash
# libvorncam exports the names of its header and nothing else: every
# symbol the shared library defines for others is a function declared
# VORNCAM_API or a public member of VornCaptureRun in vorncam.h, and every
# one of those is exported (under the library's version node).
#   library_exports.sh LIBRARY HEADER
set -uo pipefail
source "$(dirname "$0")/lib.sh"
library=$1
header=$2
command -v nm >/dev/null || skip "nm is missing (Debian package binutils)"

# The header's names: the functions after VORNCAM_API, and the members of
# the class up to its private part (its constructor and destructor too).
functions=$(grep -E '^VORNCAM_API ' "$header" | grep -oE '[A-Za-z_][A-Za-z0-9_]*\(' | tr -d '(' | sort -u)
members=$(awk '/^class VORNCAM_API VornCaptureRun /,/^private:/' "$header" | grep -vE '^ *//' |
          grep -oE '~?[A-Za-z_][A-Za-z0-9_]*\(' | tr -d '(' | grep -vE '^(operator|VornCaptureRun)$|^~' | sort -u)
members=$(printf '%s\nVornCaptureRun\n~VornCaptureRun\n' "$members" | sort -u)
[ "$(wc -l <<<"$functions")" -ge 8 ] || fail "found only these functions in $header: $functions"
[ "$(wc -l <<<"$members")" -ge 8 ] || fail "found only these members in $header: $members"

exported=$(nm -D --defined-only -C "$library") || { fail "nm -D $library failed"; finish; }
n=0
while IFS= read -r line; do
    kind=$(awk '{ print $2 }' <<<"$line")
    symbol=$(cut -d' ' -f3- <<<"$line")
    [ "$kind" = A ] && [ "$symbol" = VORNCAM_0 ] && continue
    n=$((n + 1))
    [[ $symbol == *@@VORNCAM_0 ]] || fail "exported outside the version node VORNCAM_0: $symbol"
    name=${symbol%%(*}
    name=${name//\[abi:cxx11\]/}
    if [[ $name == VornCaptureRun::* ]]; then
        grep -qxF -- "${name#VornCaptureRun::}" <<<"$members" || fail "exported, but no public member in the header: $symbol"
    else
        grep -qxF -- "$name" <<<"$functions" || fail "exported, but not in the header: $symbol"
    fi
done <<<"$exported"
echo "$n symbols exported"
for f in $functions; do
    grep -qE " $f(\[abi:cxx11\])?\(" <<<"$exported" || fail "the header's $f is not exported"
done
for m in $members; do
    grep -qF " VornCaptureRun::$m(" <<<"$exported" || fail "the header's VornCaptureRun::$m is not exported"
done
finish
