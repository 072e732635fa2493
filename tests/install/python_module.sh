#!/usr/bin/env bash
# The Python module as a user gets it: from the Debian packages that cpack
# makes of the build folder (as package.sh makes them), unpacked into a
# scratch root, and from cmake --install into a fresh prefix. In each, the
# module is in Python's module folder there (usr/lib/python3/dist-packages,
# PREFIX/lib/python3/dist-packages), its package depends on python3-numpy,
# and Debian's python3 imports it from there, with the library of the same
# tree (not the build folder's, not the system's), and takes a frame from
# the simulator installed beside it: from the prefix by the module's own
# path to the library ($ORIGIN), from the packages, which have no such path
# (the library is in the loader's folder there), with LD_LIBRARY_PATH into
# the scratch root.
#   python_module.sh BUILD_DIR PYTHON3
set -uo pipefail
source "$(dirname "$0")/lib.sh"
build=$1
python=$2
[ -x "$python" ] || skip "no $python"
"$python" -c 'import numpy' 2>/dev/null || skip "$python has no numpy (Debian package python3-numpy)"
command -v dpkg-deb >/dev/null || skip "dpkg-deb is missing"
make_scratch

# check_module ROOT FOLDER LD_LIBRARY_PATH: the module in FOLDER under the
# tree ROOT (bin/, lib/...) imports and takes a frame, with that loader
# path (empty: none).
check_module() {
    local root=$1 folder=$2 ld_path=$3 out lib
    local modules=("$folder"/vorncam.*.so)
    [ -f "${modules[0]}" ] || { fail "no vorncam module in ${folder#"$scratch"/}"; return; }
    lib=$(find "$root" -name libvorncam.so.0 | head -1)
    [ -n "$lib" ] || { fail "no libvorncam.so.0 under ${root#"$scratch"/}"; return; }
    # As the issue's user types it, from a folder with nothing of ours in it.
    out=$(cd / && env -u PYTHONPATH PYTHONPATH="$folder" LD_LIBRARY_PATH="$ld_path" "$python" -c "import vorncam" 2>&1) ||
        fail "python3 -c \"import vorncam\" from ${folder#"$scratch"/}: $out"
    start_sim "$root/bin/vorn_board_sim" || return
    out=$(cd / && env -u PYTHONPATH PYTHONPATH="$folder" LD_LIBRARY_PATH="$ld_path" "$python" - "$scratch/link" <<'EOF' 2>&1
import os, sys, vorncam
with vorncam.open(sys.argv[1], type="gray8") as cam:
    frame = cam.grab()
assert frame.image.shape == (60, 80) and frame.number == 1, frame
libraries = {line.split()[-1] for line in open("/proc/self/maps") if "libvorncam" in line}
print(os.path.realpath(vorncam.__file__))
print(*sorted(os.path.realpath(l) for l in libraries))
EOF
    ) || { fail "the module installed in ${folder#"$scratch"/} took no frame: $out"; return; }
    kill "${cleanup_pids[-1]}" 2>/dev/null
    [ "$(sed -n 1p <<<"$out")" = "$(realpath "${modules[0]}")" ] || fail "imported $(sed -n 1p <<<"$out"), not ${modules[0]}"
    [ "$(sed -n 2p <<<"$out")" = "$(realpath "$lib")" ] || fail "the module ran with $(sed -n 2p <<<"$out"), not $lib"
    echo "imported from ${folder#"$scratch"/}, with ${lib#"$scratch"/}: a frame taken"
}

# The packages, all unpacked into one root, as they would be installed.
out=$(cpack -G DEB --config "$build/CPackConfig.cmake" -B "$scratch/out" 2>&1) || { fail "cpack failed: $out"; finish; }
module_deb=
for deb in "$scratch"/out/*.deb; do
    [ -f "$deb" ] || continue
    dpkg-deb -x "$deb" "$scratch/root" || fail "dpkg-deb -x $deb failed"
    contents=$(dpkg-deb -c "$deb") || fail "dpkg-deb -c $deb failed"
    grep -qE ' \./usr/lib/python3/dist-packages/vorncam\.[^/]*\.so$' <<<"$contents" && module_deb=$deb
done
if [ -z "$module_deb" ]; then
    fail "no package holds usr/lib/python3/dist-packages/vorncam.*.so"
else
    depends=$(dpkg-deb -f "$module_deb" Depends)
    echo "$(basename "$module_deb"): Depends: $depends"
    grep -qE '(^|, )python3-numpy( |,|$)' <<<"$depends" || fail "$(basename "$module_deb") does not depend on python3-numpy: $depends"
    # The Python whose version the module's file name holds.
    version=$("$python" -c 'import sys; print("%d.%d" % sys.version_info[:2])')
    grep -qF "python3 (>= $version~)" <<<"$depends" && grep -qF "python3 (<< ${version%.*}.$((${version#*.} + 1)))" <<<"$depends" ||
        fail "$(basename "$module_deb") does not hold python3 to $version: $depends"
    module=$(echo "$scratch"/root/usr/lib/python3/dist-packages/vorncam.*.so)
    if readelf -d "$module" 2>/dev/null | grep -qE '\((RPATH|RUNPATH)\)'; then
        fail "the package's module has a library path: $(readelf -d "$module" | grep -E 'RPATH|RUNPATH')"
    fi
    check_module "$scratch/root/usr" "$scratch/root/usr/lib/python3/dist-packages" \
        "$(dirname "$(find "$scratch/root" -name libvorncam.so.0 | head -1)")"
fi

out=$(cmake --install "$build" --prefix "$scratch/prefix" 2>&1) || { fail "cmake --install failed: $out"; finish; }
check_module "$scratch/prefix" "$scratch/prefix/lib/python3/dist-packages" ""
finish
