#!/usr/bin/env bash
# Static analysis of the code the programs are built from (src/, progs/,
# platform/, sim/; not the tests): no system header outside platform/
# without its reason, cppcheck, then clang-tidy with the checks
# in .clang-tidy, one process per file in parallel. Exits non-zero on any
# finding. Reads build/compile_commands.json, which the build writes.
# A finding is fixed, or suppressed on its line with the reason:
#   // cppcheck-suppress id  (reason)   or   // NOLINT(check): reason
set -uo pipefail
cd "$(dirname "$0")/.."
root=$PWD
db=build/compile_commands.json
[ -f "$db" ] || { echo "check: $db is missing; build first (scripts/setup.sh)"; exit 1; }
jobs=${CHECK_JOBS:-$(nproc)}
status=0

echo "== system headers outside platform/"
# Only platform/ speaks to the system: an include of a POSIX header in the
# programs or the core says why it must, on its line or the line above.
awk '
  FNR == 1 { prev = "" }
  /^[ \t]*#[ \t]*include[ \t]*<(unistd|fcntl|signal|poll|pthread|termios)\.h>|^[ \t]*#[ \t]*include[ \t]*<(arpa|netinet|sys)\// {
    if ($0 !~ /\/\// && prev !~ /^[ \t]*\/\//) { print FILENAME ":" FNR ": a system header without the reason it is here"; bad = 1 }
  }
  { prev = $0 }
  END { exit bad }
' $(find src progs inc -name '*.cpp' -o -name '*.h' | sort) || status=1

echo "== cppcheck"
cppcheck --project="$db" -i tests -i bench -i fuzz \
  --enable=warning,performance,portability --inline-suppr --error-exitcode=1 -j"$jobs" --quiet \
  --template='{file}:{line}: {severity}: {message} [{id}]' || status=1

echo "== clang-tidy"
files=$(python3 - "$db" "$root" <<'PY'
import json, sys
root = sys.argv[2] + "/"
for e in json.load(open(sys.argv[1])):
    f = e["file"]
    if f.startswith(root) and f[len(root):].split("/")[0] in ("src", "progs", "platform", "sim"):
        print(f)
PY
)
[ -n "$files" ] || { echo "check: no sources in $db"; exit 1; }
# Headers count where they live in the tree, not where a library's do.
noise=$(mktemp)
printf '%s\n' $files | xargs -P"$jobs" -n1 clang-tidy -p build --quiet \
  --header-filter="^$root/(inc|src|progs|platform|sim)/" 2>"$noise" || status=1
# Of stderr, only what is not the count of warnings each file had.
grep -v -E '^[0-9]+ (warning|error)s? (and [0-9]+ errors? )?(generated|treated as errors?)' "$noise"
rm -f "$noise"

[ $status -eq 0 ] && echo "check: no findings" || echo "check: FINDINGS (above)"
exit $status
