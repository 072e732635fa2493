#!/usr/bin/env bash
# The Debian package that cpack makes from the build folder: its name and
# version, the dependencies dpkg-shlibdeps found, what lintian says of it,
# that apt would install it here (whether or not it is installed already),
# that its unpacked tree holds programs that run, and its copyright and
# changelog. Run as root, where the package is not installed and apt needs
# nothing else for it, it is also installed for real, checked, and removed.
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

# lintian: no error and no warning; and, as Debian builds its packages,
# every program hardened. A tree built without the optimiser or with a
# sanitizer has no checked copies of buffers.
if command -v lintian >/dev/null; then
    out=$(lintian --display-info --tag-display-limit 0 "$deb" 2>/dev/null)
    echo "lintian:${out:+$'\n'}$out"
    unoptimised='hardening-no-fortify-functions'
    grep -qxE 'CMAKE_BUILD_TYPE:[A-Z]+=(Release|RelWithDebInfo|MinSizeRel)' "$build/CMakeCache.txt" &&
        ! grep -qxE 'VORN_(SANITIZE|TSAN):BOOL=(ON|TRUE|1)' "$build/CMakeCache.txt" && unoptimised=none
    while IFS= read -r tag; do
        fail "lintian: $tag"
    done < <(grep -E '^[EW]: |^[A-Z]: vorn-cam: hardening-' <<<"$out" | grep -vF ": $unoptimised ")
else
    echo "note: no lintian (Debian package lintian); the package is not linted"
fi

# apt resolves the dependencies against this machine's packages: as an
# install where the package is missing or at another version, as a
# reinstall where this version is there already.
check_apt_install() {
    local reinstall=() out
    [ "$(installed_version vorn-cam)" = "$version" ] && reinstall=(--reinstall)
    if out=$(apt-get install --simulate --no-install-recommends "${reinstall[@]}" "$deb" 2>&1); then
        grep -qE '^Inst vorn-cam ' <<<"$out" || fail "apt-get --simulate ${reinstall[*]} would not install vorn-cam: $out"
        # What apt would install beside it, for the real install below.
        others=$(grep -E '^Inst ' <<<"$out" | grep -vE '^Inst vorn-cam ' || true)
        return 0
    elif grep -qiE 'permission denied|are you root|unable to lock' <<<"$out"; then
        echo "note: apt-get cannot run here ($(grep -iE 'permission|root|lock' <<<"$out" | head -1)); its check is left out"
        return 1
    else
        fail "apt-get install --simulate ${reinstall[*]} $deb failed: $out"
        return 1
    fi
}

# Installed for real, the package is there at its version, its files as
# dpkg recorded them, its programs run from the system's places, and apt
# still takes it (the case of a machine that has it). Removed afterwards, so
# that the machine is left as it was: only where it was not installed and
# apt would add nothing beside it. One test at a time on a machine does this.
remove_installed() {
    DEBIAN_FRONTEND=noninteractive apt-get purge -y -qq -o DPkg::Lock::Timeout=300 vorn-cam >/dev/null 2>&1
}
{ exec 9>>/tmp/vorn-cam-package-test.lock && flock 9; } 2>/dev/null ||
    echo "note: /tmp/vorn-cam-package-test.lock cannot be taken; another run of this test may install at the same time"
before=$(installed_version vorn-cam)
others=
if check_apt_install; then
    if [ -n "$before" ]; then
        echo "note: vorn-cam $before is installed here; it is left as it is"
    elif [ "$(id -u)" -ne 0 ]; then
        echo "note: not root; the package is not installed for real"
    elif [ -n "$others" ]; then
        echo "note: apt would install more than vorn-cam ($others); the package is not installed for real"
    else
        cleanup_commands+=(remove_installed)
        if ! out=$(DEBIAN_FRONTEND=noninteractive apt-get install -y -qq -o DPkg::Lock::Timeout=300 \
                       --no-install-recommends "$deb" 2>&1); then
            fail "apt-get install $deb failed: $out"
        else
            [ "$(installed_version vorn-cam)" = "$version" ] ||
                fail "after apt-get install, dpkg has vorn-cam at \"$(installed_version vorn-cam)\", not $version"
            out=$(dpkg --verify vorn-cam 2>&1)
            [ -z "$out" ] || fail "dpkg --verify vorn-cam: $out"
            for p in "$@"; do
                [ "$(dpkg -S "/usr/bin/$p" 2>/dev/null)" = "vorn-cam: /usr/bin/$p" ] || fail "dpkg does not know /usr/bin/$p as vorn-cam's"
            done
            for p in vorn_board_sim vorn_cam_grab vorn_cam_serve; do
                [ -x "/usr/bin/$p" ] && check_version "/usr/bin/$p" "$version"
            done
            check_apt_install
        fi
        remove_installed || fail "apt-get purge vorn-cam failed"
        cleanup_commands=()
        [ -z "$(installed_version vorn-cam)" ] || fail "vorn-cam is still installed after apt-get purge"
        for p in "$@"; do
            [ ! -e "/usr/bin/$p" ] || fail "/usr/bin/$p is left after apt-get purge vorn-cam"
        done
        echo "vorn-cam $version installed here, checked and removed"
    fi
fi
[ "$(installed_version vorn-cam)" = "$before" ] ||
    fail "vorn-cam was installed at \"$before\" before the test, and is at \"$(installed_version vorn-cam)\" after it"
exec 9>&-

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
