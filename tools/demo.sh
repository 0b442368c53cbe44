#!/usr/bin/env bash
# Shows the main road without the cloud service: a fake speech service on 127.0.0.1, speech from
# espeak-ng through a pipe microphone, and a notes window that receives the paste. It runs in a
# window of its own when a display is present (Xephyr), else on a hidden virtual display, and
# prints what was pasted.
set -euo pipefail
cd "$(dirname "$0")/.."
tools/setup.sh
tools/build.sh
exec build/tests/e2e/e2e_demo "$@"
