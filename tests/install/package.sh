#!/usr/bin/env bash
# The Debian packages that cpack makes from the build folder, one for each
# install component: vorn-cam (the programs), libvorncam0 (the library),
# libvorncam-dev (what a program is built against) and, where the Python
# module is built, python3-vorncam. Their names and version, the
# dependencies dpkg-shlibdeps found and those between them, the files of
# each where Debian has them (the library in the multiarch folder under its
# soname, no RPATH anywhere), what lintian says of them, that apt would
# install them here (whether or not they are installed already), that their
# unpacked tree holds programs that run, and their copyright and changelog.
# Run as root, where they are not installed and apt needs nothing else for
# them, they are also installed for real, checked (the program of
# docs/library.md built against them), and removed.
#   package.sh BUILD_DIR PROGRAM...
set -uo pipefail
source "$(dirname "$0")/lib.sh"
build=$1
shift
version=$(package_version "$build") || { fail "no package version in $build/CPackConfig.cmake"; finish; }
command -v dpkg-shlibdeps >/dev/null || skip "dpkg-shlibdeps is missing (Debian package dpkg-dev)"
source_dir=$(cd "$(dirname "$0")/../.." && pwd)
make_scratch

out=$(cpack -G DEB --config "$build/CPackConfig.cmake" -B "$scratch/out" 2>&1) ||
    { fail "cpack failed: $out"; finish; }
