#!/usr/bin/env bash
# The Debian package that cpack makes from the build folder: its name and
# version, the dependencies dpkg-shlibdeps found, that apt would install it
# here, that its unpacked tree holds programs that run, and its copyright
# and changelog.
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

# Debian's places: the copyright file and the changelog in the package's own
# folder, the first a plain file; the copyright names every library the
# programs were found to need.
doc=$scratch/root/usr/share/doc/vorn-cam
[ -f "$doc/copyright" ] && [ ! -L "$doc/copyright" ] || fail "usr/share/doc/vorn-cam/copyright is not a plain file"
for lib in $(sed -E 's/ *\([^)]*\)//g; s/[,|]/ /g' <<<"$depends"); do
    # The sanitizers' runtimes, of a build made to test, ship in no package.
    [[ $lib =~ ^lib(asan|ubsan|tsan|lsan)[0-9]+$ ]] && continue
    grep -oE '[[:alnum:]+.-]+' "$doc/copyright" | grep -qxF "$lib" || fail "the copyright file does not name the dependency $lib"
done
# The package's paths that the documentation names (to run the example,
# to copy the udev rule or the unit) are in it.
n=0
for path in $(grep -rhoE '/usr/share/doc/vorn-cam/[[:alnum:]_./@-]*[[:alnum:]_@-]' --include='*.md' "$doc" | sort -u); do
    n=$((n + 1))
    [ -e "$scratch/root$path" ] || fail "the documentation names $path, which the package does not hold"
done
[ $n -ge 2 ] || fail "the documentation names only $n paths of the package's documentation"
# The unit names the program where the package puts it.
if [ -x "$scratch/root/usr/bin/vorn_cam_serve" ]; then
    check_unit_text "$doc/examples/vorn-cam-serve@.service" /usr/bin/vorn_cam_serve
fi
finish
