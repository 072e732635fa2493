#!/usr/bin/env bash
# Runs every test: the suite in the normal build, the suite again under
# AddressSanitizer and UndefinedBehaviorSanitizer, the tests of the server,
# the capture run and the serial link under ThreadSanitizer, the Windows
# programs under Wine, and a bounded fuzzing run of every fuzz harness.
# Tests that need a display start their own Xvfb; none reads standard input.
set -uo pipefail
cd "$(dirname "$0")/.."
bash scripts/setup.sh --test-deps --asan --tsan || { echo "setup failed"; exit 1; }

jobs=$(nproc)
[ "$jobs" -lt 4 ] && jobs=4   # most tests wait on a line or a time-out, not the CPU
status=0

echo "== tests"
(cd build && ctest -j"$jobs" --output-on-failure --timeout 900) || status=1

echo "== tests under ASan and UBSan"
export ASAN_OPTIONS=detect_leaks=1:abort_on_error=0:strict_string_checks=1
export UBSAN_OPTIONS=print_stacktrace=1:halt_on_error=1
(cd build-asan && ctest -j"$jobs" --output-on-failure --timeout 900) || status=1

# The threads of the server and the capture run, and the serial link they
# share, the programs these tests start included. Every report goes to a
# file of its own process (so that no test's expected console text
# changes), and any report fails the block. Left out: a close from another
# thread under a read (the contract a signal handler relies on, which the
# sanitizer reports by design) and pauses through signals (it holds a
# signal back until the next call it intercepts).
echo "== the server's threads under ThreadSanitizer"
tsan_reports=$(mktemp -d)
(cd build-tsan && TSAN_OPTIONS="halt_on_error=1:exitcode=66:log_path=$tsan_reports/report" \
  ctest -j"$jobs" -L '^(test_serve_.*|test_capture_run|test_serial|test_fanout)$' -LE slow \
    -E '^(SerialLink\.CloseFromAnotherThread.*|PlatformSleep\..*)$' --output-on-failure --timeout 900) || status=1
if compgen -G "$tsan_reports/report.*" >/dev/null; then
  echo "ThreadSanitizer reported, in $(ls "$tsan_reports" | wc -l) process(es):"
  cat "$tsan_reports"/report.*
  status=1
fi
rm -rf "$tsan_reports"

# Also over the Windows build's sources, which it builds when they are not
# yet (the Windows block below then finds them built).
echo "== static analysis (cppcheck, clang-tidy)"
bash scripts/check.sh || status=1

echo "== uninitialised reads (valgrind)"
bash scripts/valgrind.sh || status=1

# Cross-built with mingw-w64 (the libraries once, into build-win/deps) and
# run under Wine against the simulator: its own block, so that a machine
# without the cross tools still runs and reports everything else.
echo "== the Windows programs under Wine"
bash scripts/test-windows.sh </dev/null || status=1

if [ -x fuzz/run_fuzz.sh ]; then
  # The JPEG decode over an instrumented libjpeg-turbo, the driver's receive
  # path on the simulated line and the text parsers, 60 s each, all at once.
  echo "== fuzzing the JPEG decode, the receive path and the parsers"
  bash fuzz/run_fuzz.sh 60 || status=1
fi

[ $status -eq 0 ] && echo "all tests passed" || echo "SOME TESTS FAILED"
exit $status
