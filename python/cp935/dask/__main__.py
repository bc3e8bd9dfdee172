"""python3 -m cp935.dask IN... --out DIR --workers N [--scheduler ADDRESS]

Converts each code page 935 file IN to UTF-8 in DIR/<base name of IN> on a
Dask cluster: a LocalCluster of N worker processes, or the cluster at
ADDRESS. Error policy and newline options are those of iconv935.
Exit status: 0 success, 1 a conversion or file error, 64 invalid usage.
"""

import argparse
import sys

from . import ConversionError, Policy, convert_files


def parse_args(argv):
    p = argparse.ArgumentParser(
        prog="python3 -m cp935.dask",
        description="Convert code page 935 files to UTF-8 on a Dask cluster.",
    )
    p.add_argument("inputs", nargs="+", metavar="IN", help="code page 935 input file")
    p.add_argument("--out", required=True, metavar="DIR", help="output directory")
    p.add_argument("--workers", type=int, default=4, metavar="N",
                   help="worker processes of the local cluster (default 4)")
    p.add_argument("--scheduler", metavar="ADDRESS",
                   help="use the cluster at ADDRESS instead of starting one")
    g = p.add_mutually_exclusive_group()
    g.add_argument("-c", dest="errors", action="store_const", const="omit",
                   help="omit illegal input")
    g.add_argument("--substitute", dest="errors", action="store_const", const="substitute",
                   help="replace illegal input with U+FFFD")
    g.add_argument("--hex", dest="errors", action="store_const", const="hex",
                   help='replace illegal input with "IL--XX" per byte')
    p.add_argument("--restore", action="store_true",
                   help='turn "IL--XX" and "NI--XX" escapes in the input back into bytes')
    p.add_argument("--newline", choices=("nel", "lf"), default="nel",
                   help="nel: 0x15 is U+0085 (default); lf: 0x15 and 0x25 swapped")
    p.add_argument("--block-size", type=int, metavar="BYTES",
                   help="bytes per block (default: from the input size and the workers)")
    p.set_defaults(errors="strict")

    class _Exit(Exception):
        pass

    def error(message):
        p.print_usage(sys.stderr)
        print("%s: error: %s" % (p.prog, message), file=sys.stderr)
        raise _Exit()

    p.error = error
    try:
        args = p.parse_args(argv)
    except _Exit:
        return None
    if args.workers < 1 or (args.block_size is not None and args.block_size < 1):
        print("%s: --workers and --block-size must be positive" % p.prog, file=sys.stderr)
        return None
    return args


def main(argv=None):
    args = parse_args(sys.argv[1:] if argv is None else argv)
    if args is None:
        return 64
    from distributed import Client, LocalCluster

    policy = Policy(args.errors, args.restore, args.newline)
    cluster = None
    try:
        if args.scheduler:
            client = Client(args.scheduler)
        else:
            cluster = LocalCluster(n_workers=args.workers, threads_per_worker=1, processes=True,
                                   dashboard_address=":0")
            client = Client(cluster)
        with client:
            convert_files(args.inputs, args.out, client, policy, args.block_size)
    except ConversionError as e:
        print("cp935.dask: %s" % e, file=sys.stderr)
        return 1
    except OSError as e:
        print("cp935.dask: %s" % e, file=sys.stderr)
        return 1
    finally:
        if cluster is not None:
            cluster.close()
    return 0


if __name__ == "__main__":
    sys.exit(main())
