"""Decoding: registration, the real text, buffer inputs, and the error
handlers with the spans the module reports."""

import codecs
import io
import mmap

import pytest

import cp935
from conftest import (FIXTURE, FIXTURE_UTF8, SAMPLE, SAMPLE_UTF8, convert_in_threads, iconv935,
                      random_input)


@pytest.mark.parametrize(
    "name,canonical",
    [
        ("cp935", "cp935"),
        ("CP935", "cp935"),
        ("ibm935", "cp935"),
        ("IBM-935", "cp935"),
        ("ibm_935", "cp935"),
        ("ibm-cp935", "cp935"),
        ("ccsid935", "cp935"),
        ("935", "cp935"),
        ("csibm935", "cp935"),
        ("CSIBM935", "cp935"),
        ("x-ibm935", "cp935"),
        ("X_IBM935", "cp935"),
        ("ibm-935_P110-1999", "cp935"),
        ("IBM-935_p110-1999", "cp935"),
        ("cp935-lf", "cp935-lf"),
        ("cp935_lf", "cp935-lf"),
        ("ibm935-lf", "cp935-lf"),
        ("935-lf", "cp935-lf"),
        ("x-ibm935-lf", "cp935-lf"),
    ],
)
def test_names(name, canonical):
    assert codecs.lookup(name).name == canonical
    assert b"\xc1\x0e\x41\x42\x0f".decode(name) == "Aβ"


def test_every_name_of_the_host_library():
    # The names iconv935 takes for code page 935 (the host library's list)
    # are the codec's too.
    names = cp935._cp935.source_aliases()
    assert {"IBM-CP935", "CSIBM935", "935", "X-IBM935"} <= set(names)
    for name in names:
        assert codecs.lookup(name).name == "cp935", name
        assert codecs.lookup(name + "-lf").name == "cp935-lf", name
        status, out, _ = iconv935("-f", name, "-t", "UTF-8", input_bytes=b"\xc1\x0e\x41\x42\x0f")
        assert status == 0 and out.decode("utf-8") == "Aβ", name


def test_unknown_name_is_not_ours():
    with pytest.raises(LookupError):
        codecs.lookup("cp9350")


def test_real_text_equals_the_module_output(fixture_bytes):
    expected = FIXTURE_UTF8.read_bytes().decode("utf-8")
    assert fixture_bytes.decode("cp935") == expected
    status, out, _ = iconv935(str(FIXTURE))
    assert status == 0 and out.decode("utf-8") == expected
    assert SAMPLE.read_bytes().decode("ibm-935") == SAMPLE_UTF8.read_text("utf-8")


def test_buffer_inputs(tmp_path, fixture_bytes):
    expected = fixture_bytes.decode("cp935")
    p = tmp_path / "f.cp935"
    p.write_bytes(fixture_bytes)
    with open(p, "rb") as f, mmap.mmap(f.fileno(), 0, access=mmap.ACCESS_READ) as m:
        assert codecs.decode(m, "cp935") == expected
        with memoryview(m) as view, view[1000:] as part:
            assert cp935.decode(part, "replace") == fixture_bytes[1000:].decode("cp935", "replace")
    assert bytearray(fixture_bytes).decode("cp935") == expected
    assert codecs.decode(memoryview(fixture_bytes), "cp935") == expected
    assert b"".decode("cp935") == ""


def test_buffer_is_not_copied():
    # A buffer that is exported cannot be resized: the codec holds the
    # caller's memory while converting, not a copy of it.
    data = bytearray(b"\xc1" * 10)

    def handler(exc):
        with pytest.raises(BufferError):
            data.extend(b"x")
        return "?", exc.end

    codecs.register_error("test-cp935-resize", handler)
    data[5] = 0x41  # unmapped single byte
    assert data.decode("cp935", "test-cp935-resize") == "AAAAA?AAAA"