# The packages, by the components the build has.
components=$(sed -nE 's/^set\(CPACK_COMPONENTS_ALL "([^"]+)"\)$/\1/p' "$build/CPackConfig.cmake" | tr ';' ' ')
packages=(vorn-cam libvorncam0 libvorncam-dev)
[[ " $components " == *" python "* ]] && packages+=(python3-vorncam)
declare -A deb_of
for d in "$scratch"/out/*.deb; do
    [ -f "$d" ] && deb_of[$(dpkg-deb -f "$d" Package)]=$d
done
[ ${#deb_of[@]} -eq ${#packages[@]} ] ||
    fail "cpack made the packages ${!deb_of[*]}, not ${packages[*]}: $out"
debs=()
for p in "${packages[@]}"; do
    [ -n "${deb_of[$p]:-}" ] || { fail "cpack made no package $p: $out"; finish; }
    debs+=("${deb_of[$p]}")
    echo "package: $(basename "${deb_of[$p]}")"
    [ "$(dpkg-deb -f "${deb_of[$p]}" Version)" = "$version" ] ||
        fail "$p's version is $(dpkg-deb -f "${deb_of[$p]}" Version), not $version"
    [ "$(dpkg-deb -f "${deb_of[$p]}" Source)" = vorn-cam ] || fail "$p is not built from the source vorn-cam"
done
deb=${deb_of[vorn-cam]}

depends=$(dpkg-deb -f "$deb" Depends)
echo "Depends: $depends"
for lib in libjpeg62-turbo libfltk1.3 libc6; do
    grep -qE "(^|, )$lib( |,|$)" <<<"$depends" || fail "Depends does not name $lib: $depends"
done
# The programs link the library of this very build; its development
# files and the module depend on it alike.
for p in vorn-cam libvorncam-dev python3-vorncam; do
    [ -n "${deb_of[$p]:-}" ] || continue
    grep -qE "(^|, )libvorncam0 \(= $version\)(,|$)" <<<"$(dpkg-deb -f "${deb_of[$p]}" Depends)" ||
        fail "$p does not depend on libvorncam0 (= $version): $(dpkg-deb -f "${deb_of[$p]}" Depends)"
done

# Each package's files where Debian has them.
multiarch=$(dpkg-architecture -qDEB_HOST_MULTIARCH 2>/dev/null || gcc -print-multiarch)
files_of() { dpkg-deb -c "${deb_of[$1]}" | awk '{ print $6 }' | sed 's|^\./|/|' | grep -v '/$'; }
lib=/usr/lib/$multiarch
for f in "$lib/libvorncam.so.0" "$lib/libvorncam.so.$version" /usr/share/doc/libvorncam0/copyright; do
    files_of libvorncam0 | grep -qxF "$f" || fail "libvorncam0 does not hold $f"
done
[ -z "$(files_of libvorncam0 | grep -vE "^($lib/libvorncam\.so\.|/usr/share/(doc|lintian)/)")" ] ||
    fail "libvorncam0 holds more than the library: $(files_of libvorncam0)"
for f in /usr/include/vorncam/vorncam.h "$lib/libvorncam.so" "$lib/pkgconfig/vorn-cam.pc" \
         "$lib/cmake/VornCam/VornCamConfig.cmake" "$lib/cmake/VornCam/VornCamConfigVersion.cmake" \
         /usr/share/doc/libvorncam-dev/copyright; do
    files_of libvorncam-dev | grep -qxF "$f" || fail "libvorncam-dev does not hold $f"
done
[ "$(files_of libvorncam-dev | grep -c '^/usr/include/')" -eq 1 ] ||
    fail "libvorncam-dev holds more headers than vorncam/vorncam.h: $(files_of libvorncam-dev | grep '^/usr/include/')"
files_of vorn-cam | grep -q libvorncam && fail "vorn-cam holds files of the library: $(files_of vorn-cam | grep libvorncam)"
dpkg-deb -e "${deb_of[libvorncam0]}" "$scratch/control"
grep -qxF "libvorncam 0 libvorncam0 (>= $version)" "$scratch/control/shlibs" 2>/dev/null ||
    fail "libvorncam0's shlibs file does not name it: $(cat "$scratch/control/shlibs" 2>&1)"
grep -qxF "activate-noawait ldconfig" "$scratch/control/triggers" 2>/dev/null ||
    fail "libvorncam0 does not trigger ldconfig: $(cat "$scratch/control/triggers" 2>&1)"
if [ -n "${deb_of[python3-vorncam]:-}" ]; then
    grep -qE "(^|, )python3-numpy( |,|$)" <<<"$(dpkg-deb -f "${deb_of[python3-vorncam]}" Depends)" ||
        fail "python3-vorncam does not depend on python3-numpy: $(dpkg-deb -f "${deb_of[python3-vorncam]}" Depends)"
    files_of python3-vorncam | grep -qE '^/usr/lib/python3/dist-packages/vorncam' ||
        fail "python3-vorncam holds no module in /usr/lib/python3/dist-packages: $(files_of python3-vorncam)"
fi

# The description tells what each program of the package is for.
description=$(dpkg-deb -f "$deb" Description)
for p in "$@"; do
    has_word "$p" <<<"$description" || fail "the package's description does not name $p: $description"
done

# lintian: no error and no warning; and, as Debian builds its packages,
# every program hardened. A tree built without the optimiser or with a
# sanitizer has no checked copies of buffers.
if command -v lintian >/dev/null; then
    out=$(lintian --display-info --tag-display-limit 0 "${debs[@]}" 2>/dev/null)
    echo "lintian:${out:+$'\n'}$out"
    unoptimised='hardening-no-fortify-functions'
    grep -qxE 'CMAKE_BUILD_TYPE:[A-Z]+=(Release|RelWithDebInfo|MinSizeRel)' "$build/CMakeCache.txt" &&
        ! grep -qxE 'VORN_(SANITIZE|TSAN):BOOL=(ON|TRUE|1)' "$build/CMakeCache.txt" && unoptimised=none
    while IFS= read -r tag; do
        fail "lintian: $tag"
    done < <(grep -E '^[EW]: |^[A-Z]: [a-z0-9.+-]+: hardening-' <<<"$out" | grep -vF ": $unoptimised ")
else
    echo "note: no lintian (Debian package lintian); the package is not linted"
fi

# apt resolves the dependencies against this machine's packages: as an
# install where the packages are missing or at another version, as a
# reinstall where this version is there already.
all_installed() {
    local p
    for p in "${packages[@]}"; do
        [ "$(installed_version "$p")" = "$version" ] || return 1
    done
}
check_apt_install() {
    local reinstall=() out p
    all_installed && reinstall=(--reinstall)
    if out=$(apt-get install --simulate --no-install-recommends "${reinstall[@]}" "${debs[@]}" 2>&1); then
        for p in "${packages[@]}"; do
            grep -qE "^Inst $p " <<<"$out" || fail "apt-get --simulate ${reinstall[*]} would not install $p: $out"
        done
        # What apt would install beside them, for the real install below.
        others=$(grep -E '^Inst ' <<<"$out" | grep -vE "^Inst ($(IFS='|'; echo "${packages[*]}")) " || true)
        return 0
    elif grep -qiE 'permission denied|are you root|unable to lock' <<<"$out"; then
        echo "note: apt-get cannot run here ($(grep -iE 'permission|root|lock' <<<"$out" | head -1)); its check is left out"
        return 1
    else
        fail "apt-get install --simulate ${reinstall[*]} ${debs[*]} failed: $out"
        return 1
    fi
}

# Installed for real, the packages are there at their version, their files
# as dpkg recorded them, the programs run from the system's places, the
# program of docs/library.md builds against the system's libvorncam with
# pkg-config and CMake alone and runs, and apt still takes them (the case
# of a machine that has them). Removed afterwards, so that the machine is
# left as it was: only where none was installed and apt would add nothing
# beside them. One test at a time on a machine does this.
remove_installed() {
    DEBIAN_FRONTEND=noninteractive apt-get purge -y -qq -o DPkg::Lock::Timeout=300 "${packages[@]}" >/dev/null 2>&1
}
installed_versions() {
    local p
    for p in "${packages[@]}"; do
        printf '%s=%s ' "$p" "$(installed_version "$p")"
    done
}
{ exec 9>>/tmp/vorn-cam-package-test.lock && flock 9; } 2>/dev/null ||
    echo "note: /tmp/vorn-cam-package-test.lock cannot be taken; another run of this test may install at the same time"
before=$(installed_versions)
none_before=$(for p in "${packages[@]}"; do printf '%s= ' "$p"; done)
others=
if check_apt_install; then
    if [ "$before" != "$none_before" ]; then
        echo "note: some of the packages are installed here ($before); they are left as they are"
    elif [ "$(id -u)" -ne 0 ]; then
        echo "note: not root; the packages are not installed for real"
    elif [ -n "$others" ]; then
        echo "note: apt would install more than the packages ($others); they are not installed for real"
    else
        cleanup_commands+=(remove_installed)
        if ! out=$(DEBIAN_FRONTEND=noninteractive apt-get install -y -qq -o DPkg::Lock::Timeout=300 \
                       --no-install-recommends "${debs[@]}" 2>&1); then
            fail "apt-get install ${debs[*]} failed: $out"
        else
            for p in "${packages[@]}"; do
                [ "$(installed_version "$p")" = "$version" ] ||
                    fail "after apt-get install, dpkg has $p at \"$(installed_version "$p")\", not $version"
                out=$(dpkg --verify "$p" 2>&1)
                [ -z "$out" ] || fail "dpkg --verify $p: $out"
            done
            for p in "$@"; do
                [ "$(dpkg -S "/usr/bin/$p" 2>/dev/null)" = "vorn-cam: /usr/bin/$p" ] || fail "dpkg does not know /usr/bin/$p as vorn-cam's"
            done
            [ "$(dpkg -S "$lib/libvorncam.so.0" 2>/dev/null)" = "libvorncam0: $lib/libvorncam.so.0" ] ||
                fail "dpkg does not know $lib/libvorncam.so.0 as libvorncam0's"
            for p in vorn_board_sim vorn_cam_grab vorn_cam_serve; do
                [ -x "/usr/bin/$p" ] && check_version "/usr/bin/$p" "$version"
            done
            # The loader finds the library through its cache, which the
            # trigger made.
            # Read whole: grep -q would end the listing early, and pipefail
            # would take its SIGPIPE for a miss.
            ldconfig -p | grep -F "libvorncam.so.0 (" >/dev/null || fail "the loader's cache does not hold libvorncam.so.0"
            check_library_tree /usr "$version" "$source_dir/docs/library.md"
            check_apt_install
        fi
        remove_installed || fail "apt-get purge ${packages[*]} failed"
        cleanup_commands=()
        [ "$(installed_versions)" = "$none_before" ] || fail "still installed after apt-get purge: $(installed_versions)"
        for p in "$@"; do
            [ ! -e "/usr/bin/$p" ] || fail "/usr/bin/$p is left after apt-get purge vorn-cam"
        done
        [ ! -e "$lib/libvorncam.so.0" ] || fail "$lib/libvorncam.so.0 is left after apt-get purge libvorncam0"
        echo "${packages[*]} $version installed here, checked and removed"
    fi
fi
[ "$(installed_versions)" = "$before" ] ||
    fail "the packages were installed as \"$before\" before the test, and are as \"$(installed_versions)\" after it"
exec 9>&-

for d in "${debs[@]}"; do
    dpkg-deb -x "$d" "$scratch/root" || { fail "dpkg-deb -x $d failed"; finish; }
done
# No file of the packages names a library path of its own: the library is
# in the loader's own folder, where the unpacked tree's loader is told to
# look here.
while IFS= read -r -d '' f; do
    if file -b "$f" | grep -q '^ELF'; then
        out=$(readelf -d "$f" 2>/dev/null | grep -E '\((RPATH|RUNPATH)\)')
        [ -z "$out" ] || fail "${f#"$scratch/root"} has a library path of its own: $out"
    fi
done < <(find "$scratch/root" -type f -print0)
LD_LIBRARY_PATH=$scratch/root$lib check_installed_tree "$scratch/root/usr" "$version" "$@"

# Debian's places: the copyright file and the changelog in each package's
# own folder, the first a plain file; vorn-cam's copyright names every
# library the programs were found to need.
for p in "${packages[@]}"; do
    [ -f "$scratch/root/usr/share/doc/$p/copyright" ] && [ ! -L "$scratch/root/usr/share/doc/$p/copyright" ] ||
        fail "usr/share/doc/$p/copyright is not a plain file"
    [ -f "$scratch/root/usr/share/doc/$p/changelog.gz" ] || fail "usr/share/doc/$p/changelog.gz is missing"
done
doc=$scratch/root/usr/share/doc/vorn-cam
for dep in $(sed -E 's/ *\([^)]*\)//g; s/[,|]/ /g' <<<"$depends"); do
    # The sanitizers' runtimes, of a build made to test, ship in no package;
    # the library is this source's own.
    [[ $dep =~ ^lib(asan|ubsan|tsan|lsan)[0-9]+$ ]] && continue
    [ "$dep" = libvorncam0 ] && continue
    grep -oE '[[:alnum:]+.-]+' "$doc/copyright" | grep -qxF "$dep" || fail "the copyright file does not name the dependency $dep"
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
