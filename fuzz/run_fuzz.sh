#!/bin/bash
# Builds the fuzz harnesses with AFL++ instrumentation, ASan and UBSan, over
# a libjpeg-turbo built from source with the same compiler (so that the
# decoder's own edges count), fuzzes each for a bounded time from its seed
# corpus, all at once, one afl-fuzz each, and fails when a crash or a hang was
# found, printing each one. Prints each harness's executions and edges.
#   fuzz/run_fuzz.sh [seconds]          (default 60)
# VORN_FUZZ_DIR sets the work folder (default build-fuzz/ in the source tree);
# VORN_THIRDPARTY the folder of the library tarballs and SOURCES.md (default
# shared/thirdparty beside the checkout). VORN_FUZZ_UNBOUNDED=1 leaves the
# driver's bound on the JPEG read off, to show that the receive harness
# finds the wait it prevents.
set -euo pipefail

here=$(cd "$(dirname "$0")" && pwd)
root=$(dirname "$here")
seconds=${1:-60}
work=${VORN_FUZZ_DIR:-$root/build-fuzz}
harnesses=(jpeg receive parse)

for tool in afl-clang-fast afl-clang-fast++ afl-fuzz cmake; do
    command -v "$tool" >/dev/null || { echo "run_fuzz: $tool not found (Debian packages afl++, cmake)" >&2; exit 2; }
done
mkdir -p "$work"
work=$(cd "$work" && pwd)

# 1. libjpeg-turbo, instrumented, static, without its assembly (which the
# compiler cannot instrument), with the API of the system's libjpeg62. Kept
# in a folder named by the tarball's hash: built again only when that changes.
thirdparty=${VORN_THIRDPARTY:-}
if [ -z "$thirdparty" ]; then
    for d in "$root/../shared/thirdparty" "$root/../../shared/thirdparty"; do
        [ -f "$d/SOURCES.md" ] && { thirdparty=$d; break; }
    done
fi
tarball_name=libjpeg-turbo-2.1.5.tar.xz
tarball=$thirdparty/$tarball_name
[ -n "$thirdparty" ] && [ -f "$tarball" ] || { echo "run_fuzz: $tarball_name not found (set VORN_THIRDPARTY)" >&2; exit 2; }
want=$(awk -F'|' -v n="$tarball_name" '{ f = $2; gsub(/ /, "", f) } f == n { s = $6; gsub(/ /, "", s); print s }' "$thirdparty/SOURCES.md")
have=$(sha256sum "$tarball" | cut -d' ' -f1)
if [ -z "$want" ] || [ "$want" != "$have" ]; then
    echo "run_fuzz: $tarball has sha256 $have, SOURCES.md lists '${want}'" >&2
    exit 2
fi
jpeg=$work/libjpeg-turbo-${have:0:16}
if [ ! -f "$jpeg/lib/libjpeg.a" ]; then
    echo "run_fuzz: building $tarball_name with the fuzzer's compiler into $jpeg"
    rm -rf "$jpeg" "$work/libjpeg-src"
    mkdir -p "$work/libjpeg-src"
    tar -xJf "$tarball" -C "$work/libjpeg-src" --strip-components=1
    (
        export AFL_USE_ASAN=1 AFL_QUIET=1 CC=afl-clang-fast
        cmake -S "$work/libjpeg-src" -B "$work/libjpeg-src/build" -DCMAKE_BUILD_TYPE=RelWithDebInfo \
            -DWITH_SIMD=0 -DENABLE_SHARED=OFF -DENABLE_STATIC=ON -DWITH_TURBOJPEG=OFF \
            -DWITH_JPEG7=OFF -DWITH_JPEG8=OFF >"$work/libjpeg-build.log" 2>&1
        cmake --build "$work/libjpeg-src/build" -j8 --target jpeg-static >>"$work/libjpeg-build.log" 2>&1
    ) || { tail -n 30 "$work/libjpeg-build.log" >&2; echo "run_fuzz: libjpeg-turbo did not build" >&2; exit 1; }
    mkdir -p "$jpeg.tmp/lib" "$jpeg.tmp/include"
    cp "$work/libjpeg-src/build/libjpeg.a" "$jpeg.tmp/lib/"
    cp "$work/libjpeg-src/build/jconfig.h" "$work/libjpeg-src/"{jpeglib.h,jmorecfg.h,jerror.h} "$jpeg.tmp/include/"
    mv "$jpeg.tmp" "$jpeg"
    rm -rf "$work/libjpeg-src"
