#!/usr/bin/env bash
# The Debian package that cpack makes from the build folder: its name and
# version, the dependencies dpkg-shlibdeps found, that apt would install it
# here, and that its unpacked tree holds programs that run.
#   package.sh BUILD_DIR PROGRAM...
set -uo pipefail
source "$(dirname "$0")/lib.sh"
build=$1
shift
version=$(package_version "$build") || { fail "no package version in $build/CPackConfig.cmake"; finish; }
command -v dpkg-shlibdeps >/dev/null || skip "dpkg-shlibdeps is missing (Debian package dpkg-dev)"
make_scratch

out=$(cpack -G DEB --config "$build/CPackConfig.cmake" -B "$scratch/out" 2>&1) ||
    { fail "cpack failed: $out"; finish; }
debs=("$scratch"/out/*.deb)
[ ${#debs[@]} -eq 1 ] && [ -f "${debs[0]}" ] || { fail "cpack made no single package: $out"; finish; }
deb=${debs[0]}
echo "package: $(basename "$deb")"

[ "$(dpkg-deb -f "$deb" Package)" = vorn-cam ] || fail "the package is not named vorn-cam"
[ "$(dpkg-deb -f "$deb" Version)" = "$version" ] || fail "the package's version is $(dpkg-deb -f "$deb" Version), not $version"
depends=$(dpkg-deb -f "$deb" Depends)
echo "Depends: $depends"
for lib in libjpeg62-turbo libfltk1.3 libc6; do
    grep -qE "(^|, )$lib( |,|$)" <<<"$depends" || fail "Depends does not name $lib: $depends"
done

# The description tells what each program of the package is for.
description=$(dpkg-deb -f "$deb" Description)
for p in "$@"; do
    has_word "$p" <<<"$description" || fail "the package's description does not name $p: $description"
done

# apt resolves the dependencies against this machine's packages.
if out=$(apt-get install --simulate --no-install-recommends "$deb" 2>&1); then
    grep -qE '^Inst vorn-cam ' <<<"$out" || fail "apt-get --simulate would not install vorn-cam: $out"
elif grep -qiE 'permission denied|are you root|unable to lock' <<<"$out"; then
    echo "note: apt-get cannot run here ($(grep -iE 'permission|root|lock' <<<"$out" | head -1)); its check is left out"
else
    fail "apt-get install --simulate $deb failed: $out"
fi

dpkg-deb -x "$deb" "$scratch/root" || { fail "dpkg-deb -x failed"; finish; }
check_installed_tree "$scratch/root/usr" "$version" "$@"
finish
