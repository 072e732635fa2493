#!/usr/bin/env bash
# The serving benchmark: builds the Release tree build-bench, runs
# vorn_cam_serve against a board of the benchmark's own (at 38400 bit/s and
# unpaced, with 0, 1 and 50 stream clients; then against slow and flooding
# clients), writes bench/serve/results.md and prints it. About 3 minutes.
#   bash bench/serve/run_serve_bench.sh [seconds-per-phase-at-38400] [seconds-per-hostile-phase]
set -euo pipefail
cd "$(dirname "$0")/../.."

if ! command -v cmake >/dev/null || ! pkg-config --exists libmicrohttpd; then
  bash scripts/setup.sh
fi
build=build-bench
cmake -S . -B "$build" -DCMAKE_BUILD_TYPE=Release >/dev/null
cmake --build "$build" --target vorn_bench_serve vorn_cam_serve -j"$(nproc)" >/dev/null
bench_bin=$(find "$build" -name vorn_bench_serve -type f -perm -u+x | head -n1)
serve_bin=$(find "$build" -name vorn_cam_serve -type f -perm -u+x | head -n1)

out=bench/serve/results.md
tmp=$(mktemp)
trap 'rm -f "$tmp"' EXIT
{
  echo "# vorn_cam_serve benchmark"
  echo
  echo "Run on $(date -u '+%Y-%m-%d %H:%M UTC') with \`bash bench/serve/run_serve_bench.sh\` (Release build in $build),"
  echo "$(nproc) cores: $(grep -m1 'model name' /proc/cpuinfo | sed 's/.*: //'); load average at the start"
  echo "$(cut -d' ' -f1-3 /proc/loadavg) (1, 5, 15 min)."
  echo
  echo "Latency: from the moment the board's last byte of a frame is written to the line"
  echo "(a pseudo-terminal) to the moment the last byte of that frame's part reaches a"
  echo "client. CPU: time on a CPU of all the server's threads (/proc/PID/task/*/schedstat)"
  echo "per frame captured; per client, the difference to the run without clients divided"
  echo "by the number of clients (given for 50 clients only: one client's share is below the"
  echo "spread of the capture's own cost from run to run)."
  echo
  "$bench_bin" "$serve_bin" "${1:-20}" "${2:-20}"
} >"$tmp"
mv "$tmp" "$out"
trap - EXIT
cat "$out"
