"""The way from a str to the encoding module: the str's code units (1, 2 or
4 bytes each) transcoded to UTF-8 by each transcoder the CPU has, the
chunks the text goes to the module in, the str's own UTF-8 when it has one,
and error positions and handler results across all of these."""

import codecs
import ctypes

import pytest

import cp935
from cp935 import _cp935
from conftest import FIXTURE_UTF8

CHUNK = _cp935.ENCODE_CHUNK
IMPLS = _cp935._utf8_impls()
LF_SWAP = {0x0A: 0x85, 0x85: 0x0A}

# Backgrounds of each str kind, and characters of every UTF-8 length (lone
# surrogates in their three-byte form) put at each position in them.
BACKGROUNDS = {
    1: "abcdefgh\xe9\xff",
    2: "\u4e2d\u6587a\u3002\u07ff",
    4: "\U0001f600\u4e2db",
}
SPECIALS = ["z", "\n", "\x85", "\x80", "\xff", "\u0100", "\u07ff", "\u0800", "\ud800", "\udfff",
            "\uffff", "\U00010000", "\U0010ffff"]


def surrogatepass(text):
    return text.encode("utf-8", "surrogatepass")


def fits(special, kind):
    """Whether the special keeps the str of this kind."""
    return max(ord(special), 0x7F) < (0x100 if kind == 1 else 0x10000 if kind == 2 else 0x110000)


