#!/usr/bin/env python3
"""Speed of the cp935 codec against CPython's GBK codec, iconv935 and ICU.

    PYTHONPATH=build/default/python /usr/bin/python3 python/bench/bench_codec.py

Large input: the real-text fixture repeated to about 6.8 MB, decoded to str
(and the str encoded back, also as strs encoded for the first time, which
nothing an earlier call left with a str, such as its UTF-8, helps); GBK
converts the same text in GBK bytes; iconv935 converts the same file to
/dev/null (whole command, best of the runs); ICU through python3-icu (PyICU)
if installed. Large texts are encoded on several threads (cp935.set_threads),
so the one-thread rate is shown too. Short field: a 20-byte field with single- and double-byte
characters, per call. Best of several runs each; MB/s counts the code page
935 (or GBK) bytes.
"""

import argparse
import os
import pathlib
import subprocess
import sys
import tempfile
import time
import timeit

HERE = pathlib.Path(__file__).resolve().parent
ROOT = HERE.parent.parent
sys.path.insert(0, str(ROOT / "build" / "default" / "python"))

import cp935  # noqa: E402

try:
    import icu  # noqa: E402
except ImportError:
    icu = None


def best(fn, runs):
    t = []
    for _ in range(runs):
        t0 = time.perf_counter()
        fn()
        t.append(time.perf_counter() - t0)
    return min(t)


def per_call_ns(stmt, number):
    return min(timeit.repeat(stmt, number=number, repeat=5)) / number * 1e9


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--runs", type=int, default=7)
    ap.add_argument("--iconv935", default=str(ROOT / "build" / "default" / "bin" / "iconv935"))
    ap.add_argument("--module-dir", help="convert with the modules in this directory instead")
    args = ap.parse_args()
    if args.module_dir:
        dec = os.path.join(args.module_dir, cp935.DECODER_MODULE)
        enc = os.path.join(args.module_dir, cp935.ENCODER_MODULE)
        cp935._cp935.load(dec, enc if os.path.exists(enc) else None)
    print("modules: %s" % (cp935.module_paths(),))

    fixture = (ROOT / "tests" / "data" / "zh_text.cp935").read_bytes()
    data = fixture * (6_800_000 // len(fixture) + 1)
    text = data.decode("cp935")
    gbk = text.encode("gbk", "replace")
    utf8 = text.encode("utf-8")
    mb = len(data) / 1e6
    rows = []

    def row(what, seconds, nbytes):
        rows.append((what, nbytes / 1e6 / seconds))

    row("cp935 decode (bytes.decode)", best(lambda: data.decode("cp935"), args.runs), len(data))
    row("GBK decode (CPython)", best(lambda: gbk.decode("gbk"), args.runs), len(gbk))
    row("cp935 encode (str.encode)", best(lambda: text.encode("cp935"), args.runs), len(data))
    # Each a str of its own: nothing of an earlier call stays with it.
    fresh = iter([data.decode("cp935") for _ in range(args.runs)])
    row("cp935 encode (a str encoded for the first time)",
        best(lambda: next(fresh).encode("cp935"), args.runs), len(data))
    before = cp935.set_threads(1)
    row("cp935 encode, one thread (set_threads(1))",
        best(lambda: text.encode("cp935"), args.runs), len(data))
    cp935.set_threads(before)
    row("GBK encode (CPython)", best(lambda: text.encode("gbk", "replace"), args.runs), len(gbk))
    if icu is not None:
        row("ICU decode (PyICU ibm-935, to str)",
            best(lambda: str(icu.UnicodeString(data, "ibm-935")), args.runs), len(data))
        row("ICU encode (PyICU ibm-935)",
            best(lambda: icu.UnicodeString(text).encode("ibm-935"), args.runs), len(data))
    with tempfile.TemporaryDirectory() as d:
        src = os.path.join(d, "in.cp935")
        with open(src, "wb") as f:
            f.write(data)
        usrc = os.path.join(d, "in.utf8")
        with open(usrc, "wb") as f:
            f.write(utf8)
        if os.path.exists(args.iconv935):
            row("iconv935 IBM-CP935 -> UTF-8 (whole command)",
                best(lambda: subprocess.run([args.iconv935, src, "-o", "/dev/null"], check=True),
                     args.runs), len(data))
            row("iconv935 UTF-8 -> IBM-CP935 (whole command)",
                best(lambda: subprocess.run([args.iconv935, "-f", "UTF-8", "-t", "IBM-CP935",
                                             usrc, "-o", "/dev/null"], check=True),
                     args.runs), len(data))

    print("Large input: %.1f MB of code page 935 (%.1f MB GBK, %.1f MB UTF-8), %d characters"
          % (mb, len(gbk) / 1e6, len(utf8) / 1e6, len(text)))
    print()
    print("| conversion | MB/s |")
    print("|---|---:|")
    for what, rate in rows:
        print("| %s | %.0f |" % (what, rate))
    rates = dict(rows)
    dec = rates["cp935 decode (bytes.decode)"]
    print()
    print("cp935 decode / GBK decode: %.2fx" % (dec / rates["GBK decode (CPython)"]))
    if "iconv935 IBM-CP935 -> UTF-8 (whole command)" in rates:
        print("cp935 decode / iconv935: %.2f" % (dec / rates["iconv935 IBM-CP935 -> UTF-8 (whole command)"]))
    if "ICU decode (PyICU ibm-935, to str)" in rates:
        print("cp935 decode / ICU: %.2fx" % (dec / rates["ICU decode (PyICU ibm-935, to str)"]))
    enc = rates["cp935 encode (str.encode)"]
    one = rates["cp935 encode, one thread (set_threads(1))"]
    print("cp935 encode / GBK encode: %.2fx (one thread: %.2fx)"
          % (enc / rates["GBK encode (CPython)"], one / rates["GBK encode (CPython)"]))
    if "iconv935 UTF-8 -> IBM-CP935 (whole command)" in rates:
        print("cp935 encode / iconv935: %.2f"
              % (enc / rates["iconv935 UTF-8 -> IBM-CP935 (whole command)"]))

    # A 20-byte field: "ABC", 7 double-byte characters, "D".
    field = b"\xc1\xc2\xc3\x0e" + fixture[fixture.index(b"\x0e") + 1 :][:14] + b"\x0f\xc4"
    assert len(field) == 20
    ftext = field.decode("cp935")
    fgbk = ftext.encode("gbk")
    latin = bytes(range(0x41, 0x55))
    n = 200_000
    short = [
        ("cp935 decode", per_call_ns(lambda: field.decode("cp935"), n)),
        ("GBK decode (same text, %d bytes)" % len(fgbk), per_call_ns(lambda: fgbk.decode("gbk"), n)),
        ("latin-1 decode (20 bytes)", per_call_ns(lambda: latin.decode("latin-1"), n)),
    ]
    short.append(("cp935 encode", per_call_ns(lambda: ftext.encode("cp935"), n)))
    short.append(("GBK encode", per_call_ns(lambda: ftext.encode("gbk"), n)))
    if icu is not None:
        short.append(("ICU decode (PyICU)", per_call_ns(lambda: str(icu.UnicodeString(field, "ibm-935")), n // 4)))
    print()
    print("20-byte field %r, per call:" % ftext)
    print()
    print("| call | ns |")
    print("|---|---:|")
    for what, ns in short:
        print("| %s | %.0f |" % (what, ns))
    print()
    print("cp935 decode / GBK decode per call: %.2fx" % (short[0][1] / short[1][1]))
    print("cp935 encode / GBK encode per call: %.2fx" % (short[3][1] / short[4][1]))


if __name__ == "__main__":
    main()