# (input, span of the first error (start, end), reason, ignore, replace,
#  cp935-hex, backslashreplace)
ERROR_CASES = [
    # unmapped single byte
    (b"\xc1\x41\xc2", (1, 2), "illegal", "AB", "A\ufffdB", "AIL--41B", "A\\x41B"),
    # a byte that is no double-byte byte, right after SO: the span begins
    # after the SO (the module's hex form names it)
    (b"\xc1\x0e\x30\x41\x42\x0f", (2, 3), "illegal", "Aβ", "A\ufffdβ", "AIL--0EIL--30β",
     "A\\x30β"),
    # lead byte with a bad trail byte (a shift byte: it is taken as the trail)
    (b"\x0e\x41\x42\x41\x0f\x0f\xc1", (3, 5), "illegal", "βA", "β\ufffdA", "βIL--41IL--0FA",
     "β\\x41\\x0fA"),
    # unmapped double-byte code in double-byte mode, then more text
    (b"\x0e\x41\x42\x40\x41\x41\x42\x0f", (3, 5), "illegal", "ββ", "β\ufffdβ", "βIL--40IL--41β",
     "β\\x40\\x41β"),
    # redundant shift bytes in front of the illegal byte are not in its span
    # either (the hex form of the module names the one that changed the mode)
    (b"\x0e\x0e\x0f\x0f\x0e\x30\x0f\xc1", (5, 6), "illegal", "A", "\ufffdA", "IL--0EIL--30A",
     "\\x30A"),
    # an illegal single byte right after the SI that ended a run
    (b"\xc1\xc2\x0e\x4e\x4e\x0f\xca\xc3", (6, 7), "illegal", "AB划C", "AB划\ufffdC",
     "AB划IL--0FIL--CAC", "AB划\\xcaC"),
    # a lead byte cut by the end of the input
    (b"\xc1\x0e\x41", (2, 3), "incomplete", "A", "A\ufffd", "AIL--0EIL--41", "A\\x41"),
    # two illegal characters in a row are two errors
    (b"\xc1\x41\x42\xc2", (1, 2), "illegal", "AB", "A\ufffd\ufffdB", "AIL--41IL--42B",
     "A\\x41\\x42B"),
]


@pytest.mark.parametrize("data,span,reason,ignore,replace,hexform,backslash", ERROR_CASES)
def test_error_handlers(data, span, reason, ignore, replace, hexform, backslash):
    ref = {"ignore": ignore, "replace": replace, "cp935-hex": hexform, "backslashreplace": backslash}
    with pytest.raises(UnicodeDecodeError) as ei:
        data.decode("cp935")
    e = ei.value
    assert (e.start, e.end) == span
    assert e.object == data and e.encoding == "cp935" and reason in e.reason
    for errors, expected in ref.items():
        assert data.decode("cp935", errors) == expected, errors


def test_decoding_neither_gives_nor_drops_a_feff():
    # No code of code page 935 is U+FEFF, single- or double-byte.
    single = bytes(range(0x40, 0x100))
    double = b"\x0e" + bytes(b for hi in range(0x41, 0xFF) for lo in range(0x41, 0xFF)
                             for b in (hi, lo)) + b"\x0f"
    for data in (single, double):
        assert "\ufeff" not in data.decode("cp935", "replace")
    # Nothing at the start is taken for a signature: UTF-8's signature bytes
    # decode as code page 935 bytes, each where it stands, in every reader.
    data = b"\xef\xbb\xbf\xc1"
    want = "".join(bytes([b]).decode("cp935", "replace") for b in data)
    assert len(want) == 4 and data.decode("cp935", "replace") == want
    dec = codecs.getincrementaldecoder("cp935")("replace")
    assert dec.decode(data[:1]) + dec.decode(data[1:], final=True) == want
    assert io.TextIOWrapper(io.BytesIO(b"\xc1\xc2"), encoding="cp935").read() == "AB"


