#!/usr/bin/env bash
# Developer loop: incremental build into build/dev (no install), then pytest against it.
# VANTREL_JOBS caps the build's parallel jobs (ninja's default otherwise).
#   scripts/dev.sh                          build only
#   scripts/dev.sh tests/models -k x        build, then run those tests
#   scripts/dev.sh --netns tests/exchanges  the same inside a test network namespace (root)
set -euo pipefail
cd "$(dirname "$0")/.."
NETNS=0
if [ "${1:-}" = "--netns" ]; then NETNS=1; shift; fi
. scripts/python.sh
find_python dev "$PWD"
if [ ! -f build/dev/build.ninja ]; then
  cmake -S . -B build/dev -G Ninja -DPython_EXECUTABLE="$(readlink -f "$PY")" -DVANTREL_BUILD_TESTS=ON >/dev/null
fi
if ! ninja -C build/dev ${VANTREL_JOBS:+-j"$VANTREL_JOBS"} > build/dev/last-build.log 2>&1; then
  grep -v '^\[' build/dev/last-build.log | head -80
  echo "build failed (full log: build/dev/last-build.log)" >&2
  exit 1
fi
if [ $# -gt 0 ]; then
  if [ "$NETNS" = 1 ]; then
    PY_ABS="$(cd "$(dirname "$PY")" && pwd)/$(basename "$PY")"
    PYTHONPATH="$PWD/build/dev:$PWD/python" VANTREL_PY="$PY_ABS" exec bash scripts/netns.sh "$PY_ABS" -m pytest "$@"
  fi
  PYTHONPATH="$PWD/build/dev:$PWD/python" exec "$PY" -m pytest "$@"
fi
