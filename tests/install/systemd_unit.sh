#!/usr/bin/env bash
# The server's systemd unit as cmake --install puts it into a fresh prefix:
# systemd-analyze verify accepts an instance of it against the installed
# program (offline: no systemd needs to run), its sandbox rates as a small
# exposure, and its ExecStart, run as systemd runs it on an instance that
# names the simulator's pseudo-terminal, serves the board's picture.
#   systemd_unit.sh BUILD_DIR
set -uo pipefail
source "$(dirname "$0")/lib.sh"
build=$1
command -v systemd-analyze >/dev/null || skip "systemd-analyze is missing (Debian package systemd)"
command -v curl >/dev/null || skip "curl is missing"
make_scratch
prefix=$scratch/prefix
out=$(cmake --install "$build" --prefix "$prefix" 2>&1) || { fail "cmake --install failed: $out"; finish; }
[ -x "$prefix/bin/vorn_cam_serve" ] || skip "vorn_cam_serve is not built"
installed=$prefix/share/doc/vorn-cam/examples/vorn-cam-serve@.service
[ -f "$installed" ] || { fail "the unit is not installed"; finish; }
check_unit_text "$installed" "$prefix/bin/vorn_cam_serve"

# Outside a machine that runs systemd, verify still loads the unit files
# given; it checks the man page of Documentation= with man, found here on
# the installed MANPATH.
mkdir "$scratch/units"
cp "$installed" "$scratch/units/"
verify() {
    MANPATH=$prefix/share/man systemd-analyze verify "$scratch/units/$1" 2>&1
}
out=$(verify vorn-cam-serve@ttyUSB0.service)
status=$?
if [ $status -ne 0 ] && grep -qiE 'not booted|failed to (connect|initialize)|no such file or directory.*(/run/systemd|bus)' <<<"$out"; then
    skip "systemd-analyze verify cannot run here: $out"
fi
[ $status -eq 0 ] && [ -z "$out" ] || fail "systemd-analyze verify vorn-cam-serve@ttyUSB0.service (status $status): $out"

out=$(systemd-analyze security --offline=true --threshold=20 "$scratch/units/vorn-cam-serve@ttyUSB0.service" 2>&1)
status=$?
[ $status -eq 0 ] || fail "the unit's exposure is above 2.0 (status $status): $(grep -F 'Overall exposure' <<<"$out")"
echo "$(grep -F 'Overall exposure' <<<"$out")"

# The instance of the simulator's /dev/pts/N is pts-N, escaped as systemd
# escapes a path under /dev; its ExecStart with the unit's specifier and
# variables expanded, the listen address at a free port.
start_sim "$prefix/bin/vorn_board_sim" || finish
device=$(readlink -f "$scratch/link")
[[ $device == /dev/* ]] || { fail "the simulator's device $device is not under /dev"; finish; }
instance=$(systemd-escape -- "${device#/dev/}")
out=$(verify "vorn-cam-serve@$instance.service")
[ -z "$out" ] || fail "systemd-analyze verify vorn-cam-serve@$instance.service: $out"
line=$(sed -n 's/^ExecStart=//p' "$installed")
line=${line//%I/$(systemd-escape --unescape -- "$instance")}
line=${line//'${VORN_CAM_SERVE_LISTEN}'/127.0.0.1:0}
line=${line//'$VORN_CAM_SERVE_OPTIONS'/}
[[ $line == *[%\$]* ]] && fail "ExecStart holds a specifier or variable this test does not know: $line"
read -r -a command <<<"$line"
"${command[@]}" >"$scratch/serve.out" 2>"$scratch/serve.err" &
cleanup_pids+=($!)
url=
for ((i = 0; i < 200; i++)); do
    url=$(grep -oE 'http://127\.0\.0\.1:[0-9]+/' "$scratch/serve.err" "$scratch/serve.out" 2>/dev/null | head -1 | sed 's/^[^:]*://')
    [ -n "$url" ] && break
    kill -0 "${cleanup_pids[-1]}" 2>/dev/null || break
    sleep 0.05
done
if [ -z "$url" ]; then
    fail "the unit's ExecStart (${command[*]}) did not start serving: $(cat "$scratch/serve.err")"
else
    # 503 until the first frame is in.
    for ((i = 0; i < 600; i++)); do
        code=$(curl -s --max-time 10 -o "$scratch/snapshot.jpg" -w '%{http_code}' "${url}snapshot.jpg")
        [ "$code" = 503 ] || break
        sleep 0.05
    done
    [ "$code" = 200 ] || fail "the unit's ExecStart answers ${url}snapshot.jpg with $code: $(cat "$scratch/serve.err")"
    [ "$(head -c 2 "$scratch/snapshot.jpg" 2>/dev/null | od -An -tx1 | tr -d ' ')" = ffd8 ] ||
        fail "the unit's ExecStart serves no JPEG at ${url}snapshot.jpg"
fi
finish
