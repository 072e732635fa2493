#!/usr/bin/env bash
# The Windows reader's benchmark: cross-builds vorn_cam_serial.exe
# (scripts/build-windows.sh), builds the Release tree build-bench, and runs
# the Windows reader under Wine beside the Linux reader at 38400 bit/s for
# each of the six types, all in one run; writes bench/wine/results.md and
# prints it. About a minute once the libraries are built.
#   bash bench/wine/run_wine_bench.sh
set -euo pipefail
cd "$(dirname "$0")/../.."
exec </dev/null

bash scripts/build-windows.sh >/dev/null
exe=$PWD/${VORN_WIN_BUILD:-build-win}/vorn_cam_serial.exe
build=build-bench
cmake -S . -B "$build" -DCMAKE_BUILD_TYPE=Release >/dev/null
cmake --build "$build" --target vorn_bench_wine vorn_cam_serial -j"$(nproc)" >/dev/null
bench_bin=$(find "$build" -name vorn_bench_wine -type f -perm -u+x | head -n1)

out=bench/wine/results.md
tmp=$(mktemp)
trap 'rm -f "$tmp"' EXIT
{
  echo "# The Windows reader under Wine"
  echo
  echo "Run on $(date -u '+%Y-%m-%d %H:%M UTC') with \`bash bench/wine/run_wine_bench.sh\` (the Linux reader from the"
  echo "Release build in $build, the Windows reader from scripts/build-windows.sh), $(nproc) cores:"
  echo "$(grep -m1 'model name' /proc/cpuinfo | sed 's/.*: //'); load average at the start $(cut -d' ' -f1-3 /proc/loadavg)"
  echo "(1, 5, 15 min)."
  echo
} >"$tmp"
status=0
"$bench_bin" "$exe" >>"$tmp" || status=$?
cp "$tmp" "$out"
cat "$out"
exit $status
