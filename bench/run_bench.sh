#!/usr/bin/env bash
# The benchmark: builds the Release tree build-bench, measures the reader on
# its line against a sender whose answers are prepared before the run (the
# real windowed reader at 38400 bit/s, the driver on fast lines, each beside
# a minimal 4 KiB chunk reader), what a frame costs after it arrived, the
# reader's memory, and the kernels; writes bench/results.md and prints it.
# About 3 minutes. A full run then runs the server's, the Windows reader's
# and the Python module's benchmarks (the last adds its section to
# bench/results.md).
#   bash bench/run_bench.sh [section...]
# Sections: reader driver costs checks memory syscalls kernels. Naming some runs and prints
# only those, leaving bench/results.md as the last full run wrote it.
set -euo pipefail
cd "$(dirname "$0")/.."

sections=("$@")
full=0
if [ ${#sections[@]} -eq 0 ]; then
  sections=(reader driver costs checks memory syscalls kernels)
  full=1
fi
line_sections=()
run_kernels=0
for s in "${sections[@]}"; do
  case "$s" in
  reader | driver | costs | checks | memory | syscalls) line_sections+=("$s") ;;
  kernels) run_kernels=1 ;;
  *)
    echo "run_bench: unknown section $s" >&2
    exit 2
    ;;
  esac
done

if ! command -v cmake >/dev/null || ! command -v Xvfb >/dev/null || ! command -v strace >/dev/null || [ ! -e /usr/include/benchmark/benchmark.h ]; then
  bash scripts/setup.sh --test-deps
fi
# Every system call of a reader is counted through the kernel's tracepoint,
# which needs tracefs; without it only read and write calls are counted.
if [ ! -e /sys/kernel/tracing/events/raw_syscalls ] && [ "$(id -u)" = 0 ]; then
  mount -t tracefs tracefs /sys/kernel/tracing 2>/dev/null || true
fi

build=build-bench
jobs=$(nproc)
cmake -S . -B "$build" -DCMAKE_BUILD_TYPE=Release >/dev/null
targets=(vorn_bench_line vorn_cam_serial)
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

started=$(date +%s)
{
  echo "# Benchmark results"
  echo
  echo "Run on $(date -u '+%Y-%m-%d %H:%M UTC') with \`bash bench/run_bench.sh\` (Release build in $build)."
  echo
  echo "| machine | |"
  echo "|---|---|"
  echo "| CPU | $(grep -m1 'model name' /proc/cpuinfo | sed 's/.*: //') |"
  echo "| cores | $(nproc) online ($(grep -c '^processor' /proc/cpuinfo) in /proc/cpuinfo) |"
  echo "| load average at start | $(cut -d' ' -f1-3 /proc/loadavg) (1, 5, 15 min) |"
  echo "| kernel | $(uname -sr) |"
  echo "| memory | $(awk '/MemTotal/ {printf "%.1f GiB", $2 / 1048576}' /proc/meminfo) |"
  echo
} >"$tmp"

if [ ${#line_sections[@]} -gt 0 ]; then
  "$line_bin" "${line_sections[@]}" >>"$tmp"
fi

if [ $run_kernels -eq 1 ]; then
  echo "run_bench: kernels ..." >&2
  {
    echo "## 6. Kernels (vorn_bench_kernels, Google Benchmark)"
    echo
    if [ $have_kernels -eq 0 ] || [ -z "$kernels_bin" ]; then
      echo "Not built: bench/CMakeLists.txt has no vorn_bench_kernels target."
    else
      "$kernels_bin" --benchmark_format=json --benchmark_out_format=json --benchmark_out="$tmp.json" >/dev/null
      if command -v jq >/dev/null; then
        echo "Wall and CPU time per call; throughput in bytes written per second (expansions, memcpy) or"
        echo "frames per second (decode). \"vs memcpy\" is the kernel's output rate over memcpy's for the same"
        echo "output size (gray or RGB)."
        echo
        echo "| benchmark | time (us) | CPU (us) | iterations | throughput | vs memcpy |"
        echo "|---|---:|---:|---:|---:|---:|"
        jq -r '
          def us(t; u): if u == "ns" then t / 1000 elif u == "ms" then t * 1000 elif u == "s" then t * 1e6 else t end;
          def r2: . * 100 | round / 100;
          [.benchmarks[] | select(.run_type != "aggregate")] as $b
          | ($b | map(select(.name | test("memcpy_gray"))) | .[0].bytes_per_second) as $mg
          | ($b | map(select(.name | test("memcpy_rgb"))) | .[0].bytes_per_second) as $mr
          | $b[]
          | (if (.name | test("gray|memcpy_gray")) then $mg elif (.name | test("rgb")) then $mr else null end) as $m
          | "| \(.name) | \(us(.real_time; .time_unit) | r2) | \(us(.cpu_time; .time_unit) | r2) | \(.iterations) | \(
              if .bytes_per_second then (.bytes_per_second / 1e6 | round | tostring) + " MB/s"
              elif .items_per_second then (.items_per_second | round | tostring) + " frames/s"
              else "" end) | \(
              if .bytes_per_second and $m then (.bytes_per_second / $m | r2 | tostring) else "" end) |"' \
          "$tmp.json"
      else
        echo '```'
        "$kernels_bin" --benchmark_format=console
        echo '```'
      fi
    fi
    echo
  } >>"$tmp"
fi

echo "The measuring took $(($(date +%s) - started)) s." >>"$tmp"
if [ $full -eq 1 ]; then
  cp "$tmp" bench/results.md
fi
cat "$tmp"

# The HTTP server has a benchmark of its own, with its own results file.
if [ $full -eq 1 ] && [ -x bench/serve/run_serve_bench.sh ]; then
  echo
  bash bench/serve/run_serve_bench.sh
fi

# The Windows reader under Wine beside the Linux reader: its own results file.
if [ $full -eq 1 ] && [ -x bench/wine/run_wine_bench.sh ]; then
  echo
  bash bench/wine/run_wine_bench.sh
fi

# The Python module beside grab: a section of its own at the end of
# bench/results.md.
if [ $full -eq 1 ] && [ -x bench/python/run_python_bench.sh ]; then
  echo
  bash bench/python/run_python_bench.sh
fi
