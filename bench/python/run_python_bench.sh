#!/usr/bin/env bash
# The Python module's benchmark: builds the Release tree build-bench (the
# module, grab and the simulator), runs bench_python.py, and puts its
# section in bench/results.md in place of the last one (after the rest, as
# run_bench.sh writes it); prints the section. About a minute.
#   bash bench/python/run_python_bench.sh [FRAMES] [ROUNDS]
set -euo pipefail
cd "$(dirname "$0")/../.."
exec </dev/null

build=build-bench
cmake -S . -B "$build" -DCMAKE_BUILD_TYPE=Release >/dev/null
cmake --build "$build" --target vorncam_python vorn_cam_grab vorn_board_sim -j6 >/dev/null
[ -n "$(ls "$build"/python/vorncam.*.so 2>/dev/null)" ] ||
  { echo "run_python_bench: no Python module in $build (see configure's messages)" >&2; exit 1; }

tmp=$(mktemp)
trap 'rm -f "$tmp" "$tmp.md"' EXIT
/usr/bin/python3 bench/python/bench_python.py "$build" "$@" >"$tmp"
# The section replaces its last version: everything from its heading up to
# the next section's (or the end).
awk -v section="$tmp" '
  /^## 7\. The Python module beside grab$/ { skip = 1; next }
  skip && /^## / { skip = 0 }
  !skip { print }
' bench/results.md >"$tmp.md"
{ cat "$tmp.md"; [ -z "$(tail -n1 "$tmp.md")" ] || echo; cat "$tmp"; } >bench/results.md
cat "$tmp"