def test_registered_handler_sees_each_span_and_can_move_on():
    seen = []

    def record(exc):
        seen.append((exc.start, exc.end, exc.object[exc.start : exc.end]))
        return "<%d>" % len(seen), exc.end

    codecs.register_error("test-cp935-record", record)
    # (a shift byte read with the illegal character is not in its span)
    data = b"\xc1\x41\x0e\x41\x42\x30\x41\x42\x0f\x8a\x0e\x41"
    assert data.decode("cp935", "test-cp935-record") == "A<1>β<2>β<3><4>"
    assert seen == [(1, 2, b"\x41"), (5, 6, b"\x30"), (9, 10, b"\x8a"), (11, 12, b"\x41")]


def test_handler_moving_the_position():
    # Skipping a byte further: the state there is the one reached by
    # reading everything before it (here: double-byte mode after SO).
    def skip_one(exc):
        return "?", exc.end + 1

    codecs.register_error("test-cp935-skip", skip_one)
    assert b"\xc1\x41\x42\xc2".decode("cp935", "test-cp935-skip") == "A?B"
    assert b"\x0e\x41\x42\x30\x99\x41\x42\x0f\xc1".decode("cp935", "test-cp935-skip") == "β?βA"

    # Back to the start of the text, once: decoding starts again there.
    calls = []

    def back(exc):
        calls.append(exc.start)
        return ("[", 0) if len(calls) == 1 else ("]", exc.end)

    codecs.register_error("test-cp935-back", back)
    assert b"\xc1\x41\xc2".decode("cp935", "test-cp935-back") == "A[A]B"

    def out_of_range(exc):
        return "", len(exc.object) + 1

    codecs.register_error("test-cp935-range", out_of_range)
    with pytest.raises(IndexError):
        b"\x41".decode("cp935", "test-cp935-range")


# (input, its text with surrogateescape or None when that raises, the bytes
#  the text encodes to with surrogateescape). Escaped bytes are written in
# single-byte mode, so an unmapped double-byte code comes back as two
# single bytes; shift bytes that change nothing are not kept (as with the
# hex form).
SURROGATEESCAPE_CASES = [
    (b"\xc1\x8a\xc2", "A\udc8aB", b"\xc1\x8a\xc2"),
    (b"\xc1\xc2\x0e\x4e\x4e\x0f\xca\xc3", "AB划\udccaC", b"\xc1\xc2\x0e\x4e\x4e\x0f\xca\xc3"),
    (b"\x0e\x4e\x4e\x0f\x80\x0e\x41\x42\x0f", "划\udc80β", b"\x0e\x4e\x4e\x0f\x80\x0e\x41\x42\x0f"),
    (b"\x0e\x0e\x0f\x0f\x8a\xc1", "\udc8aA", b"\x8a\xc1"),
    (b"\xc1\x8a\xc2\x0e\x41\x42\x80\x80\x0f", "A\udc8aBβ\udc80\udc80",
     b"\xc1\x8a\xc2\x0e\x41\x42\x0f\x80\x80"),
    (b"\x0e\x80\x80\x4e\x4e\x0f", "\udc80\udc80划", b"\x80\x80\x0e\x4e\x4e\x0f"),
    (b"\xc1\x0e\x80", "A\udc80", b"\xc1\x80"),  # a lead byte cut by the end
    # illegal bytes below 0x80 (Python escapes only bytes from 0x80 on)
    (b"\x0e\x30", None, None),
    (b"\x0e\x41\x0f", None, None),  # lead byte 0x41, SI taken as its trail byte
]


@pytest.mark.parametrize("data,text,back", SURROGATEESCAPE_CASES)
def test_surrogateescape(data, text, back):
    if text is None:
        with pytest.raises(UnicodeDecodeError):
            data.decode("cp935", "surrogateescape")
        return
    assert data.decode("cp935", "surrogateescape") == text
    assert text.encode("cp935", "surrogateescape") == back
    assert back.decode("cp935", "surrogateescape") == text


