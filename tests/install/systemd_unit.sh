#!/usr/bin/env bash
# The server's systemd unit as cmake --install puts it into a fresh prefix:
# systemd-analyze verify accepts an instance of it against the installed
# program (offline: no systemd needs to run), with the drop-in of a password
# file too, its sandbox rates as a small exposure, and its ExecStart, run as
# systemd runs it on an instance that names the simulator's
# pseudo-terminal, serves the board's picture: within the unit's socket
# families (the same seccomp filter as systemd's, by RESTRICT_FAMILIES), on
# a loopback address, and on every address with a password file as the
# drop-in hands it over; its threads and memory well within the unit's
# bounds, and every library it loads where the unit lets it run code.
#   systemd_unit.sh BUILD_DIR [RESTRICT_FAMILIES]
set -uo pipefail
source "$(dirname "$0")/lib.sh"
build=$1
restrict=${2:-}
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
# The drop-in of a password file, as the unit's comment gives it.
mkdir "$scratch/units/vorn-cam-serve@.service.d"
sed -n '/^#   \[Service\]$/,/^#$/p' "$installed" | grep -A2 -B1 LoadCredential= | sed 's/^#   //' \
    >"$scratch/units/vorn-cam-serve@.service.d/auth.conf"
grep -qE '^LoadCredential=htpasswd:' "$scratch/units/vorn-cam-serve@.service.d/auth.conf" &&
    grep -qF -- '--auth-file %d/htpasswd' "$scratch/units/vorn-cam-serve@.service.d/auth.conf" ||
    fail "the unit's comment gives no drop-in with LoadCredential= for --auth-file: $(cat "$scratch/units/vorn-cam-serve@.service.d/auth.conf")"
out=$(verify vorn-cam-serve@ttyUSB0.service)
[ -z "$out" ] || fail "systemd-analyze verify with the password file's drop-in: $out"
rm -r "$scratch/units/vorn-cam-serve@.service.d"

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
# The socket families the unit allows, for the filter that stands in for
# systemd's; that the filter holds is seen on a socket it must refuse.
read -r -a families <<<"$(sed -n 's/^RestrictAddressFamilies=//p' "$installed")"
sandbox=()
if [ -z "$restrict" ]; then
    echo "note: no vorn_restrict_families; the ExecStart runs with every socket family"
elif out=$("$restrict" "${families[@]}" -- /usr/bin/python3 -c 'import socket; socket.socket(socket.AF_PACKET)' 2>&1); then
    fail "under $restrict ${families[*]}, a socket of AF_PACKET was made"
elif [ $? -eq 77 ]; then
    echo "note: $out; the ExecStart runs with every socket family"
else
    grep -qF 'Errno 97' <<<"$out" || fail "the socket of AF_PACKET failed, but not with EAFNOSUPPORT: $out"
    sandbox=("$restrict" "${families[@]}" --)
fi

