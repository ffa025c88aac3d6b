#!/usr/bin/env bash
# Runs every benchmark under bench/ against the installed module.
set -euo pipefail
cd "$(dirname "$0")/.."
bash scripts/setup.sh
export VANTREL_LOG="${VANTREL_LOG:-error}"
for b in bench/bench_*.py; do
  echo "== $b"
  .venv/bin/python "$b"
done
