"""Converting big code page 935 files to UTF-8 on a Dask cluster.

Each input is cut into blocks that the workers convert at the same time.
The reader's state where a block starts (shift state, a double-byte
character cut by the block's start, anything pending) is not known before
the blocks in front of it are converted, so each block is converted from a
likely state found by a cheap scan back to the last shift byte; then, in
input order, each block's assumed start is checked against the end state
that the previous block reports (read from the converter itself) and the
few that disagree are converted again from the right state. The output is
exactly the bytes of a one-call conversion of the whole input.

Workers write their output to part files in a temporary directory inside
the output directory; the driver joins them into a temporary file and
renames it over DIR/NAME only when the whole input converted, so a failed
run leaves no partial file (an existing output file stays as it was).
Workers must see the inputs and the output directory at the same paths.
"""

import os
import shutil
import tempfile
import time
import uuid

from .. import _cp935

__all__ = ["ConversionError", "Policy", "convert_files", "block_plan"]

# How far back the scan for a shift byte looks.
LOOKBACK = 256 * 1024
# How much a block grows when its end cuts a restoration sequence.
EXTEND = 64

_HEX_BITS = _cp935.ILLEGAL_HEX | _cp935.NON_ID_HEX


class ConversionError(Exception):
    """A conversion failed; the message names the file and the byte offset."""

    def __init__(self, path, message, offset=None):
        super().__init__("%s: %s" % (path, message))
        self.path = path
        self.offset = offset


class Policy:
    """What to do with illegal input, as iconv935's options say.

    errors: "strict" (stop at the first illegal character), "omit" (-c),
    "substitute" (U+FFFD) or "hex" ("IL--XX"); restore: turn "IL--XX" and
    "NI--XX" escapes in the input back into bytes; newline: "nel" (0x15 is
    U+0085, 0x25 is U+000A) or "lf" (the two swapped).
    """

    _ERRORS = {
        "strict": 0,
        "omit": _cp935.ILLEGAL_DISCARD,
        "substitute": _cp935.SUBSTITUTE_INVALID,
        "hex": _cp935.ILLEGAL_HEX,
    }

    def __init__(self, errors="strict", restore=False, newline="nel"):
        if errors not in self._ERRORS:
            raise ValueError("unknown error policy %r" % (errors,))
        if newline not in ("nel", "lf"):
            raise ValueError("unknown newline %r" % (newline,))
        self.errors = errors
        self.restore = restore
        self.newline = newline
        self.behavior = self._ERRORS[errors] | (
            _cp935.ILLEGAL_RESTORE | _cp935.NON_ID_RESTORE if restore else 0
        )
        self.lf = newline == "lf"

    def same_state(self, a, b):
        # Without a hex form the mode before a run of shift bytes changes
        # nothing, and the converter does not report it.
        if not self.behavior & _HEX_BITS:
            a, b = a & 1, b & 1
        return a == b


def block_plan(size, block_size):
    """Nominal cut points [0, b, 2b, ..., size] of an input."""
    if size == 0:
        return [0, 0]
    cuts = list(range(0, size, block_size))
    cuts.append(size)
    return cuts


# How far past a nominal cut the host splitter's cut is looked for.
HOST_CUT_RANGE = 256 * 1024


def _first_shift(path, size):
    """Offset of the input's first shift byte (size if it has none)."""
    import mmap

    if size == 0:
        return 0
    with open(path, "rb") as f, mmap.mmap(f.fileno(), 0, access=mmap.ACCESS_READ) as mm:
        so = mm.find(b"\x0e")
        si = mm.find(b"\x0f", 0, so if so >= 0 else size)
    found = [i for i in (so, si) if i >= 0]
    return min(found) if found else size


def _block_start(data, cut, first, first_shift):
    """Where a block near the nominal cut starts, and the state assumed there.

    With the host's splitter (iconv935 -j): its first cut at or after the
    nominal one, where a converter in its initial state goes on as one call
    would. Otherwise, or when it finds none nearby: the cheap scan back to
    the last shift byte. The in-order check makes either exact.
    """
    if first:
        return 0, 0
    if hasattr(_cp935, "host_cut"):
        limit = min(len(data), cut + HOST_CUT_RANGE)
        c = _cp935.host_cut(data, first_shift, cut, limit)
        if c < limit:
            return c, 0
    return _cp935.guess_block_start(data, cut, LOOKBACK)


def _convert_block(path, nominal_start, nominal_stop, size, first_shift, index, exact_start,
                   behavior, lf, part_dir, delay=0.0):
    """Runs on a worker: converts one block into a part file.

    exact_start: None for a speculative block (its start comes from the
    cheap scan), else (start, state) known from the block before it.
    Returns the facts the driver checks: where the block started and in
    which state, where it ended and the state there, its error if any.
    """
    import mmap

    if delay:
        time.sleep(delay)  # tests: keep tasks running long enough to kill a worker
    with open(path, "rb") as f:
        mm = mmap.mmap(f.fileno(), 0, access=mmap.ACCESS_READ) if size else b""
        try:
            if exact_start is None:
                start, state = _block_start(mm, nominal_start, index == 0, first_shift)
            else:
                start, state = exact_start
            last = nominal_stop >= size
            stop = size if last else _block_start(mm, nominal_stop, False, first_shift)[0]
            stop = max(stop, start)
            while True:
                with memoryview(mm) as view, view[start:stop] as block:
                    out, consumed, end_state, err, err_offset = _cp935.convert_block(
                        block, state, behavior, lf, last
                    )
                if err or end_state >= 0 or last:
                    break
                # A restoration sequence cut by the end: take a few bytes more.
                stop = min(size, stop + EXTEND)
                last = stop >= size
        finally:
            if size:
                mm.close()
    part = os.path.join(part_dir, "%08d-%s.part" % (index, uuid.uuid4().hex))
    tmp = part + ".tmp"
    with open(tmp, "wb") as f:
        f.write(out)
    os.replace(tmp, part)
    return {
        "index": index,
        "start": start,
        "state": state,
        "end": start + consumed,
        "end_state": end_state,
        "err": err,
        "err_offset": start + err_offset,
        "part": part,
    }


