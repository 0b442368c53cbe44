#!/usr/bin/env bash
# Configures and builds into build/: with no argument everything (the program, tests and
# benchmarks), with --program only the program and the pages it embeds.
# Usage: tools/build.sh [--program]
set -euo pipefail
cd "$(dirname "$0")/.."
cmake -S . -B build -G Ninja -DCMAKE_BUILD_TYPE="${BUILD_TYPE:-RelWithDebInfo}" >/dev/null
case "${1:-}" in
  --program) cmake --build build --target marlune ;;
  "") cmake --build build ;;
  *) echo "usage: tools/build.sh [--program]" >&2; exit 2 ;;
esac
