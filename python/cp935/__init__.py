"""Code page 935 (EBCDIC Simplified Chinese, SO/SI shifted) as a Python codec.

``import cp935`` registers the codec ``cp935`` (aliases: the names iconv935
takes, ``ibm935``, ``ibm-935``, ``ibm-cp935``, ``ccsid935``, ``csibm935``,
``935``, ``x-ibm935``, and ``ibm-935_P110-1999``) and ``cp935-lf`` (each
alias with ``-lf``), the same code page with its two line ends swapped
(0x15 <-> U+000A, 0x25 <-> U+0085), for files whose lines end with NL 0x15. Conversion runs in the project's
converter modules through a native extension; nothing of the mapping is in
Python.

It also registers the error handler ``cp935-hex``: illegal bytes become
"IL--XX" (one per byte) when decoding, and such escapes in the text become
the bytes again when encoding with it, so a file with bad bytes round-trips::

    text = data.decode("cp935", "cp935-hex")
    assert text.encode("cp935", "cp935-hex") == data

Text files: the built-in open() never finishes its encoder, so a file whose
text ends in double-byte mode lacks the closing SI, and with "cp935-hex" an
escape prefix at the very end ("...IL-") is left out. ``cp935.open()``
(same arguments, "cp935" by default) writes both at close::

    with cp935.open("out.cp935", "w", errors="cp935-hex") as f:
        f.write(text)
"""

import codecs
import os

from . import _cp935
from ._paths import MODULE_DIR
from ._textfile import TextFile, _note_encoder, open

__all__ = [
    "HEX_HANDLER",
    "IncrementalDecoder",
    "IncrementalEncoder",
    "StreamReader",
    "StreamWriter",
    "TextFile",
    "decode",
    "encode",
    "module_paths",
    "open",
    "set_threads",
]

DECODER_MODULE = "IBM-CP935%UTF-8.so"
ENCODER_MODULE = "UTF-8%IBM-CP935.so"
HEX_HANDLER = _cp935.HEX_HANDLER


def _alias_key(name):
    # Python's lookup gives the name in lower case with "_" for "-" and " ".
    return name.lower().replace("_", "-").replace(" ", "-")


# The names of code page 935: those the host library (and so iconv935)
# takes, with ICU's; each with "-lf" for the variant.
_NAMES = ("cp935", "ibm935", "ibm-935", "ibm-cp935", "ccsid935", "csibm935", "935", "x-ibm935",
          "ibm-935_P110-1999") + _cp935.source_aliases()
_ALIASES = {}
for _name in _NAMES:
    _ALIASES[_alias_key(_name)] = False
    _ALIASES[_alias_key(_name) + "-lf"] = True
del _name


def _load():
    dec = os.path.join(MODULE_DIR, DECODER_MODULE)
    enc = os.path.join(MODULE_DIR, ENCODER_MODULE)
    _cp935.load(dec, enc)


_load()


def module_paths():
    """Paths of the converter modules in use: (decoder, encoder)."""
    return _cp935.modules()


def set_threads(n):
    """Sets how many threads encode a large whole text (a str of 1 MiB or
    more of storage, in one str.encode() or encode() call): 0, the default,
    is one per core up to 8; 1 keeps it on the calling thread. The bytes are
    the same either way. Returns the setting before."""
    return _cp935.set_threads(n)


def decode(data, errors="strict", lf=False):
    """Decodes code page 935 bytes (any buffer) to str."""
    return (_cp935.decode_lf if lf else _cp935.decode)(data, errors)[0]


def encode(text, errors="strict", lf=False):
    """Encodes str to code page 935 bytes, ending in single-byte mode."""
    return (_cp935.encode_lf if lf else _cp935.encode)(text, errors)[0]


class IncrementalDecoder(codecs.IncrementalDecoder):
    """Decodes pieces cut anywhere; getstate() carries the shift state:
    (bytes not yet decoded, 1 in double-byte mode else 0). setstate() takes
    such a tuple (TypeError for anything else, ValueError for another mode)."""

    lf = False

    def __init__(self, errors="strict"):
        super().__init__(errors)
        self._dec = _cp935.Decoder(errors, self.lf)

    def decode(self, input, final=False):
        return self._dec.decode(input, final)

    def reset(self):
        self._dec.reset()

    def getstate(self):
        return self._dec.getstate()

    def setstate(self, state):
        self._dec.setstate(state)


