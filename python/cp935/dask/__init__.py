"""Converting big code page 935 files to UTF-8, or UTF-8 files to code page
935, on a Dask cluster.

Each input is cut into blocks that the workers convert at the same time.
The reader's state where a block starts (shift state, a double-byte
character cut by the block's start, anything pending) is not known before
the blocks in front of it are converted, so each block is converted from a
likely state found by a cheap scan back to the last shift byte; then, in
input order, each block's assumed start is checked against the end state
that the previous block reports (read from the converter itself) and the
few that disagree are converted again from the right state. The output is
exactly the bytes of a one-call conversion of the whole input.

UTF-8 input is cut after an ASCII character that ends no malformed form,
has a row and is no letter of the hex escapes: there a one-call
conversion's writer is in single-byte mode with nothing pending, as a new
converter is. The same in-order check proves it: a block whose writer ends
in double-byte mode (SI is all its flush writes) or holding input says so.

Workers write their output to part files in a temporary directory inside
the output directory. Once a block's start has been checked, the offset of
its output in the whole is known, and a task on any worker copies the part
there into a temporary output file (positional writes, so the blocks land
in parallel); the driver renames it over DIR/NAME only when the whole input
converted, so a failed run leaves no partial file (an existing output file
stays as it was). Workers must see the inputs and the output directory at
the same paths.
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

    # Characters that code page 935 lacks (encoding only): omitted under -c,
    # written as "NI--XX" under --hex, substituted otherwise, as iconv935 does.
    _NON_ID = {"omit": _cp935.NON_ID_DISCARD, "hex": _cp935.NON_ID_HEX}

    def __init__(self, errors="strict", restore=False, newline="nel", encode=False):
        if errors not in self._ERRORS:
            raise ValueError("unknown error policy %r" % (errors,))
        if newline not in ("nel", "lf"):
            raise ValueError("unknown newline %r" % (newline,))
        self.errors = errors
        self.restore = restore
        self.newline = newline
        self.encode = encode
        self.behavior = self._ERRORS[errors] | (
            _cp935.ILLEGAL_RESTORE | _cp935.NON_ID_RESTORE if restore else 0
        )
        if encode:
            self.behavior |= self._NON_ID.get(errors, 0)
        self.lf = newline == "lf"
        # How iconv935 counts lines for its messages (see count_line_ends).
        self.line_kind = 2 if encode else 1 if self.lf else 0

    def same_state(self, a, b):
        if self.encode:
            # The swap's mode matters only when there is a swap.
            mask = 3 if self.lf else 1
            return a >= 0 and b >= 0 and a & mask == b & mask
        # Without a hex form the mode before a run of shift bytes changes
        # nothing but the count of omitted places, and the converter does
        # not report it unless asked to (when places are counted).
        if not self.behavior & _HEX_BITS and self.errors != "omit":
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


def _block_start(data, cut, first, first_shift, encode=False, cut_range=HOST_CUT_RANGE):
    """Where a block near the nominal cut starts, and the state assumed there.

    With the host's splitter (iconv935 -j): its first cut at or after the
    nominal one, where a converter in its initial state goes on as one call
    would. Otherwise, or when it finds none nearby: the cheap scan back to
    the last shift byte (UTF-8: back to a character's first byte, the
    writer assumed in double-byte mode after a character that is not
    ASCII). The in-order check makes either exact.
    """
    if first:
        return 0, 0
    if encode:
        limit = min(len(data), cut + cut_range)
        c = _cp935.host_cut_utf8(data, cut, limit)
        if c < limit:
            return c, 0
        c = cut
        while c > 0 and cut - c < 3 and 0x80 <= data[c] <= 0xBF:
            c -= 1
        return c, 3 if c > 0 and data[c - 1] >= 0x80 else 0
    if hasattr(_cp935, "host_cut") and cut_range > 0:
        limit = min(len(data), cut + cut_range)
        c = _cp935.host_cut(data, first_shift, cut, limit)
        if c < limit:
            return c, 0
    return _cp935.guess_block_start(data, cut, LOOKBACK)


def _convert_block(path, nominal_start, nominal_stop, size, first_shift, index, exact_start,
                   behavior, lf, part_dir, delay=0.0, encode=False, count=False,
                   cut_range=HOST_CUT_RANGE):
    """Runs on a worker: converts one block into a part file.

    exact_start: None for a speculative block (its start comes from the
    cheap scan), else (start, state) known from the block before it.
    Returns the facts the driver checks: where the block started and in
    which state, where it ended and the state there, its error if any,
    the size of its output and (count) the places it omitted.
    """
    import mmap

    if delay:
        time.sleep(delay)  # tests: keep tasks running long enough to kill a worker
    with open(path, "rb") as f:
        mm = mmap.mmap(f.fileno(), 0, access=mmap.ACCESS_READ) if size else b""
        try:
            if exact_start is None:
                start, state = _block_start(mm, nominal_start, index == 0, first_shift, encode,
                                            cut_range)
            else:
                start, state = exact_start
            last = nominal_stop >= size
            stop = (size if last else
                    _block_start(mm, nominal_stop, False, first_shift, encode, cut_range)[0])
            stop = max(stop, start)
            while True:
                with memoryview(mm) as view, view[start:stop] as block:
                    out, consumed, end_state, err, err_offset, places = _cp935.convert_block(
                        block, state, behavior, lf, last, encode, count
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
    if places is not None:
        n, first, first_pos, last_end = places
        places = {
            "count": n,
            "first": start + first if n else None,
            "first_pos": start + first_pos if n else None,
            "starts_block": n > 0 and first_pos == 0,
            "ends_block": n > 0 and last_end == consumed,
        }
    return {
        "index": index,
        "start": start,
        "state": state,
        "end": start + consumed,
        "end_state": end_state,
        "err": err,
        "err_offset": start + err_offset,
        "part": part,
        "size": len(out),
        "places": places,
    }


def _error_message(result):
    import errno

    if result["err"] == errno.EINVAL:
        return "incomplete character or shift sequence at end of input, offset %d" % result["err_offset"]
    return "illegal input sequence at offset %d" % result["err_offset"]


def _place_part(part, tmp, offset, size):
    """Runs on a worker: copies a part file to its offset in the output."""
    with open(part, "rb") as src:
        # No O_CREAT: once a failed run has removed the output, nothing
        # brings it back.
        fd = os.open(tmp, os.O_WRONLY | os.O_CLOEXEC)
        try:
            done = 0
            if hasattr(os, "copy_file_range"):
                # In the kernel, at both offsets.
                try:
                    while done < size:
                        k = os.copy_file_range(src.fileno(), fd, size - done, done, offset + done)
                        if k == 0:
                            break
                        done += k
                except OSError:
                    pass
            while done < size:
                chunk = os.pread(src.fileno(), min(8 << 20, size - done), done)
                if not chunk:
                    raise OSError("part file %s is short" % part)
                done += os.pwrite(fd, chunk, offset + done)
        finally:
            os.close(fd)
    return size


def _temporary_output(target):
    out_dir = os.path.dirname(os.path.abspath(target))
    fd, tmp = tempfile.mkstemp(prefix="." + os.path.basename(target) + ".", suffix=".tmp",
                               dir=out_dir)
    os.close(fd)
    return tmp


def _finish_output(tmp, target, size):
    os.truncate(tmp, size)  # the size is the whole output's already
    try:
        # Keep the permission bits of a file that is replaced.
        os.chmod(tmp, os.stat(target).st_mode & 0o7777)
    except FileNotFoundError:
        os.chmod(tmp, 0o666 & ~_umask())
    os.replace(tmp, target)


def _umask():
    m = os.umask(0)
    os.umask(m)
    return m


def convert_files(inputs, out_dir, client, policy=None, block_size=None, on_block=None,
                  delay=0.0, on_omitted=None, cut_range=HOST_CUT_RANGE):
    """Converts each input to out_dir/<base name> on the cluster of `client`.

    Returns the output paths. Raises ConversionError at the first input
    that fails (earlier inputs stay converted). on_block(index, result,
    redo) is called as each block's speculative result is checked, redo
    telling whether its start did not hold (for progress or tests). Under
    the "omit" policy, on_omitted(path, places, offset, line) is called for
    each input where illegal input was omitted: at how many places (runs of
    illegal characters), and the offset and line of the first, as iconv935
    -c counts them. cut_range: how far past each nominal cut the host
    splitter's cut is looked for (0: the cheap scan alone, for tests).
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
            first_shift = size if policy.encode else _first_shift(path, size)
            futures = [
                client.submit(_convert_block, os.path.abspath(path), cuts[i], cuts[i + 1], size,
                              first_shift, i, None, policy.behavior, policy.lf, part_dir, delay,
                              policy.encode, policy.errors == "omit", cut_range, pure=False)
                for i in range(len(cuts) - 1)
            ]
            jobs.append((path, name, size, cuts, first_shift, futures))
        outputs = []
        for path, name, size, cuts, first_shift, futures in jobs:
            target = os.path.join(out_dir, name)
            tmp = _temporary_output(target)
            try:
                total, omitted = _check_in_order(client, path, size, cuts, first_shift, futures,
                                                 policy, part_dir, on_block, tmp)
                _finish_output(tmp, target, total)
            except BaseException:
                try:
                    os.unlink(tmp)
                except FileNotFoundError:
                    pass
                raise
            if omitted is not None and omitted[0] > 0 and on_omitted is not None:
                on_omitted(path, omitted[0], omitted[1], _line_at(path, omitted[2], policy))
            outputs.append(target)
        return outputs
    finally:
        for job in jobs:
            client.cancel(job[-1])
        _remove_part_dir(part_dir)


