#!/usr/bin/env bash
# Builds the Windows programs and their packages (scripts/package-windows.sh:
# the zip and the MSI, in place of the cpack -G ZIP of before), a second MSI
# of a later version for the upgrade test, and the native test driver, then runs the Windows programs under
# Wine against the simulator, in a fresh Wine prefix, and checks the
# packages. Arguments go to the test program (--gtest_filter=...).
set -euo pipefail
cd "$(dirname "$0")/.."
# Nothing here reads standard input, and a closed one would be handed to the
# first pipe or file opened (CI may start this with none).
exec </dev/null

build_win=${VORN_WIN_BUILD:-build-win}
bash scripts/package-windows.sh >/dev/null
cmake -S . -B "$build_win" -DVORN_WINE_PROBE=ON >/dev/null
cmake --build "$build_win" -j"${VORN_JOBS:-8}" --target vorn_platform_probe vorn_show_args >/dev/null
version=$(sed -n 's/^CMAKE_PROJECT_VERSION:STATIC=//p' "$build_win/CMakeCache.txt")
zip=$PWD/$build_win/vorn-cam-$version-win64.zip
msi=$PWD/$build_win/vorn-cam-$version-win64.msi
# The same programs packed as the next patch version, which must replace
# this one when installed over it.
next=$(echo "$version" | awk -F. '{ printf "%d.%d.%d", $1, $2, $3 + 1 }')
bash scripts/package-windows.sh --msi-version "$next" "$PWD/$build_win/upgrade-test" >/dev/null
msi_next=$PWD/$build_win/upgrade-test/vorn-cam-$next-win64.msi
cmake -S . -B build -DCMAKE_BUILD_TYPE=RelWithDebInfo >/dev/null
cmake --build build -j"${VORN_JOBS:-8}" --target test_wine vorn_screenshot vorn_cam_grab vorn_cam_serve >/dev/null
VORN_WIN_READER=$PWD/$build_win/vorn_cam_serial.exe VORN_WIN_ZIP=$zip VORN_WIN_MSI=$msi VORN_WIN_MSI_NEXT=$msi_next \
  build/tests/test_wine "$@"
