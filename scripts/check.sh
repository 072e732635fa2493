#!/usr/bin/env bash
# Static analysis of the code the programs are built from (src/, progs/, lib/,
# platform/, sim/; not the tests): no system header outside platform/
# without its reason, cppcheck over the Linux build and over the Windows
# one (platform/win32/ is built only there), the include boundaries of
# every target of both (the tests' too; scripts/check_includes.py), then
# clang-tidy with the checks in .clang-tidy, one process per file in
# parallel. Exits non-zero on any finding. Reads build/compile_commands.json,
# which the build writes, and that of the Windows build (VORN_WIN_BUILD,
# default build-win), which it configures again, or builds when there is
# none (scripts/build-windows.sh).
# Only where the cross compiler is missing and cannot be installed is the
# Windows side skipped, and then said so.
# A finding is fixed, or suppressed on its line with the reason:
#   // cppcheck-suppress id ; reason   or   // NOLINT(check): reason
set -uo pipefail
cd "$(dirname "$0")/.."
root=$PWD
db=build/compile_commands.json
[ -f "$db" ] || { echo "check: $db is missing; build first (scripts/setup.sh)"; exit 1; }
win=${VORN_WIN_BUILD:-build-win}
jobs=${CHECK_JOBS:-$(nproc)}
status=0
skipped=

echo "== system headers outside platform/"
# Only platform/ speaks to the system: an include of a POSIX header (or of
# Windows' own) in the programs or the core says why it must, on its line or
# the line above.
posix='unistd|fcntl|signal|poll|pthread|termios|dlfcn|dirent|strings|netdb|pwd|grp|spawn|ifaddrs'
windows='windows|winsock2|ws2tcpip|io|direct'
awk -v names="^[ \t]*#[ \t]*include[ \t]*<(($posix|$windows)\\.h|(arpa|netinet|net|sys)/)" '
  FNR == 1 { prev = "" }
  $0 ~ names {
    if ($0 !~ /\/\// && prev !~ /^[ \t]*\/\//) { print FILENAME ":" FNR ": a system header without the reason it is here"; bad = 1 }
  }
  { prev = $0 }
  END { exit bad }
' $(find src progs inc lib -name '*.cpp' -o -name '*.h' | sort) || status=1

cppcheck_db() {  # compile database, options...
  local from=$1
  shift
  cppcheck --project="$from" -i tests -i bench -i fuzz "$@" \
    --enable=warning,performance,portability --inline-suppr --error-exitcode=1 -j"$jobs" --quiet \
    --template='{file}:{line}: {severity}: {message} [{id}]'
}

echo "== cppcheck"
cppcheck_db "$db" || status=1

echo "== cppcheck, the Windows build ($win)"
# The database as the tree is now: configured again where it was built,
# else built (the libraries too, once), which the Windows tests need anyway.
if [ -f "$win/CMakeCache.txt" ]; then
  winlog=$(cmake -S . -B "$win" 2>&1) || { echo "$winlog"; echo "check: configuring $win failed"; status=1; win=; }
else
  echo "check: no $win yet: building it (scripts/build-windows.sh; the libraries take minutes)"
  if ! winlog=$(VORN_WIN_BUILD="$win" bash scripts/build-windows.sh 2>&1); then
    if command -v x86_64-w64-mingw32-g++-posix >/dev/null; then
      echo "$winlog" | tail -30
      echo "check: building $win failed (scripts/build-windows.sh)"
      status=1
    else
      echo "$winlog" | tail -5
      echo "check: SKIPPED: the Windows side is not analysed: no mingw-w64 cross compiler" \
        "(x86_64-w64-mingw32-g++-posix), and scripts/setup-windows.sh could not install it"
      skipped=" (the Windows side SKIPPED)"
    fi
    win=
  fi
fi
if [ -n "$win" ] && [ -f "$win/compile_commands.json" ]; then
  # The database holds no compiler's own macros: _WIN32 as mingw-w64 defines
  # it, the Win32 calls as cppcheck knows them. The libraries' installed
  # headers are theirs, as /usr/include is on Linux.
  cppcheck_db "$win/compile_commands.json" --platform=win64 --library=windows -D_WIN32 -D_WIN64 \
    --suppress='*:*/deps/include/*' || status=1
elif [ -n "$win" ]; then
  echo "check: $win/compile_commands.json is missing"
  status=1
fi

echo "== include boundaries"
# Each target includes only its own headers and those of the libraries it
# links (the table and the rules: scripts/check_includes.py).
trees=build
if [ -n "$win" ] && [ -f "$win/CMakeCache.txt" ]; then
  trees="$trees $win"
fi
python3 scripts/check_includes.py $trees || status=1

echo "== clang-tidy"
files=$(python3 - "$db" "$root" <<'PY'
import json, sys
root = sys.argv[2] + "/"
for e in json.load(open(sys.argv[1])):
    f = e["file"]
    if f.startswith(root) and f[len(root):].split("/")[0] in ("src", "progs", "platform", "sim", "lib"):
        print(f)
PY
)
[ -n "$files" ] || { echo "check: no sources in $db"; exit 1; }
# Headers count where they live in the tree, not where a library's do.
noise=$(mktemp)
printf '%s\n' $files | xargs -P"$jobs" -n1 clang-tidy -p build --quiet \
  --header-filter="^$root/(inc|src|progs|platform|sim|lib)/" 2>"$noise" || status=1
# Of stderr, only what is not the count of warnings each file had.
grep -v -E '^[0-9]+ (warning|error)s? (and [0-9]+ errors? )?(generated|treated as errors?)' "$noise"
rm -f "$noise"

[ $status -eq 0 ] && echo "check: no findings$skipped" || echo "check: FINDINGS (above)$skipped"
exit $status
