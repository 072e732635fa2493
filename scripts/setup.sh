#!/usr/bin/env bash
# Installs what the project needs that is missing (Debian packages), then
# configures and builds. Without options it installs only what the build
# and scripts/run.sh need; --test-deps (scripts/test.sh passes it) adds what
# the tests, the static analysis, the fuzzing and the benchmarks run. With
# --asan it also builds the ASan/UBSan tree, with --tsan the
# ThreadSanitizer tree (build-tsan: the tests of the programs' threads and
# what they run). Does nothing but the build when everything is there.
set -euo pipefail
cd "$(dirname "$0")/.."

test_deps=false
for flag in "$@"; do
  case "$flag" in --test-deps) test_deps=true ;; esac
done

# The build (the tests and benchmarks are built by default, and run.sh
# takes its screenshot with the tests' vorn_screenshot under Xvfb).
packages=(cmake make g++ pkg-config libfltk1.3-dev libjpeg62-turbo-dev libturbojpeg0-dev libgd-dev libpng-dev libx11-dev
          libmicrohttpd-dev libcrypt-dev libgtest-dev libbenchmark-dev xvfb)
packages+=(pybind11-dev python3-dev python3-numpy)  # the Python module vorncam
if $test_deps; then
  packages+=(groff-base man-db dpkg-dev python3-serial libjpeg-turbo-progs imagemagick)  # the tests
  packages+=(curl ffmpeg chromium apache2-utils wrk)  # vorn_cam_serve's tests and benchmark
  packages+=(systemd lintian)  # systemd-analyze verify of the server's unit; lintian on the package
  packages+=(cppcheck clang-tidy valgrind)  # scripts/check.sh, scripts/valgrind.sh
  packages+=(clang afl++)  # fuzz/run_fuzz.sh
  packages+=(strace)  # bench/run_bench.sh counts system calls with it
  packages+=(python3-pytest python3-pil python3-opencv)  # the Python module's tests
fi
missing=()
for p in "${packages[@]}"; do
  dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q 'install ok installed' || missing+=("$p")
done
if [ ${#missing[@]} -gt 0 ]; then
  echo "setup: installing ${missing[*]}"
  sudo=""
  [ "$(id -u)" -ne 0 ] && sudo=sudo
  $sudo apt-get update -qq
  DEBIAN_FRONTEND=noninteractive $sudo apt-get install -y -qq "${missing[@]}" >/dev/null
fi

jobs=$(nproc)
cmake -S . -B build -DCMAKE_BUILD_TYPE=RelWithDebInfo >/dev/null
cmake --build build -j"$jobs" >/dev/null
for flag in "$@"; do
  case "$flag" in
  --asan)
    cmake -S . -B build-asan -DCMAKE_BUILD_TYPE=Debug -DVORN_SANITIZE=ON -DVORN_BUILD_BENCH=OFF >/dev/null
    cmake --build build-asan -j"$jobs" >/dev/null
    ;;
  --tsan)
    cmake -S . -B build-tsan -DCMAKE_BUILD_TYPE=RelWithDebInfo -DVORN_TSAN=ON -DVORN_BUILD_BENCH=OFF >/dev/null
    # test_serve builds every test_serve_* program (tests/CMakeLists.txt).
    cmake --build build-tsan -j"$jobs" --target test_serve test_capture_run test_serial test_fanout >/dev/null
    ;;
  --test-deps)
    ;;
  *)
    echo "setup: unknown option $flag" >&2
    exit 64
    ;;
  esac
done
