"""python3 -m cp935.dask IN... --out DIR --workers N [--scheduler ADDRESS]

Converts each code page 935 file IN to UTF-8 (or, with -f UTF-8 -t
IBM-CP935, each UTF-8 file to code page 935) in DIR/<base name of IN> on a
Dask cluster: a LocalCluster of N worker processes, or the cluster at
ADDRESS. It behaves as iconv935 --output-dir=DIR does (see the epilog of
--help for where and why it differs).
"""

import argparse
import os
import re
import signal
import sys

from . import ConversionError, Policy, convert_files


# The names iconv935 takes for the two encodings (any case).
CP935_NAMES = {"ibm-cp935", "cp935", "ibm935", "ibm-935", "ccsid935", "csibm935", "935", "x-ibm935",
               "ibm-935_p110-1999"}
UTF8_NAMES = {"utf-8", "utf8"}


def split_suffixes(name):
    """iconv's suffixes after an encoding name, as iconv935 reads them:
    (the name, the words after "//", split at "/" and ",")."""
    at = name.find("//")
    if at < 0:
        return name, []
    return name[:at], [w for w in re.split(r"[/,]", name[at:]) if w]


def direction(from_code, to_code):
    """True to encode (UTF-8 to code page 935), False to decode, None if
    the pair is not one of the two conversions."""
    f, t = from_code.lower(), to_code.lower()
    if f in CP935_NAMES and t in UTF8_NAMES:
        return False
    if f in UTF8_NAMES and t in CP935_NAMES:
        return True
    return None


EPILOG = """\
Exit status: 0 success, 1 a conversion or file error (also an unknown
encoding pair), 64 invalid usage, 128+N stopped by signal N (SIGINT,
SIGTERM: the tasks are cancelled and no temporary file is left).

Where it differs from iconv935, and why:
  - The outputs always go to DIR (created if need be), one per input, so
    standard input ("-") is refused, as iconv935 --output-dir refuses it.
  - An output never replaces its input (iconv935 writes one in place):
    give --suffix or another DIR. Its workers read the input for the
    whole run, and an error leaves the output in front of it, which in
    place would be the input's loss.
  - An input that is not a regular file, or whose size the kernel reports
    as 0 (a pipe, /proc), is first read on the driver into a spool file
    in DIR: the workers need a file they can read at any offset.
  - An input that changes during the run leaves no output (exit 1): its
    blocks are read at different times.
  - //TRANSLIT into code page 935 stops the run (exit 1), as iconv935
    does without its transliteration library: the workers have none.
  - iconv935's -o, -j, --report, --record-length, --rdw, --trim,
    --progress, --verbose, --module-dir and --buffer-size have no
    counterpart; --workers, --scheduler and --block-size are its own.
"""


def parse_args(argv):
    p = argparse.ArgumentParser(
        prog="python3 -m cp935.dask",
        description="Convert code page 935 files to UTF-8, or UTF-8 files to code page 935,\n"
        "on a Dask cluster, as iconv935 --output-dir=DIR does: the same encoding\n"
        "names, options, output (at an error: the output in front of it),\n"
        "messages and exit status. An input that cannot be read is reported and\n"
        "the others go on; illegal input stops the run.",
        epilog=EPILOG,
        formatter_class=argparse.RawDescriptionHelpFormatter,
    )
    p.add_argument("-f", "--from-code", default="IBM-CP935", metavar="NAME",
                   help="source encoding (default IBM-CP935; or UTF-8)")
    p.add_argument("-t", "--to-code", default="UTF-8", metavar="NAME",
                   help="target encoding (default UTF-8; or IBM-CP935); after a name, "
                   "//IGNORE is -c and //TRANSLIT changes nothing into UTF-8")
    p.add_argument("-s", "--silent", action="store_true", help="print no warnings")
    p.add_argument("inputs", nargs="+", metavar="IN",
                   help="input file (code page 935, or UTF-8 with -f UTF-8)")
    p.add_argument("--out", required=True, metavar="DIR", help="output directory")
    p.add_argument("--suffix", metavar="SUF",
                   help="replace the extension of the output names by SUF (a.cp935 -> a.txt "
                   "with --suffix=.txt); needed when DIR holds the inputs, since an output "
                   "never replaces its input")
    p.add_argument("--workers", type=int, default=4, metavar="N",
                   help="worker processes of the local cluster (default 4)")
    p.add_argument("--scheduler", metavar="ADDRESS",
                   help="use the cluster at ADDRESS instead of starting one")
    g = p.add_mutually_exclusive_group()
    g.add_argument("-c", dest="errors", action="store_const", const="omit",
                   help="omit illegal input")
    g.add_argument("--substitute", dest="errors", action="store_const", const="substitute",
                   help="replace illegal input with U+FFFD (in code page 935 with 0x6F, as "
                   "its characters code page 935 lacks, with a warning that counts those)")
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
        # The suffixes iconv users write after a name: //IGNORE is -c,
        # //TRANSLIT the transliteration of what code page 935 lacks.
        args.translit = False
        ignore = False
        for attr in ("from_code", "to_code"):
            name, words = split_suffixes(getattr(args, attr))
            setattr(args, attr, name)
            for word in words:
                if word.isascii() and word.lower() == "ignore":
                    ignore = True
                elif word.isascii() and word.lower() == "translit":
                    args.translit = True
                else:
                    p.error("unknown suffix '//%s' (//IGNORE or //TRANSLIT)" % word)
        if ignore:
            if args.errors not in ("strict", "omit"):
                p.error("-c (or //IGNORE), --substitute and --hex exclude each other")
            args.errors = "omit"
    except _Exit:
        return None
    if args.workers < 1 or (args.block_size is not None and args.block_size < 1):
        print("%s: --workers and --block-size must be positive" % p.prog, file=sys.stderr)
        return None
    if "-" in args.inputs:
        print("cp935.dask: --out needs named inputs, not standard input", file=sys.stderr)
        return None
    args.encode = direction(args.from_code, args.to_code)
    return args


