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

A converted block stays in the memory of the worker that converted it (as
the result of its Dask task); what the check needs of it (where it started
and ended, in which states, its output's size) the worker sends the driver
at once as an event. Once its start has been checked, the offset
of its output in the whole is known, and a second task, on that worker,
writes it there into a temporary output file with one positional write;
the blocks land in parallel and each output byte is written once. Only a
window of blocks is in flight at a time (submitted but not yet written),
so memory stays bounded whatever the input's size. The driver renames the
temporary file over DIR/NAME when the input converted or, as iconv935
does, when a conversion error stops it (then with the output in front of
the error); an input that cannot be read or that changes during the run
leaves no file (an existing output file stays as it was). A worker lost
mid-run loses only results that Dask computes again from the same input.
Workers must see the inputs and the output directory at the same paths;
an input that is not a regular file is first read on the driver into a
spool file in the output directory.

Characters code page 935 lacks (encoding only) are found by a scan of
each block apart from its conversion, since the module only counts them:
strict stops at the first, -c and --substitute count them. A UTF-8
byte-order mark at the very start of UTF-8 input is dropped, as iconv935
drops it (offsets in messages count its bytes); elsewhere U+FEFF is a
character code page 935 lacks.
"""

import collections
import functools
import os
import threading
import tempfile
import time
import uuid

from .. import _cp935

__all__ = ["ConversionError", "Policy", "convert_files", "block_plan"]

# How far back the scan for a shift byte looks.
LOOKBACK = 256 * 1024
# How much a block grows when its end cuts a restoration sequence.
EXTEND = 64
# How long the driver waits for a block's facts to be announced once its
# result is there (they come first), before it reads them with a task.
FACTS_PATIENCE = 1.0
# Blocks in flight per worker (converted or being converted, not yet
# written): as many as an input of four blocks per worker has, so that no
# worker waits for the writes of others on an input of up to 256 MB per
# worker; beyond that, at most this many outputs of up to 64 MB are held.
WINDOW_PER_WORKER = 4

_HEX_BITS = _cp935.ILLEGAL_HEX | _cp935.NON_ID_HEX

# What a block does with the characters code page 935 lacks (Policy.lacking).
_LACKING_STOP, _LACKING_COUNT = 1, 2
# The error of a block that stops at a character code page 935 lacks.
ERR_LACKING = -1


class ConversionError(Exception):
    """A conversion failed; the message names the file and the byte offset.

    skipped: the input could not be read, or changed while it converted
    (no output is left for it); the run may go on with the other inputs,
    as iconv935 does. usage: the command asks for something refused before
    anything is converted (an output that would replace an input)."""

    def __init__(self, path, message, offset=None, named=True, skipped=False, usage=False):
        super().__init__("%s: %s" % (path, message) if named else message)
        self.path = path
        self.offset = offset
        self.skipped = skipped
        self.usage = usage


class InputChanged(Exception):
    """Raised on a worker that finds its input changed since the run began."""


class Policy:
    """What to do with illegal input, as iconv935's options say.

    errors: "strict" (stop at the first illegal character), "omit" (-c),
    "substitute" (the target's replacement: U+FFFD, or 0x6F "?" in code
    page 935) or "hex" ("IL--XX"); restore: turn "IL--XX" and
    "NI--XX" escapes in the input back into bytes; newline: "nel" (0x15 is
    U+0085, 0x25 is U+000A) or "lf" (the two swapped).
    """

    def __init__(self, errors="strict", restore=False, newline="nel", encode=False):
        # The host library's word for the policy, as iconv935's; it refuses
        # an unknown error policy (ValueError).
        self.behavior = _cp935.behavior(errors, bool(restore), bool(encode))
        if newline not in ("nel", "lf"):
            raise ValueError("unknown newline %r" % (newline,))
        self.errors = errors
        self.restore = restore
        self.newline = newline
        self.encode = encode
        self.lf = newline == "lf"
        # Characters code page 935 lacks (encoding only): the module writes
        # its substitute and counts them; strict stops at the first, as
        # iconv935 does, and -c and --substitute count them for the warning.
        self.lacking = (0 if not encode or errors == "hex" else
                        _LACKING_STOP if errors == "strict" else _LACKING_COUNT)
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
                   behavior, lf, delay=0.0, encode=False, count=False,
                   cut_range=HOST_CUT_RANGE, announce=None, lacking_mode=0, stamp=None):
    """Runs on a worker: converts one block.

    exact_start: None for a speculative block (its start comes from the
    cheap scan), else (start, state) known from the block before it.
    Returns (facts, output). The facts are what the driver checks: where
    the block started and in which state, where it ended and the state
    there, its error if any, the size of its output, (count) the places it
    omitted and the worker that holds the output. announce: (topic, run,
    token) under which the facts are also sent to the driver as an event
    as soon as they are known, sparing it a round trip.
    """
    import mmap

    if delay:
        time.sleep(delay)  # tests: keep tasks running long enough to kill a worker
    with open(path, "rb") as f:
        # Size and time of change (a worker on another host may see another
        # device number for the same file).
        if stamp is not None and _stamp(os.fstat(f.fileno()))[2:] != stamp[2:]:
            raise InputChanged(path)
        mm = mmap.mmap(f.fileno(), 0, access=mmap.ACCESS_READ) if size else b""
        try:
            if exact_start is None:
                start, state = _block_start(mm, nominal_start, index == 0, first_shift, encode,
                                            cut_range)
                if index == 0 and encode and mm[:len(_BOM)] == _BOM:
                    start = len(_BOM)  # a signature, not text (see _Job)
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
            lacking = None
            if lacking_mode:
                with memoryview(mm) as view, view[start:start + consumed] as block:
                    n, first, first_len = _cp935.find_non_identical(
                        block, lacking_mode == _LACKING_COUNT)
                if n:
                    char = bytes(mm[start + first:start + first + first_len]).decode("utf-8")
                    lacking = {"count": n, "first": start + first, "char": ord(char[0])}
                if n and lacking_mode == _LACKING_STOP:
                    # The conversion stops there, its output as that of one
                    # call over the text in front (a double-byte run closed).
                    with memoryview(mm) as view, view[start:start + first] as block:
                        out = _cp935.convert_block(block, state, behavior, lf, True, encode)[0]
                    consumed, err, err_offset = first, ERR_LACKING, first
            # Shift bytes at the block's end go with an illegal character
            # that follows them (they are in front of it, in its span), so
            # a place right before them goes on into the next block.
            shift_tail = consumed
            while not encode and shift_tail > 0 and mm[start + shift_tail - 1] in (0x0E, 0x0F):
                shift_tail -= 1
        finally:
            if size:
                mm.close()
    if places is not None:
        n, first, first_pos, last_end, _, _ = places
        # A place touches the cut when no character lies between them (only
        # shift bytes; a character code page 935 lacks, dropped without
        # output, is one).
        starts, ends, empty = first_pos == 0, last_end >= shift_tail, shift_tail == 0
        places = {
            "count": n,
            "first": start + first if n else None,
            "first_pos": start + first_pos if n else None,
            "starts_block": n > 0 and starts,
            "ends_block": n > 0 and ends,
            "only_shift": empty,
        }
    worker = _worker()
    facts = {
        "index": index,
        "start": start,
        "state": state,
        "end": start + consumed,
        "end_state": end_state,
        "err": err,
        "err_offset": start + err_offset,
        "size": len(out),
        "places": places,
        "lacking": lacking,
        "worker": worker.address if worker is not None else None,
    }
    if announce is not None and worker is not None:
        topic, run, token = announce
        worker.log_event(topic, {"run": run, "token": token, "facts": facts})
    return facts, out


_BOM = b"\xef\xbb\xbf"


def _signature_length(path):
    """3 when the file starts with a UTF-8 byte-order mark, else 0."""
    with open(path, "rb") as f:
        return len(_BOM) if f.read(len(_BOM)) == _BOM else 0


def _stamp(st):
    """What tells that a file changed: its identity, size and time of change."""
    return (st.st_dev, st.st_ino, st.st_size, st.st_mtime_ns)


def _worker():
    try:
        from distributed import get_worker

        return get_worker()
    except (ImportError, ValueError):
        return None


def _facts(converted):
    """Runs on a worker: the facts of a converted block, without its output."""
    return converted[0]


def _error_message(path, result, policy, size):
    """iconv935's message for the error a block stopped at."""
    import errno

    at = result["err_offset"]
    where = "offset %d (line %d)" % (at, _line_at(path, at, policy))
    if result["err"] == ERR_LACKING:
        return "cannot convert U+%04X at %s: no such character in code page 935" % (
            result["lacking"]["char"], where)
    if result["err"] == errno.EINVAL:
        return "incomplete character or shift sequence at end of input, %s%s" % (
            where, _bytes_part(_read(path, at, min(size, at + _MAX_SHOWN))))
    shown = _illegal_bytes(path, at, policy, result)
    return "illegal input sequence at %s%s" % (where, _bytes_part(shown))


# At most this many bytes of an offending character are shown, as iconv935 does.
_MAX_SHOWN = 16


def _bytes_part(data):
    return ": bytes " + " ".join("%02X" % b for b in data) if data else ""


def _read(path, start, stop):
    with open(path, "rb") as f:
        f.seek(start)
        return f.read(max(0, stop - start))


def _illegal_bytes(path, at, policy, result):
    """The bytes of the illegal character at offset `at` (after its shift
    bytes) of the block of `result`: what the module's discard behaviour
    takes for it."""
    data = _read(path, at, at + _MAX_SHOWN)
    state = 0
    if not policy.encode:
        # The reader's mode there: that of the last shift byte in front in
        # the block, else the block's at its start.
        back = _read(path, result["start"], at)
        so, si = back.rfind(b"\x0e"), back.rfind(b"\x0f")
        double = so > si if so != si else result["state"] & 1
        state = 3 if double else 0
    for k in range(1, len(data) + 1):
        taken = _cp935.convert_block(data[:k], state, _cp935.ILLEGAL_DISCARD, False, False,
                                     policy.encode)[1]
        if taken:
            return data[:taken]
    return data


def _write_block(converted, tmp, offset):
    """Runs on a worker: writes a converted block at its offset in the output."""
    out = converted[1]
    # No O_CREAT: once a failed run has removed the output, nothing brings
    # it back.
    fd = os.open(tmp, os.O_WRONLY | os.O_CLOEXEC)
    try:
        with memoryview(out) as view:
            done = 0
            while done < len(view):
                done += os.pwrite(fd, view[done:], offset + done)
    finally:
        os.close(fd)
    return len(out)


def _temporary_output(target, suffix=".tmp"):
    out_dir = os.path.dirname(os.path.abspath(target))
    fd, tmp = tempfile.mkstemp(prefix="." + os.path.basename(target) + ".", suffix=suffix,
                               dir=out_dir)
    os.close(fd)
    return tmp


def _remove(path):
    try:
        os.unlink(path)
    except FileNotFoundError:
        pass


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


# The facts of converted blocks reach the driver as events on a topic of
# its client, routed here to the conversion (run) they belong to.
_runs = {}  # topic -> {run: _Pipeline}
_runs_lock = threading.Lock()


def _listen(client, run, pipe):
    topic = "cp935.dask-%s" % client.id
    with _runs_lock:
        runs = _runs.setdefault(topic, {})
        if not runs:
            client.subscribe_topic(topic, functools.partial(_route, topic))
        runs[run] = pipe
    return topic


def _unlisten(client, topic, run):
    with _runs_lock:
        runs = _runs.get(topic, {})
        runs.pop(run, None)
        if not runs:
            _runs.pop(topic, None)
            try:
                client.unsubscribe_topic(topic)
            except ValueError:
                pass


def _route(topic, event):
    msg = event[1]
    with _runs_lock:
        pipe = _runs.get(topic, {}).get(msg.get("run"))
    if pipe is not None:
        pipe.arrive(msg["token"], msg["facts"])


# Task priorities: what the in-order check waits for first (the facts of a
# block, when their event did not come), then blocks converted again from
# the right start, then writes (which free memory), then speculative blocks.
_FACTS_PRIORITY, _REDO_PRIORITY, _WRITE_PRIORITY = 3, 2, 1


class _Job:
    """One input: its blocks, and the in-order check's progress through them."""

    def __init__(self, path, target, policy, block_size, workers):
        self.path = path  # as given, for messages
        self.abspath = os.path.abspath(path)  # what the workers read
        self.target = target
        self.spool = None
        self.error = None  # reported when the run reaches this input
        self.dropped = False
        self.size = 0
        self.stamp = None
        try:
            self._open(path)
        except ConversionError as e:
            self.error = e
        bs = block_size or max(1 << 20, min(64 << 20, -(-self.size // (4 * workers))))
        self.cuts = block_plan(self.size, bs)
        self.blocks = len(self.cuts) - 1
        self.first_shift = None  # found when the first block is submitted
        self.tmp = None
        # A UTF-8 byte-order mark at the start of UTF-8 input is a signature,
        # not text: the first block starts after it (offsets count it), as
        # iconv935 passes over it.
        self.pos = _signature_length(self.abspath) if policy.encode and self.size >= 3 else 0
        self.state = 0  # (pos) where the next block must start, and in which state
        self.offset = 0  # where its output goes
        self.places = None  # (places, first offset, its position) when counted
        self.prev_ends_place = False
        self.lacking = None  # [count, first offset, its character] when counted
        self.writes = []

    def _open(self, path):
        """Opens the input as iconv935 does; one that is not a regular file,
        or whose size the kernel reports as 0 (a pipe, a device, a file of
        /proc), is read here into a spool file beside its output, which the
        workers read instead."""
        import stat

        try:
            fd = os.open(path, os.O_RDONLY | os.O_CLOEXEC)
        except OSError as e:
            raise ConversionError(path, "cannot open input file '%s': %s" % (path, e.strerror),
                                  named=False, skipped=True) from None
        try:
            st = os.fstat(fd)
            if not stat.S_ISREG(st.st_mode) or st.st_size == 0:
                self.spool = _temporary_output(self.target, ".in.tmp")
                self.abspath = self.spool
                self._fill_spool(path, fd)
                st = os.stat(self.spool)
        finally:
            os.close(fd)
        self.size = st.st_size
        self.stamp = _stamp(st)

    def _fill_spool(self, path, fd):
        try:
            with open(self.spool, "wb") as w:
                while True:
                    try:
                        chunk = os.read(fd, 1 << 20)
                    except OSError as e:
                        raise ConversionError(path, "cannot read '%s': %s"
                                              % (path, e.strerror),
                                              named=False, skipped=True) from None
                    if not chunk:
                        break
                    w.write(chunk)
        except BaseException:
            self.remove_spool()  # an error, or a signal while a pipe is read
            raise

    def check_unchanged(self):
        try:
            same = _stamp(os.stat(self.abspath)) == self.stamp
        except OSError:
            same = False
        if not same:
            raise self.changed()

    def changed(self):
        return ConversionError(self.path, "input changed during the conversion", named=True,
                               skipped=True)

    def remove_spool(self):
        if self.spool is not None:
            _remove(self.spool)
            self.spool = None

    def add_lacking(self, r):
        """Counts the characters code page 935 lacks in a checked block."""
        p = r["lacking"]
        if p is None:
            return
        if self.lacking is None:
            self.lacking = [0, p["first"], p["char"]]
        self.lacking[0] += p["count"]

    def add_places(self, r):
        """Counts the places a checked block omitted; a run of illegal
        characters across the cut is one place."""
        p = r["places"]
        if p is None:
            return
        if self.places is None:
            self.places = [0, None, None]
        self.places[0] += p["count"] - (1 if self.prev_ends_place and p["starts_block"] else 0)
        if self.places[1] is None and p["count"]:
            self.places[1], self.places[2] = p["first"], p["first_pos"]
        self.prev_ends_place = p["ends_block"] or (
            self.prev_ends_place and p["count"] == 0 and p["only_shift"])


class _Pipeline:
    """Blocks of all inputs in input order, at most `window` of them in
    flight (submitted, not yet written). Nothing here holds a block's
    future once its write is submitted, so Dask frees each output as soon
    as it is written."""

    def __init__(self, client, jobs, policy, window, delay, cut_range):
        self.client = client
        self.policy = policy
        self.window = window
        self.delay = delay
        self.cut_range = cut_range
        self.todo = ((job, i) for job in jobs if job.error is None for i in range(job.blocks)
                     if not job.dropped)
        self.pending = collections.deque()  # (job, index, converted, token) in order
        self.writing = []  # write futures not known to be done
        self.run = uuid.uuid4().hex
        self.topic = None
        self.arrived = {}  # facts announced by the workers, by token
        self.changed = threading.Condition()

    def start(self):
        self.topic = _listen(self.client, self.run, self)

    def arrive(self, token, facts):
        with self.changed:
            self.arrived[token] = facts
            self.changed.notify_all()

    def _done(self, future):
        with self.changed:
            self.changed.notify_all()

    def _first_shift(self, job):
        if job.first_shift is None:
            job.first_shift = (job.size if self.policy.encode else
                               _first_shift(job.abspath, job.size))
        return job.first_shift

    def _args(self, job, i, exact, token):
        p = self.policy
        return (job.abspath, job.cuts[i], job.cuts[i + 1], job.size, self._first_shift(job), i,
                exact, p.behavior, p.lf, self.delay if exact is None else 0.0, p.encode,
                p.errors == "omit", self.cut_range, (self.topic, self.run, token), p.lacking,
                job.stamp)

    def _submit(self, blocks, exact=None):
        """Converts blocks [(job, index)]; one message to the scheduler for
        all of them."""
        tokens = [uuid.uuid4().hex for _ in blocks]
        args = [self._args(job, i, exact, t) for (job, i), t in zip(blocks, tokens)]
        converted = self.client.map(_convert_block, *zip(*args), pure=False,
                                    priority=0 if exact is None else _REDO_PRIORITY)
        for c in converted:
            c.add_done_callback(self._done)
        return [(job, i, c, t) for (job, i), c, t in zip(blocks, converted, tokens)]

    def _fill(self):
        """Submits blocks while there is room in the window; with no block
        left to check, waits for a write to make room."""
        from distributed import wait

        while True:
            still = []
            for w in self.writing:
                if w.status == "error":
                    w.result()  # a failed write fails the run now
                elif not w.done():
                    still.append(w)
            self.writing = still
            room = self.window - len(self.pending) - len(self.writing)
            new = [b for b in (next(self.todo, None) for _ in range(max(0, room))) if b is not None]
            if new:
                self.pending.extend(self._submit(new))
            if self.pending or not self.writing:
                return
            wait(self.writing, return_when="FIRST_COMPLETED")

    def next_checked(self, on_block):
        """Takes the next block in input order and checks its start against
        where the block before it ended, converting it again from there if
        they disagree. Returns (job, index, converted future, facts)."""
        self._fill()
        job, i, converted, token = self.pending.popleft()
        r = self._facts(converted, token)
        redo = r["start"] != job.pos or not self.policy.same_state(r["state"], job.state)
        if on_block is not None:
            on_block(i, r, redo)
        if redo:
            _, _, converted, token = self._submit([(job, i)], (job.pos, job.state))[0]
            r = self._facts(converted, token)
        return job, i, converted, r

    def _facts(self, converted, token):
        """The facts of a converted block: as its worker announced them, or
        (should the event not come) read from its result by a task."""
        gone = None
        with self.changed:
            while token not in self.arrived and converted.status != "error":
                if converted.done():
                    # The event comes before the result; wait a little for it.
                    gone = gone or time.monotonic() + FACTS_PATIENCE
                    if time.monotonic() > gone:
                        break
                self.changed.wait(0.05)
            r = self.arrived.pop(token, None)
        if r is None:
            r = self.client.submit(_facts, converted, pure=False,
                                   priority=_FACTS_PRIORITY).result()
        return r

    def write(self, job, converted, facts):
        """Writes a checked block at the job's offset, on the worker that
        holds it (elsewhere only if that worker is gone)."""
        w = self.client.submit(_write_block, converted, job.tmp, job.offset, pure=False,
                               priority=_WRITE_PRIORITY,
                               workers=[facts["worker"]] if facts["worker"] else None,
                               allow_other_workers=True)
        self.writing.append(w)
        job.writes.append(w)

    def drop(self, job):
        """Gives up an input: its blocks in flight are cancelled, no more
        are submitted."""
        job.dropped = True
        gone = [entry for entry in self.pending if entry[0] is job]
        self.pending = collections.deque(entry for entry in self.pending if entry[0] is not job)
        self.writing = [w for w in self.writing if w not in job.writes]
        self.client.cancel([entry[2] for entry in gone] + job.writes)

    def cancel(self, job):
        futures = [entry[2] for entry in self.pending] + self.writing
        if job is not None:
            futures += job.writes
        self.pending.clear()
        self.writing = []
        self.client.cancel(futures)
        if self.topic is not None:
            _unlisten(self.client, self.topic, self.run)


def output_name(path, suffix=None):
    """The output's name for an input: its last name, the extension
    replaced by suffix when one is given (as iconv935 --suffix does)."""
    base = os.path.basename(os.path.abspath(path))
    if suffix is not None:
        dot = base.rfind(".")
        if dot > 0:
            base = base[:dot]
        base += suffix
    return base


def _same_file(a, b):
    try:
        return os.path.samefile(a, b)
    except OSError:
        return False


def convert_files(inputs, out_dir, client, policy=None, block_size=None, on_block=None,
                  delay=0.0, on_omitted=None, cut_range=HOST_CUT_RANGE, window=None,
                  on_substituted=None, suffix=None, on_skipped=None, on_warning=None):
    """Converts each input to out_dir/<base name> on the cluster of `client`.

    Returns the output paths. Raises ConversionError at the first input
    that fails (earlier inputs stay converted). on_block(index, result,
    redo) is called as each block's speculative result is checked, redo
    telling whether its start did not hold (for progress or tests). Under
    the "omit" policy, on_omitted(path, places, offset, line) is called for
    each input where illegal input was omitted: at how many places (runs of
    illegal characters with no character between them), and the offset and
    line of the first, as iconv935
    -c counts them; characters code page 935 lacks, which -c drops, count
    as a place each. Under "substitute", when encoding,
    on_substituted(path, count, offset, line) is called for each input
    that had characters code page 935 lacks (written as its substitute):
    how many, and the offset and line of the first. on_warning(path, text)
    gets the warning iconv935 -c or --substitute prints for the input (its
    text without the program's name), where it prints one. A conversion error
    leaves the output as iconv935 leaves it: the output of the input in
    front of the offending character. An input that cannot be read, or
    that changes during the run, leaves no output; with on_skipped, its
    ConversionError goes there and the other inputs go on (as iconv935
    goes on). suffix: replaces the extension of the output names, as
    iconv935 --suffix does; an output that would be one of the inputs is
    refused (ConversionError with usage set) before anything is written.
    out_dir is created if it does not exist. Inputs that are not regular
    files, or whose size the kernel reports as 0, are read on the driver
    into a spool file in out_dir first. cut_range: how far past each
    nominal cut the host splitter's cut is looked for (0: the cheap scan
    alone, for tests). window: how many blocks may be in flight, converted
    or being converted but not yet written (default: WINDOW_PER_WORKER per
    worker), which bounds the memory the outputs take on the workers.
    """
    policy = policy or Policy()
    targets = [os.path.join(out_dir, output_name(p, suffix)) for p in inputs]
    for k, t in enumerate(targets):
        if t in targets[:k]:
            raise ConversionError(out_dir, "two inputs would be written to '%s'" % t,
                                  named=False, usage=True)
        for p in inputs:
            if _same_file(p, t):
                raise ConversionError(
                    p, "the output '%s' would replace an input (give --suffix or another --out)"
                    % t, usage=True)
    try:
        os.makedirs(out_dir, exist_ok=True)
    except OSError as e:
        raise ConversionError(out_dir, "cannot create output directory '%s': %s"
                              % (out_dir, e.strerror), named=False) from None
    workers = _worker_count(client)
    jobs = []
    outputs = []
    job = None
    pipe = None
    try:
        for path, target in zip(inputs, targets):
            jobs.append(_Job(path, target, policy, block_size, workers))
        pipe = _Pipeline(client, jobs, policy, max(1, window or WINDOW_PER_WORKER * workers),
                         delay, cut_range)
        pipe.start()
        for job in jobs:
            try:
                _convert_job(pipe, job, policy, on_block)
            except ConversionError as e:
                if job.tmp is not None:
                    _remove(job.tmp)
                    job.tmp = None
                job.remove_spool()
                if not e.skipped or on_skipped is None:
                    raise
                pipe.drop(job)
                on_skipped(e)
                continue
            job.remove_spool()
            _warn(job, policy, on_omitted, on_substituted, on_warning)
            outputs.append(job.target)
        return outputs
    finally:
        if pipe is not None:
            pipe.cancel(job)
        for j in jobs:
            if j.tmp is not None:
                _remove(j.tmp)
            j.remove_spool()


def _convert_job(pipe, job, policy, on_block):
    """Converts one input through the pipeline, its output renamed into
    place when it is done (or, at a conversion error, with the output in
    front of the error)."""
    if job.error is not None:
        raise job.error
    client = pipe.client
    job.tmp = _temporary_output(job.target)
    try:
        for i in range(job.blocks):
            j, index, converted, r = pipe.next_checked(on_block)
            assert j is job and index == i
            if r["size"]:
                pipe.write(job, converted, r)
            job.offset += r["size"]
            if r["err"]:
                # The output in front of the error stays, as iconv935's
                # (which, with none, writes no file).
                message = _error_message(job.abspath, r, policy, job.size)
                client.gather(job.writes)
                job.check_unchanged()
                if job.offset:
                    _finish_output(job.tmp, job.target, job.offset)
                    job.tmp = None
                raise ConversionError(job.path, message, r["err_offset"])
            job.add_places(r)
            job.add_lacking(r)
            job.pos, job.state = r["end"], r["end_state"]
        client.gather(job.writes)
        job.check_unchanged()
    except InputChanged:
        raise job.changed() from None
    except (OSError, ValueError):
        # The driver's own reads of an input that shrank.
        job.check_unchanged()
        raise
    if job.pos != job.size:
        raise ConversionError(job.path, "conversion stopped at offset %d" % job.pos, job.pos)
    _finish_output(job.tmp, job.target, job.offset)
    job.tmp = None


def _warn(job, policy, on_omitted, on_substituted, on_warning):
    """The warnings of iconv935 -c and --substitute for a converted input:
    -c counts its places of illegal input (runs with no output between
    them) and each character code page 935 lacks; --substitute only the
    latter. The first place is the first of either kind."""
    count, first, pos = job.places or (0, None, None)
    if policy.errors != "omit":
        count, first, pos = 0, None, None
    lacking = job.lacking[0] if job.lacking is not None else 0
    if lacking and (count == 0 or job.lacking[1] < first):
        first = pos = job.lacking[1]
    if count + lacking == 0 or policy.errors not in ("omit", "substitute"):
        return
    line = _line_at(job.abspath, pos, policy)
    call = on_omitted if policy.errors == "omit" else on_substituted
    if call is not None:
        call(job.path, count + lacking, first, line)
    if on_warning is not None:
        on_warning(job.path, warning_text(job.path, policy.errors == "omit", count, lacking,
                                          first, line))


def warning_text(path, omit, illegal, lacking, offset, line):
    """iconv935's warning of -c (omit) or --substitute, without the
    program's name."""
    what = ("illegal input" if lacking == 0 else "characters code page 935 lacks"
            if illegal == 0 else "illegal input and characters code page 935 lacks")
    places = illegal + lacking
    return "%s: warning: %s %s at %d place%s, first at offset %d (line %d)" % (
        path, what, "omitted" if omit else "substituted", places, "" if places == 1 else "s",
        offset, line)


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
