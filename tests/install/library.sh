#!/usr/bin/env bash
# libvorncam as a user builds against it: the build folder installed into a
# fresh prefix, the program of docs/library.md (taken from the page itself,
# with its pkg-config command and its CMakeLists.txt) built against that
# tree with pkg-config and with find_package(VornCam), and each run against
# the installed simulator: its frame.pgm must be, byte for byte, the file
# the installed vorn_cam_grab saves of the same frame.
#   library.sh BUILD_DIR SOURCE_DIR
set -uo pipefail
source "$(dirname "$0")/lib.sh"
build=$1
source_dir=$2
page=$source_dir/docs/library.md
version=$(package_version "$build") || { fail "no package version in $build/CPackConfig.cmake"; finish; }
command -v pkg-config >/dev/null || skip "pkg-config is missing"
make_scratch
prefix=$scratch/prefix
out=$(cmake --install "$build" --prefix "$prefix" 2>&1) || { fail "cmake --install failed: $out"; finish; }

# The library under its soname, in the library folder the pkg-config file names.
pc=$(find "$prefix" -name vorn-cam.pc)
[ -n "$pc" ] || { fail "no vorn-cam.pc is installed"; finish; }
pcdir=$(dirname "$pc")
libdir=$(dirname "$pcdir")
[ "$(readlink "$libdir/libvorncam.so")" = libvorncam.so.0 ] || fail "libvorncam.so is not a link to libvorncam.so.0"
[ "$(readlink "$libdir/libvorncam.so.0")" = "libvorncam.so.$version" ] ||
    fail "libvorncam.so.0 is not a link to libvorncam.so.$version"
soname=$(objdump -p "$libdir/libvorncam.so.$version" 2>/dev/null | awk '$1 == "SONAME" { print $2 }')
[ "$soname" = libvorncam.so.0 ] || fail "the library's soname is \"$soname\", not libvorncam.so.0"
[ -f "$prefix/include/vorncam/vorncam.h" ] || fail "include/vorncam/vorncam.h is not installed"
# Only the public header: none of the driver's or the platform's.
extra=$(find "$prefix/include" -type f ! -path "*/vorncam/vorncam.h")
[ -z "$extra" ] || fail "headers beside vorncam.h are installed: $extra"

export PKG_CONFIG_PATH=$pcdir
[ "$(pkg-config --modversion vorn-cam)" = "$version" ] ||
    fail "pkg-config --modversion vorn-cam: $(pkg-config --modversion vorn-cam 2>&1), not $version"
flags=$(pkg-config --cflags --libs vorn-cam 2>&1) || fail "pkg-config --cflags --libs vorn-cam: $flags"
for want in "-I$prefix/include" "-L$libdir" -lvorncam; do
    has_word "$want" <<<"$flags" || fail "pkg-config --cflags --libs vorn-cam gives \"$flags\", without $want"
done
grep -qF "$build" "$pc" && fail "vorn-cam.pc names the build folder: $(cat "$pc")"

# The page's program, its build command and its CMakeLists.txt, as written there.
block() {  # language, the text its first line starts with
    awk -v lang="$1" -v head="$2" '
        $0 == "```" lang { on = 1; text = ""; next }
        on && $0 == "```" { on = 0; if (index(text, head) == 1) { printf "%s", text; exit } ; next }
        on { text = text $0 "\n" }' "$page"
}
mkdir -p "$scratch/src"
block cpp "// save_frame.cpp" >"$scratch/src/save_frame.cpp"
block cmake "cmake_minimum_required" >"$scratch/src/CMakeLists.txt"
command_line=$(block sh "c++ ")
[ -s "$scratch/src/save_frame.cpp" ] || fail "docs/library.md holds no save_frame.cpp"
grep -q "find_package(VornCam" "$scratch/src/CMakeLists.txt" || fail "docs/library.md holds no CMakeLists.txt with find_package(VornCam)"
grep -q "pkg-config --cflags --libs vorn-cam" <<<"$command_line" || fail "docs/library.md builds with no pkg-config: $command_line"
lines=$(grep -c . "$scratch/src/save_frame.cpp")
[ "$lines" -le 30 ] || fail "the page's program has $lines lines of code: no longer a short example"

out=$(cd "$scratch/src" && bash -c "$command_line" 2>&1) || fail "the page's pkg-config build failed: $out"
out=$(cmake -S "$scratch/src" -B "$scratch/cmake" -DCMAKE_PREFIX_PATH="$prefix" 2>&1 &&
      cmake --build "$scratch/cmake" 2>&1) || fail "the page's CMake build against find_package(VornCam) failed: $out"

# Each program's frame against grab's of the same frame, each on a fresh simulator.
sim=$prefix/bin/vorn_board_sim
grab_frame() {
    start_sim "$sim" || return 1
    out=$(cd "$scratch" && "$prefix/bin/vorn_cam_grab" -q -t gray8 -n 3 -o grab-%d.pgm "$scratch/link" 2>&1) ||
        fail "the installed vorn_cam_grab failed: $out"
    kill "${cleanup_pids[-1]}" 2>/dev/null
    wait "${cleanup_pids[-1]}" 2>/dev/null
}
run_program() {  # name, program, environment...
    local name=$1 program=$2
    shift 2
    rm -rf "$scratch/run" && mkdir "$scratch/run"
    start_sim "$sim" || return
    out=$(cd "$scratch/run" && env "$@" "$program" "$scratch/link" 2>&1)
    local status=$?
    kill "${cleanup_pids[-1]}" 2>/dev/null
    wait "${cleanup_pids[-1]}" 2>/dev/null
    [ $status -eq 0 ] || { fail "$name ended with $status: $out"; return; }
    cmp -s "$scratch/run/frame.pgm" "$scratch/grab-3.pgm" ||
        fail "$name's frame.pgm is not grab's frame 3 ($(head -c 16 "$scratch/run/frame.pgm" 2>/dev/null | od -An -c | head -1))"
}
grab_frame
[ -s "$scratch/grab-3.pgm" ] || { fail "grab saved no frame 3"; finish; }
[ -x "$scratch/src/save_frame" ] && run_program "the pkg-config build" "$scratch/src/save_frame" LD_LIBRARY_PATH="$libdir"
[ -x "$scratch/cmake/save_frame" ] && run_program "the CMake build" "$scratch/cmake/save_frame"

# A failure ends the program with grab's words and exit status.
if [ -x "$scratch/cmake/save_frame" ]; then
    out=$("$scratch/cmake/save_frame" "$scratch/no-such-port" 2>&1)
    status=$?
    [ $status -eq 2 ] || fail "save_frame on a missing port ended with $status, not 2 (no such device)"
    grep -qF "$scratch/no-such-port: no such device" <<<"$out" || fail "save_frame on a missing port said: $out"
fi
finish
