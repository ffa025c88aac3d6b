#!/usr/bin/env bash
# The main job: a paper-trading session on the embedded default store.
set -euo pipefail
cd "$(dirname "$0")/.."
bash scripts/setup.sh
exec .venv/bin/python examples/paper_trading.py "$@"
