#!/usr/bin/env bash
# Sets up a fresh machine with what building and running need, builds the program, and runs
# it with the given arguments.
set -euo pipefail
cd "$(dirname "$0")/.."
tools/setup.sh
tools/build.sh --program
exec build/marlune "$@"
