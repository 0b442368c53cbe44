#!/usr/bin/env bash
# Configures and builds into build/: with no argument everything (the program, tests and
# benchmarks), with --program only the program and the pages it embeds; with --sanitize
# everything into build-asan/, under AddressSanitizer and UndefinedBehaviorSanitizer, or only
# the targets named after it.
# Usage: tools/build.sh [--program | --sanitize [target...]]
set -euo pipefail
cd "$(dirname "$0")/.."
case "${1:-}" in
  --program | "")
    cmake -S . -B build -G Ninja -DCMAKE_BUILD_TYPE="${BUILD_TYPE:-RelWithDebInfo}" >/dev/null ;;
  --sanitize)
    cmake -S . -B build-asan -G Ninja -DCMAKE_BUILD_TYPE="${BUILD_TYPE:-RelWithDebInfo}" -DMARLUNE_SANITIZE=ON \
      >/dev/null ;;
  *) echo "usage: tools/build.sh [--program | --sanitize [target...]]" >&2; exit 2 ;;
esac
case "${1:-}" in
  --program) cmake --build build --target marlune ;;
  --sanitize)
    shift
    if [ "$#" -gt 0 ]; then cmake --build build-asan --target "$@"; else cmake --build build-asan; fi ;;
  "") cmake --build build ;;
esac
