#!/usr/bin/env bash
# Makes the Windows packages: builds the programs (scripts/build-windows.sh),
# installs them stripped into a staging folder, and makes from that one tree
#   build-win/vorn-cam-VERSION-win64.zip   (cmake -E tar)
#   build-win/vorn-cam-VERSION-win64.msi   (wixl, then msibuild for the PATH)
# so that both hold the same bytes (strip stamps each program it writes
# with the time).
# VERSION is the project's (CMakeLists.txt).
#   --msi-version VERSION DIR   only the installer, at VERSION, into DIR, from
#                               the programs as built: the upgrade test's
#                               later package
#   VORN_WIN_BUILD              build folder (default build-win)
set -euo pipefail
cd "$(dirname "$0")/.."
root=$PWD
build=${VORN_WIN_BUILD:-$root/build-win}
[[ $build = /* ]] || build=$root/$build

msi_version=
out=$build
if [ "${1:-}" = --msi-version ]; then
  [ $# -eq 3 ] || { echo "usage: $0 [--msi-version VERSION DIR]" >&2; exit 64; }
  msi_version=$2
  out=$3
else
  [ $# -eq 0 ] || { echo "usage: $0 [--msi-version VERSION DIR]" >&2; exit 64; }
  VORN_WIN_BUILD=$build bash scripts/build-windows.sh >/dev/null
fi
version=$(sed -n 's/^CMAKE_PROJECT_VERSION:STATIC=//p' "$build/CMakeCache.txt")
[ -n "$version" ] || { echo "package-windows: $build is not configured" >&2; exit 1; }
msi_version=${msi_version:-$version}
# An MSI's version: three numbers (Windows Installer compares only those).
[[ $msi_version =~ ^[0-9]+\.[0-9]+\.[0-9]+$ ]] || {
  echo "package-windows: $msi_version is no MSI version (three numbers)" >&2
  exit 64
}

# The installed tree, under the zip's top folder.
gen=$build/package
name=vorn-cam-$version-win64
stage=$gen/$name
rm -rf "$stage" "$gen/msi"
mkdir -p "$gen/msi" "$out"
cmake --install "$build" --prefix "$stage" --strip >/dev/null

if [ "$out" = "$build" ]; then
  rm -f "$build/$name.zip"
  (cd "$gen" && cmake -E tar cf "$build/$name.zip" --format=zip "$name")
fi

# 1. Every installed file a component of its own (wixl-heat names each by
#    its path, so a file keeps its component from one version to the next).
#    wixl takes every name relative to the folder it runs in.
cd "$gen"
(cd "$name" && find . -type f | sed "s|^\./|$name/|" | LC_ALL=C sort) |
  wixl-heat -p "$name/" --directory-ref INSTALLDIR --component-group InstalledFiles --var var.StageDir --win64 \
    >msi/files.wxs
msi=$gen/msi/vorn-cam-$msi_version-win64.msi
wixl -a x64 -D Version="$msi_version" -D StageDir="$name" -D Win64=yes -o "$msi" vorn-cam.wxs msi/files.wxs
cd "$root"

# 2. The system PATH's entry, which wixl cannot write: a row of the
#    Environment table ("=-*PATH": set at install, removed at uninstall, the
#    system's variable; "[~];" appends it to the value there), and the two
#    standard actions that apply the table, at their usual places.
#    An IDT file: the columns, their types, the table and its key, the row.
printf '%s\r\n' $'Environment\tName\tValue\tComponent_' $'s72\tl255\tL255\ts72' $'Environment\tEnvironment' \
  $'SystemPath\t=-*PATH\t[~];[INSTALLDIR]bin\tPathEntry' >"$gen/msi/Environment.idt"
msibuild "$msi" -i "$gen/msi/Environment.idt"
msibuild "$msi" -q "INSERT INTO \`InstallExecuteSequence\` (\`Action\`, \`Sequence\`) VALUES ('RemoveEnvironmentStrings', 3300)"
msibuild "$msi" -q "INSERT INTO \`InstallExecuteSequence\` (\`Action\`, \`Sequence\`) VALUES ('WriteEnvironmentStrings', 5200)"

mv "$msi" "$out/"
echo "package-windows: $out/vorn-cam-$msi_version-win64.msi"
if [ "$out" = "$build" ]; then
  echo "package-windows: $build/$name.zip"
fi
