#!/usr/bin/env bash
# Configures and builds into build/: with no argument everything (the program, tests and
# benchmarks), with --program only the program and the pages it embeds; with --sanitize
# everything into build-asan/, under AddressSanitizer and UndefinedBehaviorSanitizer.
# Usage: tools/build.sh [--program | --sanitize]
set -euo pipefail
cd "$(dirname "$0")/.."
case "${1:-}" in
  --program | "")
    cmake -S . -B build -G Ninja -DCMAKE_BUILD_TYPE="${BUILD_TYPE:-RelWithDebInfo}" >/dev/null ;;
  --sanitize)
    cmake -S . -B build-asan -G Ninja -DCMAKE_BUILD_TYPE="${BUILD_TYPE:-RelWithDebInfo}" -DMARLUNE_SANITIZE=ON \
      >/dev/null ;;
  *) echo "usage: tools/build.sh [--program | --sanitize]" >&2; exit 2 ;;
esac
case "${1:-}" in
  --program) cmake --build build --target marlune ;;
  --sanitize) cmake --build build-asan ;;
  "") cmake --build build ;;
esac
