#!/usr/bin/env bash
# Runs a command inside a network namespace made for it, so that network tests
# reach only fakes on loopback:
#   - a new namespace with only the loopback interface (nothing can leave it);
#   - its /etc/hosts maps every default host of tests/fakes/hosts.py to 127.0.0.1 and ::1
#     (the neutral test names to an address of a documentation range, which the
#     namespace's loopback device also carries);
#   - its /etc/ssl trusts only a certificate authority made for this run, whose
#     server certificate the fakes present (VANTREL_NETNS_CERTS names its folder).
# The namespace, its /etc/netns folder and the run's certificates are removed when
# the command ends, fails, or the script is interrupted. Needs root (ip netns).
#
#   scripts/netns.sh .venv/bin/python -m pytest tests/exchanges -q
set -euo pipefail
ROOT=$(cd "$(dirname "$0")/.." && pwd)

if [ $# -eq 0 ]; then
  echo "usage: scripts/netns.sh COMMAND [ARGS...]" >&2
  exit 2
fi
# The Python that makes the certificates and the hosts file.
. "$ROOT/scripts/python.sh"
find_python netns "$ROOT"
if [ "$(id -u)" -ne 0 ]; then
  echo "netns: creating a network namespace needs root" >&2
  exit 2
fi
command -v ip >/dev/null || { echo "netns: the ip command (iproute2) is missing" >&2; exit 2; }

NAME="vantrel-$$-$(od -An -N4 -tx4 /dev/urandom | tr -d ' ')"
ETC="/etc/netns/$NAME"
RUN=""
CHILD=""

cleanup() {
  local rc=$?
  trap - EXIT INT TERM HUP
  set +e
  # End whatever still runs inside the namespace before it goes.
  local pids
  pids=$(ip netns pids "$NAME" 2>/dev/null)
  if [ -n "$pids" ]; then
    kill -TERM $pids 2>/dev/null
    for _ in 1 2 3 4 5 6 7 8 9 10; do
      pids=$(ip netns pids "$NAME" 2>/dev/null)
      [ -z "$pids" ] && break
      sleep 0.2
    done
    [ -n "$pids" ] && kill -KILL $pids 2>/dev/null
  fi
  [ -n "$CHILD" ] && wait "$CHILD" 2>/dev/null
  ip netns del "$NAME" 2>/dev/null
  rm -rf "$ETC"
  rmdir /etc/netns 2>/dev/null
  [ -n "$RUN" ] && rm -rf "$RUN"
  exit "$rc"
}
trap cleanup EXIT
trap 'exit 130' INT
trap 'exit 143' TERM
trap 'exit 129' HUP

# A run killed outright (SIGKILL, a power cut) cannot remove its namespace: the next run
# removes each one whose script is gone and in which nothing runs any more.
for stale in $(ip netns list 2>/dev/null | awk '$1 ~ /^vantrel-[0-9]+-[0-9a-f]+$/ {print $1}'); do
  owner=${stale#vantrel-}
  owner=${owner%%-*}
  kill -0 "$owner" 2>/dev/null && continue
  [ -n "$(ip netns pids "$stale" 2>/dev/null)" ] && continue
  ip netns del "$stale" 2>/dev/null && rm -rf "/etc/netns/$stale"
done
rmdir /etc/netns 2>/dev/null || true

RUN=$(mktemp -d /tmp/vantrel-netns.XXXXXX)
"$PY" "$ROOT/tests/fakes/make_certs.py" "$RUN"

mkdir -p "$ETC/ssl/certs" "$ETC/ssl/private"
cp "$RUN/ca.pem" "$ETC/ssl/certs/ca-certificates.crt"
if command -v openssl >/dev/null; then
  ln -s ca-certificates.crt "$ETC/ssl/certs/$(openssl x509 -hash -noout -in "$RUN/ca.pem").0"
fi
[ -f /etc/ssl/openssl.cnf ] && cp /etc/ssl/openssl.cnf "$ETC/ssl/openssl.cnf"
MAPPING=$("$PY" "$ROOT/tests/fakes/hosts.py")
{
  echo "127.0.0.1 localhost"
  echo "::1 localhost ip6-localhost ip6-loopback"
  echo "$MAPPING"
} > "$ETC/hosts"
# The addresses besides loopback that the names map to, carried by the loopback device.
EXTRA=$(echo "$MAPPING" | awk '$1 != "127.0.0.1" && $1 != "::1" {print $1}' | sort -u)
# Any other name fails at once: no resolver answers inside.
printf 'nameserver 127.0.0.1\noptions timeout:1 attempts:1\n' > "$ETC/resolv.conf"

ip netns add "$NAME"
ip netns exec "$NAME" ip link set lo up
for addr in $EXTRA; do
  ip netns exec "$NAME" ip addr add "$addr/32" dev lo
done

# The system store and any proxy of the caller stay outside.
unset http_proxy https_proxy all_proxy no_proxy HTTP_PROXY HTTPS_PROXY ALL_PROXY NO_PROXY
unset SSL_CERT_FILE SSL_CERT_DIR CURL_CA_BUNDLE REQUESTS_CA_BUNDLE
export VANTREL_NETNS="$NAME" VANTREL_NETNS_CERTS="$RUN"

# In the background, so that a signal reaches the trap at once. A background job of a
# script starts with SIGINT ignored; the command gets the default back, so that Ctrl-C
# (and a test's SIGINT) reaches it as it would outside.
ip netns exec "$NAME" env --default-signal=INT "$@" <&0 &
CHILD=$!
set +e
wait "$CHILD"
rc=$?
CHILD=""
exit "$rc"
