#!/usr/bin/env bash
# The serving benchmark: builds the Release tree build-bench, runs
# vorn_cam_serve and, beside it in the same run, the baseline servers of this
# folder (one thread with epoll, with and without a full decode, and one
# thread per client) against a board of the benchmark's own (at 38400 bit/s and unpaced,
# with 0, 1, 10, 50, 200 and 1,000 stream clients; then vorn_cam_serve
# against slow and flooding clients, bodies that never end, slow clients
# over thousands of addresses, and wrk's kept connections), writes
# bench/serve/results.md and prints it. About 13 minutes.
#   bash bench/serve/run_serve_bench.sh [seconds-per-phase-at-38400] [seconds-per-hostile-phase]
set -euo pipefail
cd "$(dirname "$0")/../.."

if ! command -v cmake >/dev/null || ! command -v wrk >/dev/null || ! pkg-config --exists libmicrohttpd; then
  bash scripts/setup.sh --test-deps
fi
build=build-bench
# The machine may be shared: at most 8 compilers at once.
jobs=$(nproc)
[ "$jobs" -gt 8 ] && jobs=8
cmake -S . -B "$build" -DCMAKE_BUILD_TYPE=Release >/dev/null
cmake --build "$build" --target vorn_bench_serve vorn_bench_serve_baseline vorn_bench_serve_epoll vorn_cam_serve -j"$jobs" >/dev/null
bench_bin=$(find "$build" -name vorn_bench_serve -type f -perm -u+x | head -n1)
baseline_bin=$(find "$build" -name vorn_bench_serve_baseline -type f -perm -u+x | head -n1)
epoll_bin=$(find "$build" -name vorn_bench_serve_epoll -type f -perm -u+x | head -n1)
serve_bin=$(find "$build" -name vorn_cam_serve -type f -perm -u+x | head -n1)

out=bench/serve/results.md
tmp=$(mktemp)
trap 'rm -f "$tmp"' EXIT
{
  echo "# vorn_cam_serve benchmark"
  echo
  echo "Run on $(date -u '+%Y-%m-%d %H:%M UTC') with \`bash bench/serve/run_serve_bench.sh\` (Release build in $build),"
  echo "$(nproc) cores: $(grep -m1 'model name' /proc/cpuinfo | sed 's/.*: //'); load average at the start"
  echo "$(cut -d' ' -f1-3 /proc/loadavg) (1, 5, 15 min); descriptor limit $(ulimit -Hn) (hard)."
  echo
  echo "Each figure of vorn_cam_serve (\"ours\") stands beside the same figure of three baselines,"
  echo "the same job done the simplest fast ways. The one-thread baseline,"
  echo "bench/serve/vorn_bench_serve_epoll.cpp, the stronger: blocking reads of 64 KiB on the line,"
  echo "memchr for the end marker, the next capture command sent as soon as a frame is whole, and"
  echo "between frames one epoll set for every client in the same thread, each part written with one"
  echo "writev, a client still busy with an older part taking the newest when done; \"one-thread +"
  echo "decode\" is the same with every frame first decoded in full (libjpeg, to RGB), as a server"
  echo "that checks its frames does. The thread-per-client baseline,"
  echo "bench/serve/vorn_bench_serve_baseline.cpp: the same reads of the line in a capture thread, one"
  echo "thread per client that waits for a newer frame and sends it with one poll and one writev,"
  echo "skipping to the newest. All take the same board, one after the other for each load, the"
  echo "first of each round turning from load to load."
  echo
  "$bench_bin" "$serve_bin" "$baseline_bin" "$epoll_bin" "${1:-10}" "${2:-20}"
} >"$tmp"
mv "$tmp" "$out"
trap - EXIT
cat "$out"
