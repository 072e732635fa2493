#!/usr/bin/env bash
# Runs the reader on its default, `vorn_cam_serial video jpeg`, against the
# board simulator on a pseudo-terminal, paced at the real 38400 bit/s.
# With a display and a terminal it runs until Ctrl-C. Without a display it
# runs under a private Xvfb, saves a screenshot after a few frames, and stops.
set -euo pipefail
cd "$(dirname "$0")/.."
bash scripts/setup.sh

mkdir -p out
link=$(mktemp -u /tmp/vorn-cam-XXXXXX)
sim_pid="" xvfb_pid="" reader_pid=""
cleanup() {
  [ -n "$reader_pid" ] && kill -INT "$reader_pid" 2>/dev/null || true
  [ -n "$sim_pid" ] && kill -TERM "$sim_pid" 2>/dev/null && wait "$sim_pid" 2>/dev/null || true
  [ -n "$xvfb_pid" ] && kill -TERM "$xvfb_pid" 2>/dev/null || true
}
trap cleanup EXIT

build/sim/vorn_board_sim --link "$link" 2>out/board_sim.log >/dev/null &
sim_pid=$!
for _ in $(seq 100); do [ -e "$link" ] && break; sleep 0.05; done
[ -e "$link" ] || { echo "run: the board simulator did not start (see out/board_sim.log)"; exit 1; }
echo "run: board simulator on $link (log: out/board_sim.log)"

if [ -n "${DISPLAY:-}" ] && [ -t 0 ]; then
  build/vorn_cam_serial video jpeg "$link" || true
  exit 0
fi

rm -f out/.xvfb_display
Xvfb -displayfd 5 -screen 0 640x480x24 -nolisten tcp 5>out/.xvfb_display 2>/dev/null &
xvfb_pid=$!
for _ in $(seq 200); do [ -s out/.xvfb_display ] && break; sleep 0.05; done
[ -s out/.xvfb_display ] || { echo "run: Xvfb did not start"; exit 1; }
export DISPLAY=":$(head -n 1 out/.xvfb_display)"
echo "run: no display here, using Xvfb on $DISPLAY"

echo | build/vorn_cam_serial video jpeg "$link" > out/run.log 2>&1 &
reader_pid=$!
for _ in $(seq 600); do
  grep -q 'frame n. 5 ... Done!' out/run.log 2>/dev/null && break
  kill -0 "$reader_pid" 2>/dev/null || break
  sleep 0.1
done
build/tests/vorn_screenshot Vorn-CAM out/screenshot.png || true
kill -INT "$reader_pid" 2>/dev/null || true
wait "$reader_pid" 2>/dev/null || true
reader_pid=""
cat out/run.log
echo
if [ -s out/screenshot.png ]; then
  echo "run: screenshot of the window after five frames: out/screenshot.png"
else
  echo "run: no screenshot was taken (see out/run.log)"
  exit 1
fi