_ESCAPE_HEX = frozenset("0123456789abcdefABCDEF")


def _escape_tail(text):
    """Length of the longest end of text that an "IL--XX"/"NI--XX" escape
    could still complete: a proper prefix of "IL--"/"NI--", or one of them
    followed by one hex digit."""
    for k in range(min(5, len(text)), 0, -1):
        tail = text[-k:]
        head, digits = tail[:4], tail[4:]
        if ("IL--".startswith(head) or "NI--".startswith(head)) and (
            not digits or (len(head) == 4 and digits in _ESCAPE_HEX)
        ):
            return k
    return 0


def _encode_holding(enc, held, input, final):
    """Encodes held + input with the hex handler through the module's
    encoder enc; returns (bytes, the characters to hold for the next call).

    The module restores an escape cut across its calls too, keeping the
    begun part pending inside it; held here instead, that part goes into
    getstate(), so no call leaves the module anything pending: the end that
    an escape could still complete stays here, and when what goes to the
    module itself ends in the start of an escape (which the characters held
    here show is none), the module's flush writes that as text right away
    (the flush also returns to single-byte mode, as the text written leaves
    the writer)."""
    text = held + input
    if final:
        return enc.encode(text, True), ""
    keep = _escape_tail(text)
    head = text[: len(text) - keep]
    out = enc.encode(head)
    if _escape_tail(head):
        out += enc.encode("", True)
    return out, text[len(text) - keep :]


# The module encoder's state: bit 0 double-byte mode, bit 1 a pair that a
# restored lead byte left open. The marks that begin the higher bits of the
# incremental encoder's state.
_OPEN_PAIR = 2
_MARK_HELD = 0x01
_MARK_OPEN_PAIR = 0x02


