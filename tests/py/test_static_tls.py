"""libvantrel.so keeps its per-call state in static TLS (the initial-exec model).

The module is loaded with dlopen, so the loader must then find room for the library's
whole TLS segment in its static TLS surplus, which every library loaded later that asks
for static TLS shares (glibc keeps about 1.5 KB for them all); a library that does not
fit fails to load. These tests keep the segment small and show that the module loads in
a process whose surplus is cut well below glibc's default.
"""
import os
import struct
import subprocess
import sys

import _vantrel

PT_DYNAMIC, PT_TLS = 2, 7
DT_FLAGS, DF_STATIC_TLS = 30, 0x10
# A quarter of glibc's default surplus: what the library may take of it.
TLS_BUDGET = 384


def _library():
    """The libvantrel.so that the loaded _vantrel uses (beside it in a build folder,
    in the package folder vantrel/ once installed)."""
    (path,) = {line.split()[-1] for line in open("/proc/self/maps") if line.rstrip().endswith("/libvantrel.so")}
    return path


def _segments(path):
    """(type, offset, memsz) of each program header of a 64-bit little-endian ELF file."""
    with open(path, "rb") as f:
        data = f.read()
    assert data[:4] == b"\x7fELF" and data[4] == 2 and data[5] == 1
    phoff = struct.unpack_from("<Q", data, 0x20)[0]
    phentsize, phnum = struct.unpack_from("<HH", data, 0x36)
    out = []
    for i in range(phnum):
        p_type, _flags, p_offset, _vaddr, _paddr, _filesz, p_memsz = struct.unpack_from(
            "<IIQQQQQ", data, phoff + i * phentsize)
        out.append((p_type, p_offset, p_memsz))
    return data, out


def _dynamic_flags(data, segments):
    for p_type, offset, size in segments:
        if p_type == PT_DYNAMIC:
            for at in range(offset, offset + size, 16):
                tag, value = struct.unpack_from("<qQ", data, at)
                if tag == DT_FLAGS:
                    return value
                if tag == 0:
                    break
    return 0


def test_tls_segment_is_small_and_static():
    data, segments = _segments(_library())
    tls = [size for p_type, _, size in segments if p_type == PT_TLS]
    assert len(tls) == 1
    assert tls[0] <= TLS_BUDGET, f"libvantrel.so's TLS segment is {tls[0]} bytes (budget {TLS_BUDGET})"
    assert _dynamic_flags(data, segments) & DF_STATIC_TLS


def test_module_loads_with_a_reduced_static_tls_surplus():
    # One namespace and no optional surplus: glibc's surplus shrinks to about a quarter
    # of its default (a segment of a few hundred bytes more than ours no longer loads).
    env = dict(os.environ, GLIBC_TUNABLES="glibc.rtld.nns=1:glibc.rtld.optional_static_tls=0")
    code = "import _vantrel as vt; print(vt.Quote(0.4, 0.6, 1.0).spread())"
    out = subprocess.run([sys.executable, "-c", code], env=env, capture_output=True, text=True, timeout=120)
    assert out.returncode == 0, out.stderr
    assert out.stdout.strip() == str(0.6 - 0.4)
