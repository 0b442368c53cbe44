#!/usr/bin/env bash
# Sets up a fresh machine with what building and testing need, builds everything, and runs
# every test: CTest and the page suite, side by side when the machine has the processors.
# With --sanitize it builds into build-asan/ under AddressSanitizer and UndefinedBehaviorSanitizer
# (tools/build.sh --sanitize) and runs the unit, network and core desktop tests there, with GLib's
# criticals fatal; the page tests are left to the plain run.
# Usage: tools/test.sh [--sanitize]
set -euo pipefail
cd "$(dirname "$0")/.."
sanitize=false
case "${1:-}" in
  --sanitize) sanitize=true ;;
  "") ;;
  *) echo "usage: tools/test.sh [--sanitize]" >&2; exit 2 ;;
esac
tools/setup.sh --tests

build=build
labels=()
pages=false
if "$sanitize"; then
  build=build-asan
  # The sanitizer pass builds and runs the set chosen for what the sanitizers catch: every unit
  # and network test, and the desktop tests that drive the shell, the clipboard, the key listener,
  # the keyboard-grab watch and the program's own start (label x11-core, tests/CMakeLists.txt).
  # The end-to-end cases, which drive real applications and window managers, run in the plain
  # pass only: under the sanitizers they took half the run, and their waits on real applications
  # failed where the plain build passes (the xfwm4 menu case).
  tools/build.sh --sanitize core_tests
  labels=(-L '^(unit|net|x11-core)$')
  # A fault or undefined behaviour stops the process with its stack and a failed status. Leaks
  # fail a test too, but for the desktop libraries' own (tools/sanitizer/lsan.supp); the programs
  # that load WebKit leave leak checking out (tools/sanitizer/webkit_process.cpp).
  export ASAN_OPTIONS="${ASAN_OPTIONS:-check_initialization_order=1}"
  export UBSAN_OPTIONS="${UBSAN_OPTIONS:-halt_on_error=1:print_stacktrace=1}"
  export LSAN_OPTIONS="${LSAN_OPTIONS:-suppressions=$PWD/tools/sanitizer/lsan.supp:print_suppressions=0}"
  # A GLib critical in the real shell (the program, the shell's tests) aborts it.
  export G_DEBUG=fatal-criticals
else
  tools/build.sh
  if [ -f frontend/package.json ] && grep -q '"test"' frontend/package.json; then pages=true; fi
fi
cpus=$(nproc)
# The page suite keeps two browsers busy; beside it CTest gets the rest.
page_workers=2
together=false
if "$pages" && [ "$cpus" -ge 6 ]; then together=true; fi
ctest_jobs=$cpus
if "$together"; then ctest_jobs=$((cpus - page_workers)); fi

logs=$build/test-logs
mkdir -p "$logs"
status=0
page_pid=
if "$together"; then
  echo "test: the page suite runs beside CTest; its output follows CTest's (also in $logs/pages.log)"
  (cd frontend && exec npm test -- --maxWorkers="$page_workers") >"$logs/pages.log" 2>&1 &
  page_pid=$!
fi

# A test that fails is run once more, so that one stall of a loaded machine does not fail the
# run; its first failure stays in the output, and the list at the end names it. Each test's
# time-out comes from its label (tests/CMakeLists.txt).
ctest --test-dir "$build" --output-on-failure -j "$ctest_jobs" --repeat until-pass:2 "${labels[@]}" 2>&1 |
  tee "$logs/ctest.log" || status=$?

if "$together"; then
  page_status=0
  wait "$page_pid" || page_status=$?
  echo
  echo "=== Page tests ==="
  cat "$logs/pages.log"
  [ "$page_status" -eq 0 ] || status=$page_status
elif "$pages"; then
  (cd frontend && npm test) || status=$?
fi

# A test name with a failed attempt and a passed one passed only on its retry.
flaky=$(sed -nE 's/^.*Test +#[0-9]+: ([^ ]+) \.+ *(\*\*\*[A-Za-z]+|Passed).*$/\2 \1/p' "$logs/ctest.log" |
  awk '$1 == "Passed" { passed[$2] = 1; next } { failed[$2] = 1 }
       END { for (t in failed) if (t in passed) print t }' | sort)
echo
if [ -n "$flaky" ]; then
  echo "test: passed only on their retry (flaky):"
  sed 's/^/  /' <<<"$flaky"
else
  echo "test: no test needed its retry"
fi
exit "$status"
