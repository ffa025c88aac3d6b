#!/usr/bin/env bash
# Runs every test: set-up (idempotent; the first run also installs the test dependencies
# and builds the C++ tests), the C++ tests (ctest, side by side), then pytest inside a
# network namespace made for the run (scripts/netns.sh), where the default venue and
# feed hosts resolve to fakes on loopback. Without root the namespace cannot be
# made and the tests that need it skip.
# pytest runs the tests side by side, one worker per core (pytest-xdist, `-n auto`; each worker
# in a network namespace of its own: tests/fakes/worker.py). Arguments go to pytest and come
# after the defaults, so they win:
#   scripts/test.sh -n 0                                   one by one, in one process
#   scripts/test.sh tests/net/test_http_client.py          one file (side by side)
#   scripts/test.sh tests/net/test_http_client.py::test_x -n 0   one test
set -euo pipefail
cd "$(dirname "$0")/.."
bash scripts/setup.sh --tests
BUILD_DIR=$(ls -d build/cp313-* 2>/dev/null | head -n1)
if [ -z "$BUILD_DIR" ] || [ ! -f "$BUILD_DIR/CTestTestfile.cmake" ] || [ ! -x "$BUILD_DIR/vantrel_cpp_tests" ]; then
  echo "test: the C++ test binary was not built (expected build/cp313-*/vantrel_cpp_tests)" >&2
  exit 1
fi
ctest --test-dir "$BUILD_DIR" --output-on-failure -j"$(nproc)"
# Without file arguments pytest runs the testpaths of pyproject.toml (tests/).
PYTEST=(.venv/bin/python -m pytest -q -n auto --dist worksteal)
if [ "$(id -u)" -eq 0 ] && command -v ip >/dev/null; then
  exec bash scripts/netns.sh "${PYTEST[@]}" "$@"
fi
echo "test: not root, so no network namespace: the tests that need it are skipped" >&2
exec "${PYTEST[@]}" "$@"
