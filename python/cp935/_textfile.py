"""Text files whose encoder is finished when they are closed.

io.TextIOWrapper never calls its encoder with final=True: closing a file
written with the built-in open() leaves out what a stateful encoder still
holds. For code page 935 that is the SI that returns a text ending in
double-byte mode to single-byte mode, and with the "cp935-hex" handler the
characters of an escape that the end of the text may still complete
("...IL-"). cp935.open() gives the same file objects with that fixed: at
close (and at detach) the encoder's last bytes are written first, so the file
holds exactly the one-call encoding of everything written to it.
"""

import io
import threading

# The encoders a TextFile's constructor makes, caught as they are made (the
# C wrapper keeps its encoder to itself).
_capture = threading.local()


def _note_encoder(encoder):
    slot = getattr(_capture, "slot", None)
    if slot is not None:
        slot.append(encoder)


class _Capture:
    def __enter__(self):
        self.slot = _capture.slot = []
        return self.slot

    def __exit__(self, *exc):
        _capture.slot = None


class TextFile(io.TextIOWrapper):
    """io.TextIOWrapper that finishes a cp935 encoder before the buffer goes."""

    def __init__(self, buffer, *args, **kwargs):
        with _Capture() as made:
            super().__init__(buffer, *args, **kwargs)
        self._cp935_encoder = made[-1] if made else None

    def reconfigure(self, **kwargs):
        # A new encoding or error handler makes a new encoder; the old one
        # is finished first, as the wrapper flushes before it changes.
        if self._cp935_encoder is not None and ("encoding" in kwargs or "errors" in kwargs):
            self._finish()
        with _Capture() as made:
            super().reconfigure(**kwargs)
        if made:
            self._cp935_encoder = made[-1]
        elif "encoding" in kwargs:
            self._cp935_encoder = None

    def _finish(self):
        enc = self._cp935_encoder
        if enc is None or self.closed or not self.writable():
            return
        self.flush()
        tail = enc.encode("", True)
        if tail:
            self.buffer.write(tail)

    def close(self):
        if not self.closed:
            try:
                self._finish()
            finally:
                super().close()

    def detach(self):
        self._finish()
        return super().detach()


def open(file, mode="r", buffering=-1, encoding="cp935", errors=None, newline=None,
         closefd=True, opener=None):
    """Like the built-in open(), with "cp935" as the default encoding; a
    text file it returns writes the encoder's last bytes when closed."""
    if "b" in mode:
        return io.open(file, mode, buffering, None, errors, newline, closefd, opener)
    if buffering == 0:
        raise ValueError("can't have unbuffered text I/O")
    raw_mode = mode.replace("t", "") + "b"
    binary = io.open(file, raw_mode, -1 if buffering == 1 else buffering, closefd=closefd,
                     opener=opener)
    try:
        f = TextFile(binary, encoding, errors, newline, line_buffering=buffering == 1)
        f.mode = mode
        return f
    except BaseException:
        binary.close()
        raise