@pytest.mark.parametrize("impl", IMPLS)
@pytest.mark.parametrize("kind", [1, 2, 4])
def test_transcoder_every_length_and_position(impl, kind):
    bg = BACKGROUNDS[kind]
    for n in range(0, 72):
        base = (bg * (n // len(bg) + 1))[:n]
        texts = [base] + [base[:i] + s + base[i + 1:] for s in SPECIALS if fits(s, kind)
                          for i in range(n)]
        for text in texts:
            assert _cp935._utf8(text, impl) == surrogatepass(text), (impl, text)
            assert _cp935._utf8(text, impl, True) == surrogatepass(text.translate(LF_SWAP))


@pytest.mark.parametrize("impl", IMPLS)
def test_transcoder_runs_of_one_length(impl):
    # Whole registers of one length, and ASCII stretches of latin-1 text
    # broken at each place.
    for c in ["a", "\xe9", "\u0400", "\u4e2d", "\ud83d", "\U0001f600"]:
        for n in [15, 16, 17, 31, 32, 33, 63, 64, 65, 129]:
            assert _cp935._utf8(c * n, impl) == surrogatepass(c * n)
    for i in range(0, 140):
        text = "a" * 139
        text = text[:i] + "\xe9" + text[i + 1:]
        assert _cp935._utf8(text, impl) == surrogatepass(text)


def test_transcoder_names():
    assert IMPLS[0] in ("avx512", "avx2", "scalar") and "scalar" in IMPLS
    with pytest.raises(ValueError):
        _cp935._utf8("a", "no-such")


def with_utf8_cache(text):
    """The same text as a str that holds its UTF-8 (as the interpreter makes
    for some uses of a str)."""
    s = "".join(list(text))  # a new str object
    f = ctypes.pythonapi.PyUnicode_AsUTF8AndSize
    f.argtypes = [ctypes.py_object, ctypes.c_void_p]
    f.restype = ctypes.c_void_p
    assert f(s, None)
    return s


# Text whose characters around the chunk ends change the writer's mode, and
# characters the module rejects or lacks there.
def dbcs(c):
    return c.encode("cp935")[1:-1]


ZH = dbcs("\u4e2d")


@pytest.mark.parametrize("cut", range(-3, 4))
def test_chunk_ends_keep_the_writer_mode(cut):
    n = CHUNK + cut
    text = "\u4e2d" * n + "a" + "\u4e2d" + "b" * n
    expected = b"\x0e" + ZH * n + b"\x0f\x81\x0e" + ZH + b"\x0f" + b"\x82" * n
    assert text.encode("cp935") == expected
    assert with_utf8_cache(text).encode("cp935") == expected
    enc = codecs.getincrementalencoder("cp935")()
    assert enc.encode(text) + enc.encode("", True) == expected


# (bad character, strict reason, replace bytes, ignore bytes)
BAD = [
    ("\U0001f600", "character maps to <undefined>", b"\x6f"),
    ("\ud800", "invalid character", b"\x6f"),
    ("\udc80", "invalid character", b"\x6f"),
]


@pytest.mark.parametrize("bad,reason,replaced", BAD)
@pytest.mark.parametrize("bg,bg_bytes", [("a", b"\x81"), ("\xe9", None), ("\u4e2d", None)])
def test_errors_at_chunk_ends(bad, reason, replaced, bg, bg_bytes):
    for k in [1, 2, CHUNK - 1, CHUNK, CHUNK + 1, 2 * CHUNK + 5]:
        text = bg * k + bad + bg * 3
        lone = "\ud800" <= bad <= "\udfff"  # no str with one has UTF-8 of its own
        for t in [text] if lone else [text, with_utf8_cache(text)]:
            with pytest.raises(UnicodeEncodeError) as ei:
                t.encode("cp935")
            e = ei.value
            assert (e.start, e.end, e.reason) == (k, k + 1, reason)
            head, tail = bg * k, bg * 3
            if bg_bytes is not None:
                assert t.encode("cp935", "replace") == bg_bytes * k + replaced + bg_bytes * 3
                assert t.encode("cp935", "ignore") == bg_bytes * (k + 3)
            assert t.encode("cp935", "backslashreplace") == (
                head + bad.encode("unicode_escape", "backslashreplace").decode("ascii") + tail
            ).encode("cp935")
            assert t.encode("cp935", "ignore") == (head + tail).encode("cp935")


@pytest.mark.parametrize("cut", range(-7, 2))
def test_hex_escape_across_a_chunk_end(cut):
    # "IL--41" restored to the byte 0x41 whatever chunk it is cut by.
    text = "a" * (CHUNK + cut) + "IL--41" + "b"
    expected = b"\x81" * (CHUNK + cut) + b"\x41\x82"
    assert text.encode("cp935", cp935.HEX_HANDLER) == expected
    assert text.encode("cp935-lf", cp935.HEX_HANDLER) == expected


def test_surrogateescape_bytes_at_chunk_ends():
    for k in [CHUNK - 1, CHUNK, CHUNK + 1]:
        data = b"\x81" * k + b"\x80" + b"\x0e" + ZH + b"\x0f"  # 0x80 is unmapped
        text = data.decode("cp935", "surrogateescape")
        assert text[k] == "\udc80"
        assert text.encode("cp935", "surrogateescape") == data


def test_newline_variant_across_chunks():
    text = ("x\n\x85\u4e2d" * (CHUNK // 2))[: 2 * CHUNK + 3]
    swapped = text.translate(LF_SWAP)
    assert text.encode("cp935-lf") == swapped.encode("cp935")
    assert with_utf8_cache(text).encode("cp935-lf") == swapped.encode("cp935")
    with pytest.raises(UnicodeEncodeError) as ei:
        (text + "\U0001f600").encode("cp935-lf")
    assert ei.value.start == len(text)


def test_handler_moving_back_across_chunks():
    # A handler that goes back once to before the chunk the error was in:
    # the text is read again from there in the writer's mode at that point.
    calls = []

    def back(exc):
        calls.append(exc.start)
        if len(calls) == 1:
            return "<", 3
        return ">", exc.end

    codecs.register_error("test-cp935-back", back)
    text = "\u4e2d" * (CHUNK + 10) + "\U0001f600" + "a"
    got = text.encode("cp935", "test-cp935-back")
    assert calls == [CHUNK + 10, CHUNK + 10]
    head = "\u4e2d" * (CHUNK + 10)
    assert got == (head + "<" + text[3:CHUNK + 10] + ">a").encode("cp935")


@pytest.mark.parametrize("errors", ["strict", "replace", cp935.HEX_HANDLER, "backslashreplace"])
def test_incremental_pieces_over_chunks_equal_one_call(errors):
    text = ("\u4e2da\U0001f600\u3002IL--41bc\n" * (3 * CHUNK // 11))
    if errors == "strict":
        text = text.replace("\U0001f600", "")
    one = text.encode("cp935", errors)
    enc = codecs.getincrementalencoder("cp935")(errors)
    step = CHUNK - 4  # pieces end at every place of the repeated text
    pieces = [enc.encode(text[i:i + step]) for i in range(0, len(text), step)]
    assert b"".join(pieces) + enc.encode("", True) == one


@pytest.mark.parametrize("first", ["a", "\u4e2d"])
@pytest.mark.parametrize("second", ["\U0001f600a", "a\U0001f600", "\u4e2d\U0001f600",
                                    # the error far past the first clean stretch
                                    "a" * 300_000 + "\U0001f600"])
def test_incremental_handler_from_the_writer_mode(first, second):
    # A handler of Python converts the piece again from the mode the
    # previous piece left.
    enc = codecs.getincrementalencoder("cp935")("backslashreplace")
    got = enc.encode(first) + enc.encode(second) + enc.encode("", True)
    assert got == (first + second.replace("\U0001f600", "\\U0001f600")).encode("cp935")


@pytest.mark.parametrize("n", [1, 30, 200, 100_000])
def test_hex_form_outgrows_the_size_from_the_text(n):
    # Six bytes for each UTF-8 byte of a character the code page lacks: more
    # than any other output, so the output grows (from the stack buffer, and
    # without the GIL for a large text).
    text = "a\U0001f600" * n
    escapes = "".join("NI--%02X" % b for b in "\U0001f600".encode("utf-8"))
    assert text.encode("cp935", cp935.HEX_HANDLER) == ("a" + escapes).encode("cp935") * n


@pytest.mark.parametrize("own_utf8", [False, True])
def test_output_outgrows_the_rate_of_its_start(own_utf8):
    # One byte a character for the first chunks, then three: the output
    # grows past what its start promised, without the GIL.
    text = "a" * (2 * CHUNK) + "\u4e2d" + "a\u4e2d" * (3 * CHUNK) + "b"
    if own_utf8:
        text = with_utf8_cache(text)
    expected = b"\x81" * (2 * CHUNK) + (b"\x0e" + ZH + b"\x0f\x81") * (3 * CHUNK) + b"\x0e" + ZH + b"\x0f\x82"
    assert text.encode("cp935") == expected
    assert text.encode("cp935", "replace") == expected


# Short texts are tried on the stack in one module call; whatever that call
# cannot finish (an error, a handler of Python, an output larger than the
# stack buffer) goes the general way. Either way the bytes and errors are
# those of the same text in a longer one.
SHORT = _cp935.ENCODE_SHORT
SHORT_SAMPLES = ["", "a", "\u4e2d", "a\u4e2d", "\u4e2da\n", "\U0001f600", "a\ud800b", "\u4e2d\udcff",
                 "IL--C1", "NI--41x", "\x85\n\u4e2d", "\u3002" * SHORT, "a" * (SHORT - 1) + "\u4e2d",
                 "\U0001f600" * SHORT, "\u4e2d" * (SHORT - 1) + "\U0001f600", "\xe9" * SHORT]


def encode_outcome(text, errors, name):
    try:
        return text.encode(name, errors)
    except UnicodeEncodeError as e:
        return (e.start, e.end, e.reason)


@pytest.mark.parametrize("name", ["cp935", "cp935-lf"])
@pytest.mark.parametrize("errors", ["strict", "replace", "ignore", cp935.HEX_HANDLER,
                                    "backslashreplace", "surrogateescape", "xmlcharrefreplace"])
def test_short_texts_encode_as_in_a_long_text(errors, name):
    pad = "A" * (SHORT + 1)  # single-byte, so the longer text's bytes end in its codes
    for text in SHORT_SAMPLES:
        short = encode_outcome(text, errors, name)
        long = encode_outcome(text + pad, errors, name)
        if isinstance(long, bytes):
            assert long.endswith(b"\xc1" * len(pad))
            assert short == long[: -len(pad)], (text, errors)
        else:
            assert short == long, (text, errors)
        if not any(0xD800 <= ord(c) <= 0xDFFF for c in text):  # (no UTF-8 for those)
            assert encode_outcome(with_utf8_cache(text), errors, name) == short


# Large whole texts are cut into pieces encoded on several threads: the
# outcome (bytes, or the error's span and reason) is that of one thread for
# every handler, with characters the module rejects or lacks next to the
# places where the pieces meet, a text that ends in double-byte mode, a text
# with no place to cut, and strs that hold their UTF-8.
# The tests lower the size from which texts go to threads, so that the
# texts stay small (and quick under the sanitizers).
PARALLEL = 16 * 1024
assert _cp935.PARALLEL_BYTES >= PARALLEL


@pytest.fixture
def on_threads():
    threshold = _cp935._set_parallel_bytes(PARALLEL)
    threads = _cp935.set_threads(4)
    yield
    _cp935.set_threads(threads)
    _cp935._set_parallel_bytes(threshold)


def big(unit, storage_bytes):
    """unit repeated to a str of at least storage_bytes of storage."""
    top = max(map(ord, unit))
    kind = 1 if top < 0x100 else 2 if top < 0x10000 else 4
    return unit * (storage_bytes // (kind * len(unit)) + 1)


def one_thread_outcome(text, errors, name):
    before = _cp935.set_threads(1)
    try:
        return encode_outcome(text, errors, name)
    finally:
        _cp935.set_threads(before)


BIG_TEXTS = {
    "zh": big(FIXTURE_UTF8.read_text(encoding="utf-8"), 2 * PARALLEL),
    "ascii": big("Lines of text, IL--C1 and NI--41 too.\n", 2 * PARALLEL),
    "latin-1": big("caf\xe9 ", 2 * PARALLEL),
    "no cut": big("\u4e2d\u6587", 2 * PARALLEL),
    "ends in Hanzi": big("x \u4e2d", 2 * PARALLEL) + "\u4e2d",
    # A restored lead byte in double-byte mode that text closes, then a
    # restored SO (with the hex handler).
    "restored lead byte": big("\u4e2dIL--41xyz NI--0E ", 2 * PARALLEL),
}
# Put at the quarters of the text, where four threads cut it, and a few
# characters around them.
INSERTS = ["\U0001f600", "\xc0", "\ud800", "\udc80", "IL--C3", "\u4e2d"]


@pytest.mark.parametrize("name", ["cp935", "cp935-lf"])
@pytest.mark.parametrize("errors", ["strict", "replace", "ignore", cp935.HEX_HANDLER,
                                    "backslashreplace", "xmlcharrefreplace", "surrogateescape"])
def test_large_texts_on_threads_as_on_one(errors, name, on_threads):
    for label, text in BIG_TEXTS.items():
        count = _cp935._parallel_count()
        got = encode_outcome(text, errors, name)
        assert got == one_thread_outcome(text, errors, name), label
        # Nothing for a handler in them: they went the way of threads.
        assert _cp935._parallel_count() == count + 1, label
        assert encode_outcome(with_utf8_cache(text), errors, name) == got, label
    text = BIG_TEXTS["zh"]
    for insert in INSERTS:
        for q in (1, 2, 3):
            for d in (-2, 0, 1):
                at = len(text) * q // 4 + d
                t = text[:at] + insert + text[at:]
                assert encode_outcome(t, errors, name) == one_thread_outcome(t, errors, name), \
                    (insert, q, d)


def test_set_threads():
    before = cp935.set_threads(3)
    try:
        assert cp935.set_threads(0) == 3
        with pytest.raises(ValueError):
            _cp935.set_threads(-1)
    finally:
        _cp935.set_threads(before)


# A restored lead byte that no restored byte follows: the text after it,
# or the end, closes the pair with SI as its trail byte.
@pytest.mark.parametrize("text,want", [
    ("\u4e2dIL--41xyz", "0e5bcf410f0fa7a8a9"),
    ("\u4e2dIL--41", "0e5bcf410f0f"),
    ("\u4e2dIL--41\u6587", "0e5bcf410f57c30f"),
])
def test_lone_restored_lead_byte_is_closed(text, want):
    assert text.encode("cp935", cp935.HEX_HANDLER).hex() == want
