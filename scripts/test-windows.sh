#!/usr/bin/env bash
# Builds the Windows programs (scripts/build-windows.sh) and the native test
# driver, then runs the Windows reader under Wine against the simulator, in a
# fresh Wine prefix. Arguments go to the test program (--gtest_filter=...).
set -euo pipefail
cd "$(dirname "$0")/.."
# Nothing here reads standard input, and a closed one would be handed to the
# first pipe or file opened (CI may start this with none).
exec </dev/null

bash scripts/build-windows.sh >/dev/null
build_win=${VORN_WIN_BUILD:-build-win}
cmake -S . -B "$build_win" -DVORN_WINE_PROBE=ON >/dev/null
cmake --build "$build_win" -j"${VORN_JOBS:-8}" --target vorn_platform_probe >/dev/null
cmake -S . -B build -DCMAKE_BUILD_TYPE=RelWithDebInfo >/dev/null
cmake --build build -j"${VORN_JOBS:-8}" --target test_wine vorn_screenshot >/dev/null
VORN_WIN_READER=$PWD/$build_win/vorn_cam_serial.exe build/tests/test_wine "$@"