class IncrementalEncoder(codecs.IncrementalEncoder):
    """Encodes pieces of text; final=True returns to single-byte mode.

    With errors="cp935-hex" a piece that ends inside a possible escape
    ("IL-", "NI--C", ...) keeps that end back and puts it in front of the
    next piece, so an escape cut across calls, in any places, is restored
    as in one call, also when the state goes to another encoder.
    getstate() is an int: bit 0 is the writer's mode (1 after a double-byte
    character), the higher bits a mark byte followed by the held-back
    characters' ASCII bytes, big-endian: mark 0x01 with one or more held
    characters, 0x02 (in double-byte mode only) when a restored lead byte
    left a pair open, whatever is written next closing it, with held
    characters or none. So 0 still means the initial state; setstate()
    restores all of it. A state that is no int is a TypeError; one that no
    encoder makes, or with held characters or an open pair for an encoder
    with another handler, is a ValueError.
    """

    lf = False

    def __init__(self, errors="strict"):
        super().__init__(errors)
        self._encoder = None
        self._held = ""
        _note_encoder(self)

    @property
    def _enc(self):
        # Made at first use: a text file opened for reading and writing
        # makes an encoder even when it is only read.
        if self._encoder is None:
            self._encoder = _cp935.Encoder(self.errors, self.lf)
        return self._encoder

    def encode(self, input, final=False):
        if self.errors != HEX_HANDLER:
            return self._enc.encode(input, final)
        out, self._held = _encode_holding(self._enc, self._held, input, final)
        return out

    def reset(self):
        self._held = ""
        if self._encoder is not None:
            self._encoder.reset()

    def getstate(self):
        writer = 0 if self._encoder is None else self._encoder.getstate()
        if not self._held and not writer & _OPEN_PAIR:
            return writer
        mark = _MARK_OPEN_PAIR if writer & _OPEN_PAIR else _MARK_HELD
        packed = int.from_bytes(bytes([mark]) + self._held.encode("ascii"), "big")
        return writer & 1 | packed << 1

    def setstate(self, state):
        if not isinstance(state, int):
            raise TypeError("encoder state must be an int, not %s" % type(state).__name__)
        if state < 0:
            raise ValueError("invalid encoder state %r" % state)
        packed = state >> 1
        raw = packed.to_bytes((packed.bit_length() + 7) // 8, "big")
        mark = raw[0] if raw else 0
        held = raw[1:].decode("latin-1")
        if held and _escape_tail(held) != len(held):
            raise ValueError("invalid encoder state %r" % state)
        if packed and not (
            (mark == _MARK_HELD and held) or (mark == _MARK_OPEN_PAIR and state & 1)
        ):
            raise ValueError("invalid encoder state %r" % state)
        if (held or mark == _MARK_OPEN_PAIR) and self.errors != HEX_HANDLER:
            what = "held characters of an escape" if held else "a pair a restored lead byte opened"
            raise ValueError(
                "invalid encoder state %r: %s, which only an encoder with errors=%r holds "
                "(this one has %r)" % (state, what, HEX_HANDLER, self.errors)
            )
        writer = state & 1 | (_OPEN_PAIR if mark == _MARK_OPEN_PAIR else 0)
        self._held = held
        if writer or self._encoder is not None:
            self._enc.setstate(writer)


class StreamReader(codecs.StreamReader):
    """Reads text from a binary stream, the shift state kept between reads."""

    lf = False

    def __init__(self, stream, errors="strict"):
        super().__init__(stream, errors)
        self._dec = _cp935.Decoder(errors, self.lf)

    def decode(self, input, errors="strict"):
        # The bytes of a cut character go back to the reader's buffer.
        text = self._dec.decode(input, False)
        pending, state = self._dec.getstate()
        self._dec.setstate((b"", state))
        return text, len(input) - len(pending)

    def reset(self):
        super().reset()
        self._dec.reset()


class StreamWriter(codecs.StreamWriter):
    """Writes text to a binary stream (an escape cut across writes held back
    as by the incremental encoder); reset() writes what is held and the
    return to single-byte mode."""

    lf = False

    def __init__(self, stream, errors="strict"):
        super().__init__(stream, errors)
        self._enc = _cp935.Encoder(errors, self.lf)
        self._held = ""

    def encode(self, input, errors="strict"):
        if self.errors != HEX_HANDLER:
            return self._enc.encode(input, False), len(input)
        out, self._held = _encode_holding(self._enc, self._held, input, False)
        return out, len(input)

    def reset(self):
        tail = self._enc.encode(self._held, True)
        self._held = ""
        if tail:
            self.stream.write(tail)
        self._enc.reset()


class _LfIncrementalDecoder(IncrementalDecoder):
    lf = True


class _LfIncrementalEncoder(IncrementalEncoder):
    lf = True


class _LfStreamReader(StreamReader):
    lf = True


class _LfStreamWriter(StreamWriter):
    lf = True


_INFO = {
    False: codecs.CodecInfo(
        name="cp935",
        encode=_cp935.encode,
        decode=_cp935.decode,
        incrementalencoder=IncrementalEncoder,
        incrementaldecoder=IncrementalDecoder,
        streamreader=StreamReader,
        streamwriter=StreamWriter,
    ),
    True: codecs.CodecInfo(
        name="cp935-lf",
        encode=_cp935.encode_lf,
        decode=_cp935.decode_lf,
        incrementalencoder=_LfIncrementalEncoder,
        incrementaldecoder=_LfIncrementalDecoder,
        streamreader=_LfStreamReader,
        streamwriter=_LfStreamWriter,
    ),
}


def _search(name):
    lf = _ALIASES.get(_alias_key(name))
    return None if lf is None else _INFO[lf]


def _hex_handler(exc):
    """"IL--XX" per byte of an undecodable span; "NI--XX" per UTF-8 byte of
    an unencodable one (for other codecs; cp935 itself restores the escapes)."""
    if isinstance(exc, UnicodeDecodeError):
        bad = exc.object[exc.start : exc.end]
        return "".join("IL--%02X" % b for b in bad), exc.end
    if isinstance(exc, UnicodeEncodeError):
        bad = exc.object[exc.start : exc.end].encode("utf-8", "surrogatepass")
        return "".join("NI--%02X" % b for b in bad), exc.end
    raise exc


codecs.register(_search)
codecs.register_error(HEX_HANDLER, _hex_handler)
