#!/usr/bin/env bash
# Uninitialised reads, which the sanitizers do not see: the tests of the
# driver's connect and close, of the server's reconnect and of grab's
# reconnect, once under valgrind's memcheck, on the build without sanitizers
# (build/). The driver's tests run inside valgrind; the server and grab run
# there as the tests' children (VORN_TEST_WRAP, see tests/support), while the
# simulator, curl and the test programs themselves run as they are, at speed.
# Exits non-zero when a test fails or memcheck reports anything.
set -uo pipefail
cd "$(dirname "$0")/.."
tests=build/tests
[ -x $tests/test_cam ] || { echo "valgrind: $tests is not built (scripts/setup.sh)"; exit 1; }
logs=$(mktemp -d)
trap 'rm -rf "$logs"' EXIT
# --error-exitcode makes a child that read an uninitialised value fail its
# test too; the logs are the word that counts (a forked child inherits its
# parent's count, so one report can fail several).
memcheck="/usr/bin/valgrind --tool=memcheck --error-exitcode=97 --track-origins=yes --leak-check=no
          --suppressions=$PWD/tests/valgrind.supp --log-file=$logs/%q{VORN_VG_RUN}.%p.log"

# name, test program, gtest filter, programs it starts to run under memcheck
# (none: the test program itself runs under it).
runs=(
  "driver|test_cam|Connect.*:Close.*|"
  "serial|test_serial|SerialClose.*:SerialLink.SecondCloseLeavesALaterPortAlone|"
  "serve|test_serve_board|Serve.WithReconnectTheStreamOutlivesTheBoard|vorn_cam_serve"
  "grab|test_grab_reconnect|Reconnect.*|vorn_cam_grab"
)
pids=()
for r in "${runs[@]}"; do
  IFS='|' read -r name program filter children <<<"$r"
  (
    export VORN_VG_RUN=$name
    if [ -z "$children" ]; then
      # shellcheck disable=SC2086
      $memcheck $tests/$program --gtest_filter="$filter"
    else
      VORN_TEST_WRAP=$memcheck VORN_TEST_WRAP_ONLY=$children $tests/$program --gtest_filter="$filter"
    fi
  ) >"$logs/$name.out" 2>&1 &
  pids+=($!)
done

status=0
for k in "${!runs[@]}"; do
  name=${runs[$k]%%|*}
  if wait "${pids[$k]}"; then
    result=passed
  else
    result=FAILED
    status=1
  fi
  reports=$(cat "$logs/$name".*.log 2>/dev/null | grep -c "^==[0-9]*== [A-Z].* \(uninitialised\|Invalid\|unaddressable\|overlap\|mismatched\)")
  [ -n "$(ls "$logs/$name".*.log 2>/dev/null)" ] || { result="FAILED (nothing ran under memcheck)"; status=1; }
  echo "valgrind $name: $result, $reports memcheck reports"
  if [ "$result" != passed ] || [ "$reports" -gt 0 ]; then
    status=1
    grep -h -E "^\[  FAILED  \]|Failure$" "$logs/$name.out" | sort -u
    # The first report of each log, with its stack and origin.
    for log in "$logs/$name".*.log; do
      grep -q "ERROR SUMMARY: [1-9]" "$log" && sed -n '/^==[0-9]*== [A-Z][a-z].*\(uninitialised\|Invalid\|unaddressable\)/,/^==[0-9]*== $/p' "$log" | head -30
    done
  fi
done
exit $status