fi

# 2. The harnesses, in a tree of their own, over that library.
tree=$work/afl
flags=""
if [ "${VORN_FUZZ_UNBOUNDED:-0}" = 1 ]; then
    tree=$work/afl-unbounded
    flags=-DVORN_FUZZ_UNBOUNDED
fi
echo "run_fuzz: building the harnesses in $tree"
(
    export AFL_USE_ASAN=1 AFL_USE_UBSAN=1 AFL_QUIET=1
    cmake -S "$root" -B "$tree" -DCMAKE_C_COMPILER=afl-clang-fast -DCMAKE_CXX_COMPILER=afl-clang-fast++ \
        -DCMAKE_BUILD_TYPE=RelWithDebInfo -DCMAKE_CXX_FLAGS="$flags" -DVORN_BUILD_BENCH=OFF \
        -DJPEG_INCLUDE_DIR="$jpeg/include" -DJPEG_LIBRARY="$jpeg/lib/libjpeg.a" >"$work/build.log" 2>&1
    cmake --build "$tree" -j8 --target "${harnesses[@]/#/vorn_fuzz_}" >>"$work/build.log" 2>&1
) || { tail -n 30 "$work/build.log" >&2; echo "run_fuzz: the harnesses did not build" >&2; exit 1; }

# 3. Fuzz them all at once.
# A container: the core pattern may pipe to a handler and CPUs may be shared
# with other jobs, neither of which matters to a bounded run.
unset ASAN_OPTIONS UBSAN_OPTIONS LSAN_OPTIONS  # afl-fuzz sets its own
export AFL_NO_UI=1 AFL_SKIP_CPUFREQ=1 AFL_I_DONT_CARE_ABOUT_MISSING_CRASHES=1 AFL_NO_AFFINITY=1
echo "run_fuzz: fuzzing ${harnesses[*]} for ${seconds} s"
declare -A pid
for h in "${harnesses[@]}"; do
    corpus=$here/corpus_$h
    extra=()
    if [ "$h" = jpeg ]; then
        corpus=$here/corpus
        extra=(-x "$here/jpeg.dict")
    fi
    rm -rf "$work/findings/$h"
    mkdir -p "$work/findings"
    afl-fuzz -i "$corpus" -o "$work/findings/$h" "${extra[@]}" -m none -t 2000 -V "$seconds" \
        -- "$tree/fuzz/vorn_fuzz_$h" >"$work/afl-fuzz-$h.log" 2>&1 &
    pid[$h]=$!
done
status=0
for h in "${harnesses[@]}"; do
    if ! wait "${pid[$h]}"; then
        tail -n 30 "$work/afl-fuzz-$h.log" >&2
        echo "run_fuzz: afl-fuzz of $h failed" >&2
        status=1
    fi
done
[ "$status" -eq 0 ] || exit 1

# 4. What each found.
found=0
for h in "${harnesses[@]}"; do
    out=$work/findings/$h/default
    stat() { awk -v k="$1" '$1 == k { print $3 }' "$out/fuzzer_stats"; }
    echo "run_fuzz: $h: $(stat execs_done) executions, $(stat edges_found) of $(stat total_edges) edges," \
        "$(stat corpus_count) inputs in the corpus, $(stat saved_crashes) crashes, $(stat saved_hangs) hangs"
    mapfile -t bad < <(find "$out/crashes" "$out/hangs" -type f -name 'id:*' 2>/dev/null | sort)
    for f in "${bad[@]}"; do
        echo "=== $f ($(wc -c <"$f") bytes)"
        od -A x -t x1z -v "$f" | head -n 8
        echo "--- replay:"
        timeout 10 "$tree/fuzz/vorn_fuzz_$h" <"$f" 2>&1 | head -n 40 || true
    done
    found=$((found + ${#bad[@]}))
done
if [ "$found" -eq 0 ]; then
    echo "run_fuzz: no crash and no hang"
    exit 0
fi
echo "run_fuzz: $found crash(es) or hang(s) found" >&2
exit 1
