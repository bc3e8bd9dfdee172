#!/usr/bin/env python3
"""The peers' speed on each page's real-text fixture, both ways.

For each page N, tests/data/family/N.cpN and N.utf8 are repeated (whole
copies) to about --mb megabytes and converted in one call, best of --runs:

  decode  glibc iconv IBMN -> UTF-8; ICU ucnv_convertEx ibm-N -> UTF-8
          (through a 16K UChar pivot) and ucnv_toAlgorithmic (straight to
          UTF-8)
  encode  glibc iconv UTF-8 -> IBMN; ICU ucnv_convertEx UTF-8 -> ibm-N and
          ucnv_fromAlgorithmic

MB/s is megabytes (10^6) of input per second.  Every output is compared with
the other direction's fixture file (repeated): a peer that gives other bytes
is marked "differs" and its figure is still printed.

  python3 scripts/family_speed.py                     all pages
  python3 scripts/family_speed.py 1388 --mb 16 --runs 5
  python3 scripts/family_speed.py 935 1388           935 for comparison

Python 3 standard library only (ctypes); the timed part is the one C call.
"""

import argparse
import ctypes
import os
import sys
import time

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import peerconv  # noqa: E402

ROOT = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))
DATA = os.path.join(ROOT, "tests", "data", "family")
PAGES = (1388, 937, 933, 930, 939, 1364, 1371, 1390, 1399)
UCNV_UTF8 = 4
SIZE_T_ERROR = ctypes.c_size_t(-1).value


def repeated(data, mb):
    return data * max(1, round(mb * 1e6 / len(data)))


def best(fn, runs):
    """(seconds of the fastest run, output of the last)."""
    t, out = None, None
    for _ in range(runs):
        t0 = time.perf_counter()
        out = fn()
        dt = time.perf_counter() - t0
        t = dt if t is None or dt < t else t
    return t, out


class Buffers:
    def __init__(self, data, out_factor=4):
        self.n = len(data)
        self.src = ctypes.create_string_buffer(data, len(data))
        self.cap = out_factor * len(data) + 64
        self.dst = ctypes.create_string_buffer(self.cap)


def glibc_run(tocode, fromcode, buf):
    lib = peerconv._libc
    cd = lib.iconv_open(tocode.encode(), fromcode.encode())
    if cd is None or cd == SIZE_T_ERROR:
        raise peerconv.Unavailable("iconv_open %s %s" % (tocode, fromcode))
    ip, op = ctypes.c_void_p(), ctypes.c_void_p()
    il, ol = ctypes.c_size_t(), ctypes.c_size_t()

    def run():
        lib.iconv(cd, None, None, None, None)
        ip.value, il.value = ctypes.addressof(buf.src), buf.n
        op.value, ol.value = ctypes.addressof(buf.dst), buf.cap
        r = lib.iconv(cd, ctypes.byref(ip), ctypes.byref(il), ctypes.byref(op), ctypes.byref(ol))
        r2 = lib.iconv(cd, None, None, ctypes.byref(op), ctypes.byref(ol))
        if r == SIZE_T_ERROR or r2 == SIZE_T_ERROR or il.value:
            return None
        return buf.cap - ol.value
    return run, lambda: lib.iconv_close(cd)


def icu_convert_ex_run(target, source, buf):
    f = peerconv._icu_lib()
    err = ctypes.c_int(0)
    t_cnv = f["ucnv_open"](target.encode(), ctypes.byref(err))
    s_cnv = f["ucnv_open"](source.encode(), ctypes.byref(err))
    if err.value > 0:
        raise peerconv.Unavailable("ucnv_open %s %s" % (target, source))
    pivot = (ctypes.c_uint16 * 16384)()
    pbase = ctypes.addressof(pivot)
    sp, tp = ctypes.c_void_p(), ctypes.c_void_p()
    ps, pt = ctypes.c_void_p(), ctypes.c_void_p()

    def run(pivot=pivot):  # the pivot array lives as long as run
        err.value = 0
        sp.value, tp.value = ctypes.addressof(buf.src), ctypes.addressof(buf.dst)
        ps.value = pt.value = pbase
        f["ucnv_convertEx"](t_cnv, s_cnv, ctypes.byref(tp), ctypes.addressof(buf.dst) + buf.cap,
                            ctypes.byref(sp), ctypes.addressof(buf.src) + buf.n, pbase,
                            ctypes.byref(ps), ctypes.byref(pt), pbase + 2 * 16384, 1, 1,
                            ctypes.byref(err))
        if err.value > 0 or sp.value != ctypes.addressof(buf.src) + buf.n:
            return None
        return tp.value - ctypes.addressof(buf.dst)

    def close():
        f["ucnv_close"](t_cnv)
        f["ucnv_close"](s_cnv)
    return run, close


