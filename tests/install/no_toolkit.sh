#!/usr/bin/env bash
# Without FLTK the build skips the reader, says so, and still builds grab,
# the server and the simulator, which run; no file of that tree reads a
# header of the toolkit or of X11, and neither grab nor the server (of that
# tree or of the normal one) is linked against either.
#   no_toolkit.sh SOURCE_DIR CMAKE CXX_COMPILER C_COMPILER GRAB SERVE
set -uo pipefail
source "$(dirname "$0")/lib.sh"
source_dir=$1 cmake=$2 cxx=$3 cc=$4
normal_programs=("$5" "$6")
make_scratch
build=$scratch/build

# The libraries of a program that belong to the toolkit or the window system.
toolkit_libraries() {
    ldd "$1" | awk '{print $1}' | grep -E '^lib(fltk[a-z_]*|X[A-Za-z0-9]*|xcb[a-z0-9-]*)\.so'
}

check_no_toolkit_libraries() {
    local program=$1 out
    [ -x "$program" ] || { fail "$program is not built"; return; }
    out=$(ldd "$program" 2>&1) || { fail "ldd $program failed: $out"; return; }
    out=$(toolkit_libraries "$program")
    [ -z "$out" ] || fail "$program is linked against the toolkit or X11: $(tr '\n' ' ' <<<"$out")"
}

for p in "${normal_programs[@]}"; do
    check_no_toolkit_libraries "$p"
done

# A tree of its own, configured as on a machine without FLTK (its headers are
# installed here, so the depfiles below show whether anything still reads them).
out=$("$cmake" -S "$source_dir" -B "$build" -DCMAKE_DISABLE_FIND_PACKAGE_FLTK=ON -DVORN_BUILD_TESTS=OFF \
    -DVORN_BUILD_BENCH=OFF -DCMAKE_BUILD_TYPE=Debug -DCMAKE_CXX_COMPILER="$cxx" -DCMAKE_C_COMPILER="$cc" 2>&1) ||
    { fail "configuring without FLTK failed: $out"; finish; }
grep -qF 'vorn_cam_serial (the reader) is skipped' <<<"$out" ||
    fail "configuring without FLTK does not say that the reader is skipped: $out"
out=$("$cmake" --build "$build" -j4 2>&1) || { fail "building without FLTK failed: $(tail -30 <<<"$out")"; finish; }

tree_programs=("$build/vorn_cam_grab" "$build/vorn_cam_serve")
for p in "${tree_programs[@]}"; do
    check_no_toolkit_libraries "$p"
done
[ -x "$build/sim/vorn_board_sim" ] || fail "vorn_board_sim is not built without FLTK"
[ ! -e "$build/vorn_cam_serial" ] || fail "vorn_cam_serial is built though FLTK is absent"

# Every object's depfile names the headers its source read.
depfiles=$(find "$build" -name '*.o.d' | wc -l)
[ "$depfiles" -gt 0 ] || fail "the tree without FLTK has no depfiles to check"
out=$(find "$build" -name '*.o.d' -exec grep -lE '/(FL|X11)/' {} + 2>/dev/null)
[ -z "$out" ] || fail "sources read headers of the toolkit or X11 without FLTK: $(tr '\n' ' ' <<<"$out")"

# Installed, the tree has no reader, nor its page or completion.
out=$("$cmake" --install "$build" --prefix "$scratch/prefix" 2>&1) || fail "cmake --install without FLTK failed: $out"
for p in vorn_cam_grab vorn_cam_serve vorn_board_sim; do
    [ -x "$scratch/prefix/bin/$p" ] || fail "bin/$p is not installed without FLTK"
done
for f in bin/vorn_cam_serial share/man/man1/vorn_cam_serial.1.gz share/bash-completion/completions/vorn_cam_serial; do
    [ ! -e "$scratch/prefix/$f" ] || fail "$f is installed though the reader is not built"
done

# grab of that tree captures a frame from its simulator; the server answers.
if start_sim "$build/sim/vorn_board_sim"; then
    out=$(cd "$scratch" && "$build/vorn_cam_grab" -t gray8 -o frame-%d.png "$scratch/link" 2>&1)
    status=$?
    [ $status -eq 0 ] || fail "vorn_cam_grab without FLTK ended with $status: $out"
    [ "$(head -c 4 "$scratch/frame-1.png" 2>/dev/null | od -An -tx1 | tr -d ' ')" = 89504e47 ] ||
        fail "vorn_cam_grab without FLTK wrote no PNG frame: $out"
fi
check_version "$build/vorn_cam_serve" "$(package_version "$build")"
finish
