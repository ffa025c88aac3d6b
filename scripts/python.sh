# Sourced by dev.sh and netns.sh: sets PY to the Python to build and test with,
# VANTREL_PY (a worktree may use another checkout's) or else the checkout's .venv
# (scripts/setup.sh makes it), and exits 2 with a message naming the script when
# there is neither.
#   find_python <script name> <checkout root>
find_python() {
  local who=$1 root=$2
  PY=${VANTREL_PY:-$root/.venv/bin/python}
  if ! command -v "$PY" >/dev/null; then
    if [ -n "${VANTREL_PY:-}" ]; then
      echo "$who: VANTREL_PY=$VANTREL_PY is not an executable Python" >&2
    else
      echo "$who: no Python: $root/.venv is missing (make it with scripts/setup.sh) and VANTREL_PY is not set" >&2
    fi
    exit 2
  fi
  PY=$(command -v "$PY")
}
