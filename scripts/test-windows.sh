#!/usr/bin/env bash
# Builds the Windows programs (scripts/build-windows.sh), their package
# (cpack -G ZIP) and the native test driver, then runs the Windows programs
# under Wine against the simulator, in a fresh Wine prefix, and checks the
# package. Arguments go to the test program (--gtest_filter=...).
set -euo pipefail
cd "$(dirname "$0")/.."
# Nothing here reads standard input, and a closed one would be handed to the
# first pipe or file opened (CI may start this with none).
exec </dev/null

bash scripts/build-windows.sh >/dev/null
build_win=${VORN_WIN_BUILD:-build-win}
cmake -S . -B "$build_win" -DVORN_WINE_PROBE=ON >/dev/null
cmake --build "$build_win" -j"${VORN_JOBS:-8}" --target vorn_platform_probe vorn_show_args >/dev/null
# The package the tests unpack.
(cd "$build_win" && rm -f vorn-cam-*-win64.zip && cpack -G ZIP >/dev/null)
zip=$(ls "$PWD/$build_win"/vorn-cam-*-win64.zip)
cmake -S . -B build -DCMAKE_BUILD_TYPE=RelWithDebInfo >/dev/null
cmake --build build -j"${VORN_JOBS:-8}" --target test_wine vorn_screenshot vorn_cam_grab >/dev/null
VORN_WIN_READER=$PWD/$build_win/vorn_cam_serial.exe VORN_WIN_ZIP=$zip build/tests/test_wine "$@"
