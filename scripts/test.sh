#!/usr/bin/env bash
# Runs every test: set-up (idempotent), the C++ tests (ctest), then pytest.
set -euo pipefail
cd "$(dirname "$0")/.."
bash scripts/setup.sh
BUILD_DIR=$(ls -d build/cp313-* 2>/dev/null | head -n1)
if [ -z "$BUILD_DIR" ] || [ ! -f "$BUILD_DIR/CTestTestfile.cmake" ] || [ ! -x "$BUILD_DIR/vantrel_cpp_tests" ]; then
  echo "test: the C++ test binary was not built (expected build/cp313-*/vantrel_cpp_tests)" >&2
  exit 1
fi
ctest --test-dir "$BUILD_DIR" --output-on-failure -j"$(nproc)"
exec .venv/bin/python -m pytest -q tests "$@"