# Pieces of code page 935 input whose illegal bytes are all 0x80 or above,
# each with its text under surrogateescape: single-byte ones, double-byte
# ones (inside SO ... SI), and shift bytes that change nothing.
_SINGLE = [(b"\xc1", "A"), (b"\x40", " "), (b"\x25", "\n"), (b"\x81", "a")]
_SINGLE_BAD = [bytes([b]) for b in (0x80, 0x8A, 0xB1, 0xCA, 0xFE)]
_DOUBLE = [(b"\x41\x42", "β"), (b"\x4e\x4e", "划"), (b"\x5b\xcf", "中")]
_DOUBLE_BAD = [b"\x80\x80", b"\x8a\x8a", b"\xca\xca", b"\xfe\xfe"]  # each byte illegal alone too
_NOISE = [b"\x0e\x0f", b"\x0f"]  # in single-byte mode; in double-byte mode: SO


def _escaped(b):
    return "".join(chr(0xDC00 + x) for x in b)


def _high_illegal_input(rng):
    """(bytes, text, whether an illegal character stands in double-byte
    mode, whether shift bytes that change nothing are in it)."""
    data, text, double_bad, noise = [], [], False, False
    run = False  # the piece before was a double-byte run
    for _ in range(rng.randrange(1, 8)):
        k = rng.random()
        noise = noise or (run and 0.65 <= k < 0.92)  # SI SO between two runs
        run = 0.65 <= k < 0.92
        if k < 0.4:
            b, t = rng.choice(_SINGLE)
        elif k < 0.65:
            b = rng.choice(_SINGLE_BAD)
            t = _escaped(b)
        elif k < 0.92:
            parts = []
            for _ in range(rng.randrange(1, 4)):
                if rng.random() < 0.1:
                    parts.append((b"\x0e", ""))
                    noise = True
                if rng.random() < 0.6:
                    parts.append(rng.choice(_DOUBLE))
                else:
                    bad = rng.choice(_DOUBLE_BAD)
                    parts.append((bad, _escaped(bad)))
                    double_bad = True
            b = b"\x0e" + b"".join(x for x, _ in parts) + b"\x0f"
            t = "".join(y for _, y in parts)
        else:
            b, t, noise = rng.choice(_NOISE), "", True
        data.append(b)
        text.append(t)
    if rng.random() < 0.1:  # a double-byte lead cut by the end of the input
        bad = rng.choice(_DOUBLE_BAD)[:1]
        data.append(b"\x0e" + bad)
        text.append(_escaped(bad))
        double_bad = True
    return b"".join(data), "".join(text), double_bad, noise


def test_surrogateescape_property(rng):
    # Never raises, whole or in pieces (and with the state carried into a
    # new decoder); the text encodes back to the input where every illegal
    # character stands in single-byte mode and the hex form's round trip
    # gives the input back; an escaped double-byte code comes back as two
    # single bytes, whose text is the same.
    for _ in range(1500):
        data, text, double_bad, noise = _high_illegal_input(rng)
        assert data.decode("cp935", "surrogateescape") == text, data
        cuts = sorted(rng.randrange(len(data) + 1) for _ in range(2))
        dec = cp935.IncrementalDecoder("surrogateescape")
        got = dec.decode(data[: cuts[0]])
        other = cp935.IncrementalDecoder("surrogateescape")
        other.setstate(dec.getstate())
        got += other.decode(data[cuts[0] : cuts[1]])
        got += other.decode(data[cuts[1] :], final=True)
        assert got == text, (data, cuts)
        back = text.encode("cp935", "surrogateescape")
        hexed = data.decode("cp935", cp935.HEX_HANDLER).encode("cp935", cp935.HEX_HANDLER)
        if not noise and not double_bad:
            assert hexed == data, data
        if not double_bad and hexed == data:
            assert back == data, data
        assert back.decode("cp935", "surrogateescape") == text, data
        enc = codecs.getincrementalencoder("cp935")("surrogateescape")
        cut = rng.randrange(len(text) + 1)
        assert enc.encode(text[:cut]) + enc.encode(text[cut:], final=True) == back, (text, cut)


