#!/usr/bin/env bash
# Installs what is missing: the Debian packages in tools/deps/*.txt (building and running the
# program), with --tests also those in tools/deps/*.test.txt (tests and benchmarks), then the
# pages' npm packages. Safe to run again.
# Usage: tools/setup.sh [--tests]
set -euo pipefail
cd "$(dirname "$0")/.."

lists=()
for f in tools/deps/*.txt; do
  case "$f" in
    *.test.txt) ;;
    *) lists+=("$f") ;;
  esac
done
case "${1:-}" in
  --tests) lists+=(tools/deps/*.test.txt) ;;
  "") ;;
  *) echo "usage: tools/setup.sh [--tests]" >&2; exit 2 ;;
esac

as_root() {
  if [ "$(id -u)" -eq 0 ]; then "$@"; else sudo "$@"; fi
}

mapfile -t wanted < <(cat "${lists[@]}" | sed 's/#.*//' | tr -s ' \t' '\n' | grep -v '^$' | sort -u)
missing=()
for p in "${wanted[@]}"; do
  if ! dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q 'install ok installed'; then
    missing+=("$p")
  fi
done
if [ "${#missing[@]}" -gt 0 ]; then
  echo "setup: installing ${missing[*]}"
  # On a freshly started desktop the automatic updates often hold the package manager's lock.
  as_root apt-get -o DPkg::Lock::Timeout=600 update -qq
  as_root env DEBIAN_FRONTEND=noninteractive apt-get -o DPkg::Lock::Timeout=600 install -y -qq \
    --no-install-recommends "${missing[@]}"
fi

if [ -f frontend/package.json ]; then
  if ! command -v npm >/dev/null 2>&1; then
    as_root env DEBIAN_FRONTEND=noninteractive apt-get -o DPkg::Lock::Timeout=600 install -y -qq \
      --no-install-recommends nodejs npm
  fi
  if [ ! -d frontend/node_modules ] || [ frontend/package-lock.json -nt frontend/node_modules/.package-lock.json ]; then
    (cd frontend && npm ci --no-audit --no-fund --loglevel=error)
  fi
fi
