#!/usr/bin/env bash
# Runs every benchmark under bench/ against the installed module, then prints all
# of their lines as one table. BLAS threads are pinned (OPENBLAS_NUM_THREADS, 1 by
# default) so that numpy peers are timed the same way on every machine. The peers are
# test dependencies, and some benchmarks use the test-only module: the set-up is the tests'.
set -euo pipefail
cd "$(dirname "$0")/.."
bash scripts/setup.sh --tests
export VANTREL_LOG="${VANTREL_LOG:-error}"
export OPENBLAS_NUM_THREADS="${OPENBLAS_NUM_THREADS:-1}"
rows=$(mktemp)
trap 'rm -f "$rows"' EXIT
export VANTREL_BENCH_ROWS="$rows"
# The test-only module (call probe, batch signer) from the build that was installed;
# its folder holds nothing else, so _vantrel stays the installed one.
BUILD_DIR=$(ls -d build/cp313-* 2>/dev/null | head -n1)
export PYTHONPATH="${BUILD_DIR:+$PWD/$BUILD_DIR/testing}${PYTHONPATH:+:$PYTHONPATH}"
for b in bench/bench_*.py; do
  echo "== $b"
  .venv/bin/python "$b"
done
echo
.venv/bin/python bench/harness.py table "$rows"