def _error_message(result):
    import errno

    if result["err"] == errno.EINVAL:
        return "incomplete character or shift sequence at end of input, offset %d" % result["err_offset"]
    return "illegal input sequence at offset %d" % result["err_offset"]


def _join_parts(parts, target):
    out_dir = os.path.dirname(os.path.abspath(target))
    fd, tmp = tempfile.mkstemp(prefix="." + os.path.basename(target) + ".", suffix=".tmp",
                               dir=out_dir)
    try:
        with os.fdopen(fd, "wb") as out:
            for p in parts:
                with open(p, "rb") as src:
                    _copy(src, out)
        try:
            # Keep the permission bits of a file that is replaced.
            os.chmod(tmp, os.stat(target).st_mode & 0o7777)
        except FileNotFoundError:
            os.chmod(tmp, 0o666 & ~_umask())
        os.replace(tmp, target)
    except BaseException:
        try:
            os.unlink(tmp)
        except FileNotFoundError:
            pass
        raise


def _copy(src, out):
    # In the kernel where it can (no round trip of the data through Python).
    n = os.fstat(src.fileno()).st_size
    if hasattr(os, "copy_file_range"):
        try:
            while n > 0:
                k = os.copy_file_range(src.fileno(), out.fileno(), n)
                if k == 0:
                    break
                n -= k
            if n == 0:
                return
        except OSError:
            pass
    shutil.copyfileobj(src, out, 1 << 20)


def _umask():
    m = os.umask(0)
    os.umask(m)
    return m


def convert_files(inputs, out_dir, client, policy=None, block_size=None, on_block=None,
                  delay=0.0):
    """Converts each input to out_dir/<base name> on the cluster of `client`.

    Returns the output paths. Raises ConversionError at the first input
    that fails (earlier inputs stay converted). on_block(index, result,
    redo) is called as each block's speculative result is checked, redo
    telling whether its start did not hold (for progress or tests).
    """
    policy = policy or Policy()
    names = [os.path.basename(os.path.abspath(p)) for p in inputs]
    if len(set(names)) != len(names):
        raise ConversionError(out_dir, "two inputs have the same base name")
    if not os.path.isdir(out_dir):
        raise ConversionError(out_dir, "output directory does not exist")
    jobs = []
    part_dir = tempfile.mkdtemp(prefix=".cp935-dask-", dir=out_dir)
    try:
        for path, name in zip(inputs, names):
            try:
                size = os.path.getsize(path)
                with open(path, "rb"):
                    pass
            except OSError as e:
                raise ConversionError(path, "cannot open input file: %s" % e.strerror) from None
            bs = block_size or max(1 << 20, min(64 << 20, -(-size // (4 * _worker_count(client)))))
            cuts = block_plan(size, bs)
            first_shift = _first_shift(path, size)
            futures = [
                client.submit(_convert_block, os.path.abspath(path), cuts[i], cuts[i + 1], size,
                              first_shift, i, None, policy.behavior, policy.lf, part_dir, delay,
                              pure=False)
                for i in range(len(cuts) - 1)
            ]
            jobs.append((path, name, size, cuts, first_shift, futures))
        outputs = []
        for path, name, size, cuts, first_shift, futures in jobs:
            parts = _check_in_order(client, path, size, cuts, first_shift, futures, policy,
                                    part_dir, on_block)
            target = os.path.join(out_dir, name)
            _join_parts(parts, target)
            outputs.append(target)
        return outputs
    finally:
        for job in jobs:
            client.cancel(job[-1])
        shutil.rmtree(part_dir, ignore_errors=True)


def _worker_count(client):
    try:
        return max(1, len(client.scheduler_info()["workers"]))
    except Exception:
        return 1


def _check_in_order(client, path, size, cuts, first_shift, futures, policy, part_dir, on_block):
    """Walks the blocks in input order; redoes those whose start disagrees."""
    parts = []
    pos, state = 0, 0
    for i, fut in enumerate(futures):
        r = fut.result()
        redo = r["start"] != pos or not policy.same_state(r["state"], state)
        if on_block is not None:
            on_block(i, r, redo)
        if redo:
            # Converted from the wrong place or state: again from the right one.
            r = client.submit(_convert_block, os.path.abspath(path), cuts[i], cuts[i + 1], size,
                              first_shift, i, (pos, state), policy.behavior, policy.lf, part_dir,
                              pure=False).result()
        if r["err"]:
            raise ConversionError(path, _error_message(r), r["err_offset"])
        parts.append(r["part"])
        pos, state = r["end"], r["end_state"]
    if pos != size:
        raise ConversionError(path, "conversion stopped at offset %d" % pos, pos)
    return parts
