#!/usr/bin/env bash
# Runs every test: set-up (idempotent; the first run also installs the test dependencies
# and builds the C++ tests), the C++ tests (ctest), then pytest inside a
# network namespace made for the run (scripts/netns.sh), where the default venue and
# feed hosts resolve to fakes on loopback. Without root the namespace cannot be
# made and the tests that need it skip.
set -euo pipefail
cd "$(dirname "$0")/.."
bash scripts/setup.sh --tests
BUILD_DIR=$(ls -d build/cp313-* 2>/dev/null | head -n1)
if [ -z "$BUILD_DIR" ] || [ ! -f "$BUILD_DIR/CTestTestfile.cmake" ] || [ ! -x "$BUILD_DIR/vantrel_cpp_tests" ]; then
  echo "test: the C++ test binary was not built (expected build/cp313-*/vantrel_cpp_tests)" >&2
  exit 1
fi
ctest --test-dir "$BUILD_DIR" --output-on-failure -j"$(nproc)"
if [ "$(id -u)" -eq 0 ] && command -v ip >/dev/null; then
  exec bash scripts/netns.sh .venv/bin/python -m pytest -q tests "$@"
fi
echo "test: not root, so no network namespace: the tests that need it are skipped" >&2
exec .venv/bin/python -m pytest -q tests "$@"
