#!/usr/bin/env python3
"""Throughput of cp935.dask on a LocalCluster for 1, 2, 4 and 8 workers.

    PYTHONPATH=build/default/python /usr/bin/python3 python/bench/bench_dask.py [--mb 320]
        [--direction decode,encode]

The input is the real-text fixture (code page 935 to decode, its UTF-8 form
to encode) repeated to the given size (at least 300 MB by default), in a
temporary directory; each run's output is checked against iconv935's. Times
are the conversion (blocks, check, writes, rename), with the cluster
already started and each worker's converter modules loaded (the first
conversion in a process loads them); start-up is shown apart. Every run
writes a new output file: renaming a file over an existing one makes ext4
write the new file's data out first (its auto_da_alloc), which would time
the disk rather than the conversion. iconv935 converts the same file in one
process for comparison. Each worker count runs --repeat times and the best
time counts (the machine may be shared).
"""

import argparse
import filecmp
import os
import pathlib
import subprocess
import sys
import tempfile
import time

HERE = pathlib.Path(__file__).resolve().parent
ROOT = HERE.parent.parent
sys.path.insert(0, str(ROOT / "build" / "default" / "python"))

import cp935.dask as cd  # noqa: E402


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--mb", type=int, default=320)
    ap.add_argument("--workers", default="1,2,4,8")
    ap.add_argument("--block-mb", type=int, default=0, help="block size (0: automatic)")
    ap.add_argument("--iconv935", default=str(ROOT / "build" / "default" / "bin" / "iconv935"))
    ap.add_argument("--dir", default=None, help="where to put the input and outputs")
    ap.add_argument("--direction", default="decode,encode")
    ap.add_argument("--repeat", type=int, default=3, help="runs per worker count (the best counts)")
    args = ap.parse_args()
    for direction in args.direction.split(","):
        run(args, direction == "encode")
        print()


def run(args, encode):
    from distributed import Client, LocalCluster

    name = "zh_text.utf8" if encode else "zh_text.cp935"
    fixture = (ROOT / "tests" / "data" / name).read_bytes()
    codes = ["-f", "UTF-8", "-t", "IBM-CP935"] if encode else []
    print("## %s" % ("encoding, UTF-8 to code page 935" if encode
                     else "decoding, code page 935 to UTF-8"))
    with tempfile.TemporaryDirectory(dir=args.dir) as d:
        src = os.path.join(d, "big.in")
        with open(src, "wb") as f:
            want = args.mb * 1_000_000
            while f.tell() < want:
                f.write(fixture)
        size = os.path.getsize(src)
        ref = os.path.join(d, "ref.utf8")
        t0 = time.perf_counter()
        subprocess.run([args.iconv935, *codes, src, "-o", ref], check=True)
        t_iconv = time.perf_counter() - t0
        print("input: %.0f MB; iconv935 (one process): %.2f s, %.0f MB/s"
              % (size / 1e6, t_iconv, size / 1e6 / t_iconv))
        print()
        print("| workers | start-up s | conversion s | MB/s | blocks | redone |")
        print("|---:|---:|---:|---:|---:|---:|")
        for n in [int(x) for x in args.workers.split(",")]:
            t0 = time.perf_counter()
            cluster = LocalCluster(n_workers=n, threads_per_worker=1, processes=True,
                                   dashboard_address=":0")
            client = Client(cluster)
            client.run(warm_up)
            t_start = time.perf_counter() - t0
            out = os.path.join(d, "out%d" % n)
            os.mkdir(out)
            policy = cd.Policy(encode=True) if encode else cd.Policy()
            t_conv = None
            for _ in range(args.repeat):
                try:
                    os.unlink(os.path.join(out, "big.in"))
                except FileNotFoundError:
                    pass
                seen = []
                t0 = time.perf_counter()
                cd.convert_files([src], out, client, policy,
                                 block_size=args.block_mb << 20 if args.block_mb else None,
                                 on_block=lambda i, r, redo: seen.append(redo))
                t = time.perf_counter() - t0
                t_conv = t if t_conv is None else min(t_conv, t)
            client.close()
            cluster.close()
            same = filecmp.cmp(ref, os.path.join(out, "big.in"), shallow=False)
            print("| %d | %.1f | %.2f | %.0f | %d | %d |%s"
                  % (n, t_start, t_conv, size / 1e6 / t_conv, len(seen), sum(seen),
                     "" if same else " OUTPUT DIFFERS"))
            os.unlink(os.path.join(out, "big.in"))


def warm_up():
    """Runs on each worker: loads the converter modules of both directions."""
    from cp935 import _cp935

    for encode in (False, True):
        _cp935.convert_block(b"a", 0, 0, False, True, encode)


if __name__ == "__main__":
    main()
