#!/usr/bin/env bash
# Installs the Debian packages the Windows build and its Wine tests need
# (a cross compiler with the posix thread model, the tools the libraries'
# own builds use, Wine, and what the packages are made and checked with:
# msitools' wixl and msibuild for the installer, icoutils' wrestool and
# Python's XML parser for the programs' resources) when any is missing, and
# selects the compilers' posix alternatives: the win32 thread model has no
# std::thread.
set -euo pipefail

packages=(g++-mingw-w64-x86-64-posix gcc-mingw-w64-x86-64-posix binutils-mingw-w64-x86-64
          mingw-w64-x86-64-dev libz-mingw-w64-dev
          wine wine64 nasm autoconf automake libtool autopoint make cmake pkg-config xvfb
          groff-base git unzip wixl msitools icoutils python3)
missing=()
for p in "${packages[@]}"; do
  dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q 'install ok installed' || missing+=("$p")
done
sudo=""
[ "$(id -u)" -ne 0 ] && sudo=sudo
if [ ${#missing[@]} -gt 0 ]; then
  echo "setup-windows: installing ${missing[*]}"
  $sudo apt-get update -qq
  DEBIAN_FRONTEND=noninteractive $sudo apt-get install -y -qq "${missing[@]}" >/dev/null
fi
for tool in gcc g++; do
  want=/usr/bin/x86_64-w64-mingw32-$tool-posix
  if [ "$(readlink -f /usr/bin/x86_64-w64-mingw32-$tool)" != "$(readlink -f $want)" ]; then
    $sudo update-alternatives --set x86_64-w64-mingw32-$tool $want >/dev/null
  fi
done
