"""Out of memory is a MemoryError, never the panic exception: a count that cannot be
met is refused before anything is allocated, and a result the interpreter cannot
build raises the interpreter's own MemoryError (an Exception like any other).

Each case runs in a child whose address space is limited (RLIMIT_AS) to what it
uses after the import plus a headroom."""
import json
import os
import subprocess
import sys
import textwrap

import pytest


CHILD = """
import json, resource
import _vantrel as vt

def vm_size():
    with open("/proc/self/status") as f:
        for line in f:
            if line.startswith("VmSize:"):
                return int(line.split()[1]) * 1024

limit = vm_size() + {headroom}
resource.setrlimit(resource.RLIMIT_AS, (limit, limit))
try:
    r = {call}
    out = {{"caught": None, "size": len(r)}}
except Exception as e:
    out = {{"caught": type(e).__name__, "message": str(e)}}
print(json.dumps(out))
"""


@pytest.mark.parametrize("call,headroom,message", [
    # refused before anything is allocated: 2^31 members and their objects would need
    # far more than any machine has (the core's 2 GB alone would fit the limit)
    ("vt.island_selection_methods(2**31)", 3 << 30, "cannot allocate the selection methods"),
    # the core's 100 MB result fits; the 800 MB list for it does not
    ("vt.island_selection_methods(100_000_000)", 600 << 20, ""),
    # 240 MB of genes in the core; as rows of floats about four times that
    ("vt.init_population([0.0] * 1000, [1.0] * 1000, [], 30_000)", 600 << 20, ""),
], ids=["counted", "result-list", "float-rows"])
def test_memory_error_under_an_address_space_limit(call, headroom, message):
    code = textwrap.dedent(CHILD.format(headroom=headroom, call=call))
    r = subprocess.run([sys.executable, "-c", code], capture_output=True, text=True, timeout=300,
                       env={k: v for k, v in os.environ.items() if k != "VANTREL_LOG"})
    assert r.returncode == 0, r.stderr
    out = json.loads(r.stdout.strip().splitlines()[-1])
    assert out == {"caught": "MemoryError", "message": message}
    # No panic, and nothing printed on the way (the error is the caller's to report).
    assert r.stderr == ""
