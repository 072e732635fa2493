#!/usr/bin/env bash
# The benchmark: builds the Release tree build-bench, runs the line
# benchmarks (driver and real program against the board simulator) and the
# kernel benchmarks, writes bench/results.md and prints it. About 5 minutes.
#   bash bench/run_bench.sh [section...]   sections: line idle fast memory kernels (default: all)
set -euo pipefail
cd "$(dirname "$0")/.."

sections=("$@")
[ ${#sections[@]} -eq 0 ] && sections=(line idle fast memory kernels)

if ! command -v cmake >/dev/null || ! command -v Xvfb >/dev/null || [ ! -e /usr/include/benchmark/benchmark.h ]; then
  bash scripts/setup.sh
fi

build=build-bench
jobs=$(nproc)
cmake -S . -B "$build" -DCMAKE_BUILD_TYPE=Release >/dev/null
targets=(vorn_bench_line vorn_cam_serial vorn_board_sim)
have_kernels=0
if [ -f bench/CMakeLists.txt ] && grep -q vorn_bench_kernels bench/CMakeLists.txt; then
  targets+=(vorn_bench_kernels)
  have_kernels=1
fi
cmake --build "$build" --target "${targets[@]}" -j"$jobs" >/dev/null

line_bin=$(find "$build" -name vorn_bench_line -type f -perm -u+x | head -n1)
kernels_bin=$(find "$build" -name vorn_bench_kernels -type f -perm -u+x | head -n1)

tmp=$(mktemp)
trap 'rm -f "$tmp" "$tmp.json"' EXIT

{
  echo "# Benchmark results"
  echo
  echo "Run on $(date -u '+%Y-%m-%d %H:%M UTC') with \`bash bench/run_bench.sh\` (Release build in $build)."
  echo
  echo "| machine | |"
  echo "|---|---|"
  echo "| CPU | $(grep -m1 'model name' /proc/cpuinfo | sed 's/.*: //') |"
  echo "| cores | $(nproc) online ($(grep -c '^processor' /proc/cpuinfo) in /proc/cpuinfo) |"
  echo "| kernel | $(uname -sr) |"
  echo "| memory | $(awk '/MemTotal/ {printf "%.1f GiB", $2 / 1048576}' /proc/meminfo) |"
  echo
} >"$tmp"

for s in "${sections[@]}"; do
  case "$s" in
  line | idle | fast | memory)
    echo "run_bench: $s ..." >&2
    "$line_bin" "$s" >>"$tmp"
    ;;
  kernels)
    echo "run_bench: kernels ..." >&2
    {
      echo "## 5. Kernels (vorn_bench_kernels, Google Benchmark)"
      echo
      if [ $have_kernels -eq 0 ] || [ -z "$kernels_bin" ]; then
        echo "Not built: bench/CMakeLists.txt has no vorn_bench_kernels target."
      else
        "$kernels_bin" --benchmark_format=json --benchmark_out_format=json --benchmark_out="$tmp.json" >/dev/null
        if command -v jq >/dev/null; then
          echo "Time per call (CPU time), and throughput where the benchmark counts bytes or items."
          echo
          echo "| benchmark | time | CPU | iterations | bytes/s | items/s |"
          echo "|---|---:|---:|---:|---:|---:|"
          jq -r '.benchmarks[] | select(.run_type != "aggregate")
                 | "| \(.name) | \(.real_time | . * 100 | round / 100) \(.time_unit) | \(.cpu_time | . * 100 | round / 100) \(.time_unit) | \(.iterations) | \(if .bytes_per_second then (.bytes_per_second / 1e6 | . * 10 | round / 10 | tostring) + " MB/s" else "" end) | \(if .items_per_second then (.items_per_second / 1e6 | . * 100 | round / 100 | tostring) + " M/s" else "" end) |"' \
            "$tmp.json"
        else
          echo '```'
          "$kernels_bin" --benchmark_format=console
          echo '```'
        fi
      fi
      echo
    } >>"$tmp"
    ;;
  *)
    echo "run_bench: unknown section $s" >&2
    exit 2
    ;;
  esac
done

mv "$tmp" bench/results.md
trap - EXIT
rm -f "$tmp.json"
cat bench/results.md
