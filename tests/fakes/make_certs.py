"""Makes the certificate authority of one test run and the fake servers' certificate.

    python tests/fakes/make_certs.py DIR

writes DIR/ca.pem (the CA certificate, which the namespace trusts instead of the
system store), DIR/ca.key, and DIR/server.pem (the server's key and certificate
chain, one certificate naming every host of hosts.py, localhost and the loopback
addresses). The CA lives only as long as the run's directory.
"""
import os
import sys

import trustme

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from hosts import ALL_HOSTS  # noqa: E402


def main(out):
    os.makedirs(out, exist_ok=True)
    ca = trustme.CA(organization_name="vantrel test run")
    ca.cert_pem.write_to_path(os.path.join(out, "ca.pem"))
    ca.private_key_pem.write_to_path(os.path.join(out, "ca.key"))
    os.chmod(os.path.join(out, "ca.key"), 0o600)
    server = ca.issue_cert(*ALL_HOSTS, "localhost", "127.0.0.1", "::1")
    server.private_key_and_cert_chain_pem.write_to_path(os.path.join(out, "server.pem"))
    os.chmod(os.path.join(out, "server.pem"), 0o600)


if __name__ == "__main__":
    if len(sys.argv) != 2:
        sys.exit("usage: make_certs.py DIR")
    main(sys.argv[1])
