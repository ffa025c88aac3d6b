#!/usr/bin/env bash
# Runs the tests: set-up first (idempotent; the first run also installs the test dependencies
# and builds the C++ tests), then what the arguments name:
#   scripts/test.sh                                   every test: the C++ tests, then pytest
#   scripts/test.sh -n 0                              the same, pytest one by one (options name no test)
#   scripts/test.sh tests/net/test_http_client.py     that file's Python tests only
#   scripts/test.sh tests/net/test_http_client.py::test_x -n 0   one Python test
#   scripts/test.sh -k kalshi -x                      the Python tests -k picks (-k and -m name tests)
#   scripts/test.sh --cpp                             the C++ tests only (with Python tests named: both)
#   scripts/test.sh tests/cpp/engine/test_timeline.cpp   that C++ file's tests only
#   scripts/test.sh --gtest_filter='FillPoll.*'       the C++ tests the filter picks only
# Every C++ test runs through ctest, side by side on every core; named C++ tests through the
# test binary, one by one. pytest runs inside a network namespace made for the run
# (scripts/netns.sh), where the default venue and feed hosts resolve to fakes on loopback
# (without root the namespace cannot be made and the tests that need it skip), side by side,
# one worker per core (pytest-xdist, `-n auto`; each worker in a network namespace of its own:
# tests/fakes/worker.py). Arguments other than the C++ ones go to pytest after its defaults, so
# they win. The tests set what they read of the environment themselves: the shell's PYTHONPATH
# (which could put another build's module first), VANTREL_LOG and NO_COLOR are left out.
set -euo pipefail
cd "$(dirname "$0")/.."

# pytest's options that take their value as the next argument (a value is no test named).
PYTEST_VALUED=" -n -k -m -p -c -o -W -r --dist --maxfail --basetemp --rootdir --tb --deselect --ignore \
--ignore-glob --junitxml --junit-xml --confcutdir --durations --durations-min --log-level --log-file \
--capture --import-mode --override-ini --config-file --timeout --count --max-worker-restart --tx --rsyncdir "
CPP=0           # --cpp: every C++ test
CPP_FILTERS=()  # the C++ tests named (files, --gtest_filter)
PY_ARGS=()
PY_NAMED=0      # a Python test named (a file, folder or node id; -k, -m)
value_next=0
for arg in "$@"; do
  if [ "$value_next" = 1 ]; then
    PY_ARGS+=("$arg")
    value_next=0
    continue
  fi
  case "$arg" in
    --cpp) CPP=1 ;;
    --gtest_filter=*) CPP_FILTERS+=("${arg#--gtest_filter=}") ;;
    *.cpp)
      if [ ! -f "$arg" ]; then
        echo "test: no C++ test file $arg (give its path from the checkout's root, such as tests/cpp/util/test_log_caps.cpp)" >&2
        exit 2
      fi
      # Each test of the file by its full name: Suite.Name, and a parameterized one's
      # instances (Prefix/Suite.Name/N).
      names=$(sed -nE 's/^[[:space:]]*(TEST|TEST_F)\([[:space:]]*([A-Za-z0-9_]+)[[:space:]]*,[[:space:]]*([A-Za-z0-9_]+)[[:space:]]*\).*/\2.\3/p;
                       s/^[[:space:]]*TEST_P\([[:space:]]*([A-Za-z0-9_]+)[[:space:]]*,[[:space:]]*([A-Za-z0-9_]+)[[:space:]]*\).*/*\/\1.\2\/*/p' "$arg")
      if [ -z "$names" ]; then
        echo "test: $arg holds no test (TEST, TEST_F or TEST_P)" >&2
        exit 2
      fi
      CPP_FILTERS+=("$(paste -sd: <<<"$names")")
      ;;
    -k|-m) PY_ARGS+=("$arg"); PY_NAMED=1; value_next=1 ;;
    -k?*|-m?*) PY_ARGS+=("$arg"); PY_NAMED=1 ;;
    -*)
      PY_ARGS+=("$arg")
      if [[ "$PYTEST_VALUED" == *" $arg "* ]]; then value_next=1; fi
      ;;
    *) PY_ARGS+=("$arg"); PY_NAMED=1 ;;
  esac
done
RUN_CPP=0
RUN_PY=1
if [ "$CPP" = 1 ] || [ ${#CPP_FILTERS[@]} -gt 0 ]; then
  RUN_CPP=1
  [ "$PY_NAMED" = 1 ] || RUN_PY=0
elif [ "$PY_NAMED" = 0 ]; then
  RUN_CPP=1  # no test named: every test
fi
if [ "$RUN_PY" = 0 ] && [ ${#PY_ARGS[@]} -gt 0 ]; then
  echo "test: no Python test named, so only the C++ tests run: the pytest options ${PY_ARGS[*]} are not used" >&2
fi

unset PYTHONPATH VANTREL_LOG NO_COLOR
bash scripts/setup.sh --tests
BUILD_DIR=$(ls -d build/cp313-* 2>/dev/null | head -n1)
if [ -z "$BUILD_DIR" ] || [ ! -f "$BUILD_DIR/CTestTestfile.cmake" ] || [ ! -x "$BUILD_DIR/vantrel_cpp_tests" ]; then
  echo "test: the C++ test binary was not built (expected build/cp313-*/vantrel_cpp_tests)" >&2
  exit 1
fi
if [ "$RUN_CPP" = 1 ]; then
  if [ ${#CPP_FILTERS[@]} -gt 0 ]; then
    "$BUILD_DIR/vantrel_cpp_tests" --gtest_filter="$(IFS=:; echo "${CPP_FILTERS[*]}")"
  else
    ctest --test-dir "$BUILD_DIR" --output-on-failure -j"$(nproc)"
  fi
fi
[ "$RUN_PY" = 1 ] || exit 0
# Without file arguments pytest runs the testpaths of pyproject.toml (tests/).
PYTEST=(.venv/bin/python -m pytest -q -n auto --dist worksteal)
if [ "$(id -u)" -eq 0 ] && command -v ip >/dev/null; then
  exec bash scripts/netns.sh "${PYTEST[@]}" "${PY_ARGS[@]}"
fi
echo "test: not root, so no network namespace: the tests that need it are skipped" >&2
exec "${PYTEST[@]}" "${PY_ARGS[@]}"
