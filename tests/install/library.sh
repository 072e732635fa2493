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
command -v pkg-config >/dev/null || skip "pkg-config is missing (Debian package pkgconf)"
make_scratch
prefix=$scratch/prefix
out=$(cmake --install "$build" --prefix "$prefix" 2>&1) || { fail "cmake --install failed: $out"; finish; }
check_library_tree "$prefix" "$version" "$page" "$build"

finish
