#!/usr/bin/env bash
# Runs every test: set-up (idempotent), the C++ tests (ctest), then pytest.
set -euo pipefail
cd "$(dirname "$0")/.."
bash scripts/setup.sh
BUILD_DIR=$(ls -d build/cp313-* 2>/dev/null | head -n1)
if [ -n "$BUILD_DIR" ] && [ -f "$BUILD_DIR/CTestTestfile.cmake" ]; then
  ctest --test-dir "$BUILD_DIR" --output-on-failure -j"$(nproc)"
fi
exec .venv/bin/python -m pytest -q tests "$@"
