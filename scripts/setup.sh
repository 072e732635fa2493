#!/usr/bin/env bash
# Installs what the project needs that is missing (Debian packages), then
# configures and builds. With --asan it also builds the sanitizer tree.
# Does nothing but the build when everything is there.
set -euo pipefail
cd "$(dirname "$0")/.."

packages=(cmake make g++ clang pkg-config libfltk1.3-dev libjpeg62-turbo-dev libturbojpeg0-dev libgd-dev libpng-dev libx11-dev
          libgtest-dev libbenchmark-dev xvfb afl++
          groff-base man-db dpkg-dev python3-serial
          libjpeg-turbo-progs imagemagick)
packages+=(cppcheck clang-tidy valgrind)  # scripts/check.sh, scripts/valgrind.sh
packages+=(libmicrohttpd-dev libcrypt-dev curl ffmpeg chromium apache2-utils wrk)  # vorn_cam_serve, its tests and benchmark
packages+=(systemd)  # systemd-analyze verify of the server's unit
packages+=(strace)  # bench/run_bench.sh counts system calls with it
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
if [ "${1:-}" = "--asan" ]; then
  cmake -S . -B build-asan -DCMAKE_BUILD_TYPE=Debug -DVORN_SANITIZE=ON -DVORN_BUILD_BENCH=OFF >/dev/null
  cmake --build build-asan -j"$jobs" >/dev/null
fi
