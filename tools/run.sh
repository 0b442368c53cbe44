#!/usr/bin/env bash
# Sets up a fresh machine, builds, and runs the program with the given arguments.
set -euo pipefail
cd "$(dirname "$0")/.."
tools/setup.sh
tools/build.sh
exec build/marlune "$@"