def test_handler_may_decode_cp935_again():
    def nested(exc):
        return b"\x0e\x41\x42\x0f".decode("cp935"), exc.end

    codecs.register_error("test-cp935-nested", nested)
    assert b"\xc1\x41\x0e\x41\x42".decode("cp935", "test-cp935-nested") == "Aββ"


def test_module_handlers_equal_the_generic_path(rng):
    # ignore and replace run inside the module; the same handlers written in
    # Python go through the span-by-span path. Both must agree everywhere.
    codecs.register_error("test-cp935-ignore", lambda e: ("", e.end))
    codecs.register_error("test-cp935-replace", lambda e: ("\ufffd", e.end))
    for _ in range(3000):
        data = random_input(rng, rng.randrange(1, 24))
        assert data.decode("cp935", "ignore") == data.decode("cp935", "test-cp935-ignore"), data
        assert data.decode("cp935", "replace") == data.decode("cp935", "test-cp935-replace"), data
        try:
            strict = data.decode("cp935")
        except UnicodeDecodeError as e:
            first = []

            def first_span(exc):
                first.append((exc.start, exc.end))
                raise exc

            codecs.register_error("test-cp935-first", first_span)
            with pytest.raises(UnicodeDecodeError):
                data.decode("cp935", "test-cp935-first")
            assert first[0] == (e.start, e.end)
        else:
            assert strict == data.decode("cp935", "test-cp935-ignore")


def test_hex_handler_for_other_codecs():
    assert b"a\xffb".decode("utf-8", cp935.HEX_HANDLER) == "aIL--FFb"
    assert "a\u00e9".encode("ascii", cp935.HEX_HANDLER) == b"aNI--C3NI--A9"


def test_newline_variant():
    data = b"\xc1\x15\xc2\x25\x0e\x41\x42\x0f\x15"
    assert data.decode("cp935") == "A\x85B\nβ\x85"
    assert data.decode("cp935-lf") == "A\nB\x85β\n"
    # Illegal bytes keep their own value in the hex form.
    assert b"\x0e\x15\x0f".decode("cp935-lf", "cp935-hex") == "IL--0EIL--15"
    status, out, _ = iconv935(str(FIXTURE))
    lf = FIXTURE.read_bytes().decode("cp935-lf")
    assert lf == out.decode("utf-8").translate({0x0A: 0x85, 0x85: 0x0A})


def test_threads_convert_at_once_and_large_inputs_release_the_gil(fixture_bytes):
    big = fixture_bytes * 40  # ~10 MB
    expected = big.decode("cp935")
    # While the others convert, this thread keeps running Python code.
    results, spins = convert_in_threads(lambda: big.decode("cp935"))
    assert all(r == expected for r in results)
    assert spins > 1000


def test_random_text_equals_iconv935(tmp_path, rng):
    # Long random input through the hex form: every mix of one-, two- and
    # three-byte UTF-8 characters (and every alignment of them) as the
    # extension builds the str from the module's UTF-8.
    alphabet = [b"\xc1", b"\x30", b"\x15", b"\x25", b"\x40", b"\x8a", b"\x0e\x41\x42",
                b"\x0e\x4a\x41", b"\x0e\x40\x40", b"\x0f", b"\x0e", b"\x41\x42", b"\x4a\x41"]
    data = b"".join(rng.choice(alphabet) for _ in range(60000)) + b"\x0f"
    src = tmp_path / "r.cp935"
    src.write_bytes(data)
    status, out, err = iconv935("--hex", str(src))
    assert status == 0, err
    assert data.decode("cp935", cp935.HEX_HANDLER) == out.decode("utf-8")