def _remove_part_dir(part_dir, patience=60.0):
    """Removes the part files' directory. A cancelled block that a worker is
    already converting still runs to its end and may write its part after a
    first removal listed the directory, so the removal is tried again until
    the directory is gone (once it is, a late part cannot be created)."""
    deadline = time.monotonic() + patience
    while True:
        shutil.rmtree(part_dir, ignore_errors=True)
        if not os.path.exists(part_dir) or time.monotonic() > deadline:
            return
        time.sleep(0.02)


def _worker_count(client):
    try:
        return max(1, len(client.scheduler_info()["workers"]))
    except Exception:
        return 1


def _line_at(path, pos, policy):
    """The line (from 1) at input offset pos, as iconv935 counts lines."""
    import mmap

    if pos == 0:
        return 1
    with open(path, "rb") as f, mmap.mmap(f.fileno(), 0, access=mmap.ACCESS_READ) as mm:
        with memoryview(mm) as view, view[:pos] as head:
            return 1 + _cp935.count_line_ends(head, policy.line_kind)


def _check_in_order(client, path, size, cuts, first_shift, futures, policy, part_dir, on_block,
                    tmp):
    """Walks the blocks in input order; redoes those whose start disagrees.

    Each block, once its start holds, is copied to its offset in tmp by a
    task of its own. Returns the output's size and, when places are counted,
    (places, first offset, position of the first place) for the whole input.
    """
    pos, state = 0, 0
    offset = 0
    placing = []
    places = None
    prev_ends_place = False
    try:
        for i, fut in enumerate(futures):
            r = fut.result()
            redo = r["start"] != pos or not policy.same_state(r["state"], state)
            if on_block is not None:
                on_block(i, r, redo)
            if redo:
                # Converted from the wrong place or state: again from the right one.
                r = client.submit(_convert_block, os.path.abspath(path), cuts[i], cuts[i + 1],
                                  size, first_shift, i, (pos, state), policy.behavior, policy.lf,
                                  part_dir, 0.0, policy.encode, policy.errors == "omit",
                                  pure=False).result()
            if r["err"]:
                raise ConversionError(path, _error_message(r), r["err_offset"])
            if r["size"]:
                placing.append(client.submit(_place_part, r["part"], tmp, offset, r["size"],
                                             pure=False))
            offset += r["size"]
            p = r["places"]
            if p is not None:
                if places is None:
                    places = [0, None, None]
                # A run of illegal characters across the cut is one place.
                places[0] += p["count"] - (1 if prev_ends_place and p["starts_block"] else 0)
                if places[1] is None and p["count"]:
                    places[1], places[2] = p["first"], p["first_pos"]
                prev_ends_place = p["ends_block"] or (prev_ends_place and r["end"] == r["start"])
            pos, state = r["end"], r["end_state"]
        if pos != size:
            raise ConversionError(path, "conversion stopped at offset %d" % pos, pos)
        client.gather(placing)
    except BaseException:
        client.cancel(placing)
        raise
    return offset, places