def icu_algorithmic_run(name, buf, to_utf8):
    f = peerconv._icu_lib()
    err = ctypes.c_int(0)
    cnv = f["ucnv_open"](name.encode(), ctypes.byref(err))
    if err.value > 0:
        raise peerconv.Unavailable("ucnv_open %s" % name)

    def run():
        err.value = 0
        if to_utf8:
            n = f["ucnv_toAlgorithmic"](UCNV_UTF8, cnv, buf.dst, buf.cap, buf.src, buf.n,
                                        ctypes.byref(err))
        else:
            n = f["ucnv_fromAlgorithmic"](cnv, UCNV_UTF8, buf.dst, buf.cap, buf.src, buf.n,
                                          ctypes.byref(err))
        return None if err.value > 0 else n
    return run, lambda: f["ucnv_close"](cnv)


def fixture(page):
    """(code page bytes, UTF-8 bytes) of a page's fixture; 935 (for
    comparison) is the Simplified Chinese fixture of tests/data."""
    if page == 935:
        base = os.path.join(ROOT, "tests", "data", "zh_text")
        return open(base + ".cp935", "rb").read(), open(base + ".utf8", "rb").read()
    return (open(os.path.join(DATA, "%d.cp%d" % (page, page)), "rb").read(),
            open(os.path.join(DATA, "%d.utf8" % page), "rb").read())


def measure(page, mb, runs):
    cp, utf8 = fixture(page)
    copies = max(1, round(mb * 1e6 / len(cp)))
    cp_big, utf8_big = cp * copies, utf8 * copies
    rows = []
    for direction, data, want in (("decode", cp_big, utf8_big), ("encode", utf8_big, cp_big)):
        buf = Buffers(data)
        if direction == "decode":
            peers = [("glibc iconv", lambda: glibc_run("UTF-8", "IBM%d" % page, buf)),
                     ("ICU convertEx", lambda: icu_convert_ex_run("UTF-8", "ibm-%d" % page, buf)),
                     ("ICU toAlgorithmic", lambda: icu_algorithmic_run("ibm-%d" % page, buf, True))]
        else:
            peers = [("glibc iconv", lambda: glibc_run("IBM%d" % page, "UTF-8", buf)),
                     ("ICU convertEx", lambda: icu_convert_ex_run("ibm-%d" % page, "UTF-8", buf)),
                     ("ICU fromAlgorithmic",
                      lambda: icu_algorithmic_run("ibm-%d" % page, buf, False))]
        for name, make in peers:
            run, close = make()
            t, n = best(run, runs)
            close()
            if n is None:
                rows.append((direction, name, None, "failed"))
                continue
            same = buf.dst.raw[:n] == want
            rows.append((direction, name, len(data) / t / 1e6, "" if same else "differs"))
    return len(cp_big), len(utf8_big), rows


def main():
    ap = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    ap.add_argument("pages", nargs="*", type=int, default=list(PAGES))
    ap.add_argument("--mb", type=float, default=16.0)
    ap.add_argument("--runs", type=int, default=5)
    args = ap.parse_args()
    print("ICU %s; input repeated to about %g MB; best of %d; MB/s of input"
          % (peerconv.icu_version(), args.mb, args.runs))
    print("%-6s %-7s %-20s %9s  %s" % ("page", "way", "peer", "MB/s", ""))
    for page in args.pages:
        ncp, nutf8, rows = measure(page, args.mb, args.runs)
        for direction, name, rate, note in rows:
            print("%-6s %-7s %-20s %9s  %s" % (page, direction, name,
                                              "-" if rate is None else "%.1f" % rate, note))
        sys.stdout.flush()
    return 0


if __name__ == "__main__":
    sys.exit(main())
