#!/bin/bash
# Builds the JPEG decoder's fuzz harness with AFL++ instrumentation, ASan and
# UBSan, fuzzes it for a bounded time from the seed corpus, and fails when a
# crash or a hang was found, printing each one.
#   fuzz/run_fuzz.sh [seconds]          (default 60)
# VORN_FUZZ_DIR sets the work folder (default build-fuzz/ in the source tree).
set -euo pipefail

here=$(cd "$(dirname "$0")" && pwd)
root=$(dirname "$here")
seconds=${1:-60}
work=${VORN_FUZZ_DIR:-$root/build-fuzz}

for tool in afl-clang-fast++ afl-fuzz; do
    command -v "$tool" >/dev/null || { echo "run_fuzz: $tool not found (Debian package afl++)" >&2; exit 2; }
done

mkdir -p "$work"
harness=$work/fuzz_jpeg
echo "run_fuzz: building $harness"
AFL_USE_ASAN=1 AFL_USE_UBSAN=1 AFL_QUIET=1 afl-clang-fast++ -std=c++17 -O1 -g -Wall -Wextra \
    -I"$root/inc" "$here/fuzz_jpeg.cpp" "$root/src/vornUtils.cpp" -ljpeg -o "$harness"

findings=$work/findings
rm -rf "$findings"
# A container: the core pattern may pipe to a handler and CPUs may be shared
# with other jobs, neither of which matters to a bounded run.
unset ASAN_OPTIONS UBSAN_OPTIONS LSAN_OPTIONS  # afl-fuzz sets its own
export AFL_NO_UI=1 AFL_SKIP_CPUFREQ=1 AFL_I_DONT_CARE_ABOUT_MISSING_CRASHES=1 AFL_NO_AFFINITY=1
echo "run_fuzz: fuzzing for ${seconds} s"
status=0
afl-fuzz -i "$here/corpus" -o "$findings" -x "$here/jpeg.dict" -m none -t 2000 -V "$seconds" \
    -- "$harness" >"$work/afl-fuzz.log" 2>&1 || status=$?
if [ "$status" -ne 0 ]; then
    tail -n 30 "$work/afl-fuzz.log" >&2
    echo "run_fuzz: afl-fuzz failed with status $status" >&2
    exit 1
fi
grep -E '^(execs_done|execs_per_sec|corpus_count|edges_found|total_edges|saved_crashes|saved_hangs) ' "$findings/default/fuzzer_stats" || true

mapfile -t bad < <(find "$findings/default/crashes" "$findings/default/hangs" -type f -name 'id:*' 2>/dev/null | sort)
if [ "${#bad[@]}" -eq 0 ]; then
    echo "run_fuzz: no crash and no hang"
    exit 0
fi
for f in "${bad[@]}"; do
    echo "=== $f ($(stat -c %s "$f") bytes)"
    od -A x -t x1z -v "$f" | head -n 8
    echo "--- replay:"
    timeout 10 "$harness" <"$f" 2>&1 | head -n 40 || true
done
echo "run_fuzz: ${#bad[@]} crash(es) or hang(s) found" >&2
exit 1