def warning(path, text):
    # The warnings of iconv935 -c and --substitute, word for word.
    print("cp935.dask: %s" % text, file=sys.stderr)


class Stopped(BaseException):
    """SIGINT or SIGTERM arrived: the run stops, its temporary files removed."""

    def __init__(self, sig):
        super().__init__(sig)
        self.sig = sig


def _on_signal(sig, frame):
    # Once: a second signal waits for the cleanup of the first.
    for s in (signal.SIGINT, signal.SIGTERM):
        signal.signal(s, signal.SIG_IGN)
    raise Stopped(sig)


def catch_signals():
    """SIGINT and SIGTERM stop the run through Stopped; a signal the caller
    chose to ignore stays ignored."""
    for s in (signal.SIGINT, signal.SIGTERM):
        if signal.getsignal(s) is not signal.SIG_IGN:
            signal.signal(s, _on_signal)


def main(argv=None):
    args = parse_args(sys.argv[1:] if argv is None else argv)
    if args is None:
        return 64
    if args.encode is None:
        # As iconv935 finds no module for the pair: exit 1.
        print("cp935.dask: no conversion from %s to %s (conversions: IBM-CP935 -> UTF-8, "
              "UTF-8 -> IBM-CP935)" % (args.from_code, args.to_code), file=sys.stderr)
        return 1
    if args.translit and args.encode:
        # Into UTF-8, which lacks nothing, //TRANSLIT changes nothing.
        print("cp935.dask: //TRANSLIT: the workers have no transliteration library; use -c, "
              "--substitute or --hex for the characters code page 935 lacks", file=sys.stderr)
        return 1
    catch_signals()
    # Dask's own log lines stay off stderr (where a stopped run's cancelled
    # tasks would leave tracebacks), for the workers too, unless asked for.
    os.environ.setdefault("DASK_LOGGING__DISTRIBUTED", "critical")
    # Nor the event loop's note of a connection attempt that timed out as the
    # client closed ("Future exception was never retrieved").
    import logging

    logging.getLogger("asyncio").setLevel(logging.CRITICAL)
    cluster = None
    try:
        from distributed import Client, LocalCluster

        policy = Policy(args.errors, args.restore, args.newline, encode=args.encode)
        if args.scheduler:
            client = Client(args.scheduler)
        else:
            cluster = LocalCluster(n_workers=args.workers, threads_per_worker=1, processes=True,
                                   dashboard_address=":0", preload=["cp935.dask._worker_setup"])
            client = Client(cluster)
        skipped = []

        def on_skipped(e):
            print("cp935.dask: %s" % e, file=sys.stderr)
            skipped.append(e)

        with client:
            convert_files(args.inputs, args.out, client, policy, args.block_size,
                          on_warning=None if args.silent else warning,
                          suffix=args.suffix, on_skipped=on_skipped)
        status = 1 if skipped else 0
    except ConversionError as e:
        print("cp935.dask: %s" % e, file=sys.stderr)
        status = 64 if e.usage else 1
    except OSError as e:
        print("cp935.dask: %s" % e, file=sys.stderr)
        status = 1
    except Stopped as e:
        # convert_files has cancelled the tasks and removed its temporary
        # files; the workers stop with the cluster.
        print("cp935.dask: stopped by %s; no output of the input being converted is left"
              % signal.Signals(e.sig).name, file=sys.stderr)
        status = 128 + e.sig
    finally:
        if cluster is not None:
            _quiet_close(cluster)
    return status


def _quiet_close(cluster):
    """Closes the local cluster without its log lines on stderr (a stopped
    run's tasks are cancelled mid-way, which the workers would tell)."""
    import logging

    logging.getLogger("distributed").setLevel(logging.CRITICAL)
    for s in (signal.SIGINT, signal.SIGTERM):
        if signal.getsignal(s) is _on_signal:
            signal.signal(s, signal.SIG_IGN)
    cluster.close()


if __name__ == "__main__":
    sys.exit(main())