# Runs the unit's ExecStart (sandboxed as above) with VORN_CAM_SERVE_LISTEN
# $1 and VORN_CAM_SERVE_OPTIONS $2, and waits for it to serve; sets url and
# serve_pid (empty when it did not start).
serve_exec_start() {
    local line command i
    line=$(sed -n 's/^ExecStart=//p' "$installed")
    line=${line//%I/$(systemd-escape --unescape -- "$instance")}
    line=${line//'${VORN_CAM_SERVE_LISTEN}'/$1}
    line=${line//'$VORN_CAM_SERVE_OPTIONS'/$2}
    [[ $line == *[%\$]* ]] && fail "ExecStart holds a specifier or variable this test does not know: $line"
    read -r -a command <<<"$line"
    "${sandbox[@]}" "${command[@]}" >"$scratch/serve.out" 2>"$scratch/serve.err" &
    serve_pid=$!
    cleanup_pids+=($serve_pid)
    url=
    for ((i = 0; i < 200; i++)); do
        url=$(grep -oE 'http://127\.0\.0\.1:[0-9]+/' "$scratch/serve.err" "$scratch/serve.out" 2>/dev/null | head -1 | sed 's/^[^:]*://')
        [ -n "$url" ] && break
        kill -0 $serve_pid 2>/dev/null || break
        sleep 0.05
    done
    if [ -z "$url" ]; then
        fail "the unit's ExecStart (${command[*]}) did not start serving: $(cat "$scratch/serve.err")"
        serve_pid=
    fi
}

serve_exec_start 127.0.0.1:0 ""
if [ -n "$serve_pid" ]; then
    # 503 until the first frame is in.
    for ((i = 0; i < 600; i++)); do
        code=$(curl -s --max-time 10 -o "$scratch/snapshot.jpg" -w '%{http_code}' "${url}snapshot.jpg")
        [ "$code" = 503 ] || break
        sleep 0.05
    done
    [ "$code" = 200 ] || fail "the unit's ExecStart answers ${url}snapshot.jpg with $code: $(cat "$scratch/serve.err")"
    [ "$(head -c 2 "$scratch/snapshot.jpg" 2>/dev/null | od -An -tx1 | tr -d ' ')" = ffd8 ] ||
        fail "the unit's ExecStart serves no JPEG at ${url}snapshot.jpg"

    # Its threads and memory, serving a viewer, are well within the unit's
    # bounds (its comment says how far they reach at the most).
    curl -s --max-time 3 -o /dev/null "${url}stream" &
    viewer=$!
    for ((i = 0; i < 100; i++)); do
        grep -qE '"clients": *[1-9]' <(curl -s --max-time 5 "${url}status.json") && break
        sleep 0.05
    done
    threads=$(sed -n 's/^Threads:[[:space:]]*//p' "/proc/$serve_pid/status")
    peak=$(sed -n 's/^VmHWM:[[:space:]]*\([0-9]*\) kB$/\1/p' "/proc/$serve_pid/status")
    tasks_max=$(sed -n 's/^TasksMax=//p' "$installed")
    memory_max=$(sed -n 's/^MemoryMax=//p' "$installed" | numfmt --from=iec)
    echo "serving one viewer: $threads threads (TasksMax=$tasks_max), $peak kB at the most (MemoryMax=$memory_max bytes)"
    if [ -n "$tasks_max" ] && [ -n "$memory_max" ]; then  # else check_unit_text said so
        [ "$threads" -le $((tasks_max / 4)) ] || fail "the server runs $threads threads, more than a quarter of TasksMax=$tasks_max"
        # A sanitizer's runtime takes memory of its own.
        if grep -qE '/lib(asan|tsan|msan)[.]so' "/proc/$serve_pid/maps"; then
            echo "note: a sanitizer build; its memory is not held to MemoryMax="
        else
            [ "$peak" -le $((memory_max / 1024 / 16)) ] || fail "the server took $peak kB, more than a sixteenth of MemoryMax="
        fi
    fi
    wait $viewer 2>/dev/null

    # Every library it has mapped is under ExecPaths=, where the unit lets
    # it run code (the program itself is in a prefix of the test's own).
    read -r -a exec_paths <<<"$(sed -n 's/^ExecPaths=//p' "$installed")"
    [ ${#exec_paths[@]} -gt 0 ] || exec_paths=(/)  # check_unit_text said so
    n=0
    while IFS= read -r lib; do
        n=$((n + 1))
        lib=$(readlink -f "$lib")
        ok=
        for p in "${exec_paths[@]}"; do
            p=$(readlink -f "${p#-}") || continue
            [[ $lib == "$p" || $lib == "${p%/}"/* ]] && ok=1
        done
        [ -n "$ok" ] || fail "the server runs code from $lib, outside ExecPaths=${exec_paths[*]}"
    done < <(awk '$2 ~ /x/ && $6 ~ /\.so/ { print $6 }' "/proc/$serve_pid/maps" | sort -u)
    [ $n -ge 3 ] || fail "the server maps only $n libraries as code"
    kill $serve_pid
    wait $serve_pid 2>/dev/null
fi

# On every address, where it looks up the machine's names, with a password
# file where systemd puts a credential: readable by the service's user alone.
if command -v htpasswd >/dev/null; then
    mkdir -m 700 "$scratch/credentials"
    htpasswd -bcB "$scratch/credentials/htpasswd" alice secret >/dev/null 2>&1
    chmod 400 "$scratch/credentials/htpasswd"
    serve_exec_start "[::]:0" "--auth-file $scratch/credentials/htpasswd"
    if [ -n "$serve_pid" ]; then
        for ((i = 0; i < 200; i++)); do
            code=$(curl -s --max-time 10 -u alice:secret -o /dev/null -w '%{http_code}' "${url}status.json")
            [ "$code" = 200 ] && break
            sleep 0.05
        done
        [ "$code" = 200 ] || fail "on [::]:0 with --auth-file, ${url}status.json answers $code: $(cat "$scratch/serve.err")"
        kill $serve_pid
        wait $serve_pid 2>/dev/null
    fi
else
    echo "note: no htpasswd (Debian package apache2-utils); the run with a password file is left out"
fi
finish
