#!/usr/bin/env bash
# Idempotent set-up of what running the module needs: system packages, CPython 3.13,
# .venv, and the module built and installed into it.
#   scripts/setup.sh           the module only (scripts/demo.sh)
#   scripts/setup.sh --tests   also what the tests need (scripts/test.sh, scripts/bench.sh):
#                              GoogleTest and the test namespace's tools, the test
#                              dependencies (the `test` extra of pyproject.toml), the C++
#                              tests and the test-only module
# A build that has the tests keeps them when set up again without --tests.
set -euo pipefail
cd "$(dirname "$0")/.."

TESTS=0
for arg in "$@"; do
  case "$arg" in
    --tests) TESTS=1 ;;
    *) echo "setup: unknown argument: $arg (the only one is --tests)" >&2; exit 2 ;;
  esac
done

APT_PACKAGES=(build-essential cmake ninja-build ccache pkg-config
  libsqlite3-dev libssl-dev libsecp256k1-dev libcrypto++-dev libcurl4-openssl-dev
  libboost-dev nlohmann-json3-dev libsimdjson-dev libmsgpack-cxx-dev libfmt-dev libeigen3-dev libicu-dev)
# The C++ tests (GoogleTest) and the network namespace of the test run (ip, openssl).
TEST_APT_PACKAGES=(libgtest-dev iproute2 openssl)
if [ "$TESTS" = 1 ]; then APT_PACKAGES+=("${TEST_APT_PACKAGES[@]}"); fi

# Another package manager (a second terminal's install, an unattended upgrade, a CI
# neighbour) holds its lock for a while: apt-get is tried again every few seconds for up to
# VANTREL_APT_LOCK_WAIT seconds (120 by default), and past that the set-up ends saying why.
APT_LOCK_WAIT=${VANTREL_APT_LOCK_WAIT:-120}
if ! [[ "$APT_LOCK_WAIT" =~ ^[0-9]{1,9}$ ]]; then
  echo "setup: VANTREL_APT_LOCK_WAIT must be a whole number of seconds (such as 120), not '$APT_LOCK_WAIT'" >&2
  exit 2
fi
APT_LOCK_WAIT=$((10#$APT_LOCK_WAIT))
APT_LOCK_RETRY_SECS=3
apt_get() {
  local SUDO="" err said=0 start=$SECONDS holder
  [ "$(id -u)" -ne 0 ] && SUDO="sudo"
  while :; do
    if err=$(DEBIAN_FRONTEND=noninteractive $SUDO apt-get "$@" 2>&1 >/dev/null); then
      [ -z "$err" ] || printf '%s\n' "$err" >&2
      return 0
    fi
    if ! grep -qE "Could not get lock|Unable to acquire the dpkg frontend lock|Unable to lock" <<<"$err"; then
      printf '%s\n' "$err" >&2
      echo "setup: apt-get $* failed" >&2
      exit 1
    fi
    holder=$(grep -oE "held by process [0-9]+( \([^)]*\))?" <<<"$err" | head -n 1 || true)
    if [ $((SECONDS - start)) -ge "$APT_LOCK_WAIT" ]; then
      echo "setup: the package manager is still busy after ${APT_LOCK_WAIT} s: its lock is ${holder:-held by another process}." >&2
      echo "setup: another installation or an automatic upgrade is running; let it finish (or end it), then run scripts/setup.sh again (VANTREL_APT_LOCK_WAIT=SECS waits longer)." >&2
      exit 1
    fi
    if [ "$said" = 0 ]; then
      echo "setup: waiting for the package manager's lock (${holder:-held by another process}), up to ${APT_LOCK_WAIT} s"
      said=1
    fi
    sleep "$APT_LOCK_RETRY_SECS"
  done
}
apt_install() {
  apt_get update -qq
  apt_get install -y -qq "$@"
}

missing=()
for p in "${APT_PACKAGES[@]}"; do
  dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q "install ok installed" || missing+=("$p")
done
if [ ${#missing[@]} -gt 0 ]; then
  echo "setup: installing ${missing[*]}"
  apt_install "${missing[@]}"
fi

find_python() {
  for c in python3.13 "$HOME"/.pyenv/versions/3.13*/bin/python3.13 /usr/bin/python3.13 /usr/local/bin/python3.13; do
    if command -v "$c" >/dev/null 2>&1 && "$c" -c 'import sys; assert sys.version_info[:2]==(3,13)' 2>/dev/null; then
      command -v "$c"; return 0
    fi
  done
  return 1
}
if [ ! -x .venv/bin/python ]; then
  PY=$(find_python) || { echo "setup: CPython 3.13 not found (system python3.13 or pyenv 3.13.x)" >&2; exit 1; }
  # Debian's python3.13 ships its headers and venv support in separate packages.
  if ! "$PY" -c 'import ensurepip, sysconfig, os, sys; sys.exit(0 if os.path.exists(os.path.join(sysconfig.get_paths()["include"], "Python.h")) else 1)' 2>/dev/null; then
    apt_install python3.13-dev python3.13-venv
  fi
  "$PY" -m venv .venv
fi
VPY=.venv/bin/python
want=$(sha1sum pyproject.toml | cut -c1-40)

# What the build needs, then (with --tests) the test dependencies: each installed once per
# pyproject.toml, as its stamp records.
stamp=.venv/.build-deps-stamp
if [ ! -f "$stamp" ] || [ "$(cat "$stamp")" != "$want" ]; then
  $VPY -m pip install -q --upgrade pip
  $VPY -m pip install -q "scikit-build-core>=0.10" ninja cmake
  echo "$want" > "$stamp"
fi
if [ "$TESTS" = 1 ]; then
  stamp=.venv/.test-deps-stamp
  if [ ! -f "$stamp" ] || [ "$(cat "$stamp")" != "$want" ]; then
    # The test dependencies are the `test` extra of pyproject.toml: one list, kept there.
    mapfile -t test_deps < <($VPY -c 'import tomllib; print("\n".join(tomllib.load(open("pyproject.toml", "rb"))["project"]["optional-dependencies"]["test"]))')
    $VPY -m pip install -q "${test_deps[@]}"
    echo "$want" > "$stamp"
  fi
fi

# Build and install the project (incremental: build/<wheel tag> is kept between runs).
# With the tests the build also makes the C++ test binary and
# build/<wheel tag>/testing/_vantrel_testing, the test-only module, which is not
# installed: tests/conftest.py finds it there.
build_tests=OFF
if [ "$TESTS" = 1 ] || grep -qsx "VANTREL_BUILD_TESTS:BOOL=ON" build/cp313-*/CMakeCache.txt; then
  build_tests=ON
fi
$VPY -m pip install -q --no-build-isolation --no-deps \
  -C cmake.define.VANTREL_BUILD_TESTS=$build_tests -C build.verbose=false .
