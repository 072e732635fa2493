#!/usr/bin/env bash
# cmake --install of the build folder into a fresh prefix gives programs that
# run, manual pages that man finds and renders, completion files that
# complete, and the documentation.
#   install_tree.sh BUILD_DIR PROGRAM...
set -uo pipefail
source "$(dirname "$0")/lib.sh"
build=$1
shift
version=$(package_version "$build") || { fail "no package version in $build/CPackConfig.cmake"; finish; }
make_scratch
prefix=$scratch/prefix
out=$(cmake --install "$build" --prefix "$prefix" 2>&1) || { fail "cmake --install failed: $out"; finish; }
check_installed_tree "$prefix" "$version" "$@"
finish
