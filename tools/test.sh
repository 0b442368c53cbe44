#!/usr/bin/env bash
# Sets up a fresh machine with what building and testing need, builds everything, and runs
# every test.
set -euo pipefail
cd "$(dirname "$0")/.."
tools/setup.sh --tests
tools/build.sh
status=0
# A test that fails is run once more, so that one stall of a loaded machine does not fail the
# run; its first failure stays in the output.
ctest --test-dir build --output-on-failure -j "$(nproc)" --timeout 600 --repeat until-pass:2 || status=$?
if [ -f frontend/package.json ] && grep -q '"test"' frontend/package.json; then
  (cd frontend && npm test) || status=$?
fi
exit "$status"
