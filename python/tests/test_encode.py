"""Encoding: the real text, error handlers with the character the module
cannot convert, the hex form's round trip, incremental encoding and text
files written through the codec."""

import codecs
import io

import pytest

import cp935
from conftest import FIXTURE_UTF8, convert_in_threads, iconv935


GRIN = "\U0001f600"  # not in code page 935


def test_real_text_equals_the_module_output(tmp_path):
    text = FIXTURE_UTF8.read_text("utf-8")
    status, expected, err = iconv935("-f", "UTF-8", "-t", "IBM-CP935", str(FIXTURE_UTF8))
    assert status == 0, err
    assert text.encode("cp935") == expected
    assert codecs.encode(text, "ibm-cp935") == expected
    assert expected.decode("cp935") == text
    assert "".encode("cp935") == b""


# (text, span of the first error, ignore, replace, backslashreplace, xmlcharrefreplace)
ERROR_CASES = [
    ("A" + GRIN + "B", (1, 2), b"\xc1\xc2", b"\xc1\x6f\xc2", "A\\U0001f600B", "A&#128512;B"),
    # in a double-byte run: the replacement is single-byte, the run shifts around it
    ("β" + GRIN + "β", (1, 2), b"\x0e\x41\x42\x41\x42\x0f", b"\x0e\x41\x42\x0f\x6f\x0e\x41\x42\x0f",
     "β\\U0001f600β", "β&#128512;β"),
    # two in a row are two errors; a lone surrogate is one too
    (GRIN + "\udc8a", (0, 1), b"", b"\x6f\x6f", "\\U0001f600\\udc8a", "&#128512;&#56458;"),
]


@pytest.mark.parametrize("text,span,ignore,replace,backslash,xmlref", ERROR_CASES)
def test_error_handlers(text, span, ignore, replace, backslash, xmlref):
    with pytest.raises(UnicodeEncodeError) as ei:
        text.encode("cp935")
    e = ei.value
    assert (e.start, e.end) == span and e.object == text and e.encoding == "cp935"
    assert text.encode("cp935", "ignore") == ignore
    assert text.encode("cp935", "replace") == replace
    # Text replacements are encoded by the codec itself.
    assert text.encode("cp935", "backslashreplace") == backslash.encode("cp935")
    assert text.encode("cp935", "xmlcharrefreplace") == xmlref.encode("cp935")


# U+FEFF at the start is a character like any other, one code page 935
# lacks: no signature is taken off or written, and each handler treats it
# as it treats U+FEFF further on (handler, the bytes of U+FEFF; None: raises).
FEFF_CASES = [
    ("strict", None),
    ("replace", b"\x6f"),
    ("ignore", b""),
    (cp935.HEX_HANDLER, "NI--EFNI--BBNI--BF".encode("cp935")),
    ("backslashreplace", "\\ufeff".encode("cp935")),
]


@pytest.mark.parametrize("errors,feff", FEFF_CASES, ids=[e for e, _ in FEFF_CASES])
def test_leading_feff_is_a_character_code_page_935_lacks(errors, feff):
    for text, at in (("\ufeffA", 0), ("B\ufeffA", 1), ("\u4e2d\ufeffA", 1)):
        if feff is None:
            with pytest.raises(UnicodeEncodeError) as ei:
                text.encode("cp935")
            assert (ei.value.start, ei.value.end) == (at, at + 1), text
            continue
        # In front of it whatever comes before, closed with SI in double-byte mode.
        before = text[:at].encode("cp935")
        want = before + feff + b"\xc1"
        assert text.encode("cp935", errors) == want, text
        enc = codecs.getincrementalencoder("cp935")(errors)
        assert enc.encode(text[: at + 1]) + enc.encode(text[at + 1 :], final=True) == want, text
        buf = io.BytesIO()
        w = codecs.getwriter("cp935")(buf, errors)
        w.write(text)
        w.reset()
        assert buf.getvalue() == want, text


def test_registered_handler_spans_and_bytes():
    seen = []

    def record(exc):
        seen.append((exc.start, exc.end))
        return b"\x0e\x40\x40\x0f" if len(seen) == 1 else "<>", exc.end

    codecs.register_error("test-cp935-erec", record)
    text = "aβ" + GRIN + "c" + GRIN
    got = text.encode("cp935", "test-cp935-erec")
    # bytes go out in single-byte mode (SI first after a double-byte
    # character, and the writer goes on from there), text through the module
    assert got == b"\x81\x0e\x41\x42\x0f" + b"\x0e\x40\x40\x0f" + b"\x83" + "<>".encode("cp935")
    assert seen == [(2, 3), (4, 5)]

    def bad_replacement(exc):
        return GRIN, exc.end

    codecs.register_error("test-cp935-ebad", bad_replacement)
    with pytest.raises(UnicodeEncodeError):
        GRIN.encode("cp935", "test-cp935-ebad")


def test_surrogateescape_round_trip():
    # Escaped bytes are written in single-byte mode: illegal bytes read there
    # come back as they were; an unmapped double-byte code 0x8080 comes back
    # as the same two bytes after the run's SI (the same text either way).
    data = b"\xc1\x8a\xc2\x0e\x41\x42\x0f\x80\x80"
    text = data.decode("cp935", "surrogateescape")
    assert text.encode("cp935", "surrogateescape") == data
    assert b"\xc1\x8a\xc2\x0e\x41\x42\x80\x80\x0f".decode("cp935", "surrogateescape") == text


def test_hex_form_round_trip_of_a_file_with_bad_bytes(fixture_bytes):
    # Illegal bytes spliced in after an SI (single-byte context) and into a
    # double-byte run; the fixture's shift bytes are the minimal ones.
    cut = fixture_bytes.index(b"\x0f", 5000) + 1
    data = fixture_bytes[:cut] + b"\x41\x8a" + fixture_bytes[cut:]
    so = data.index(b"\x0e", 9000)
    data = data[: so + 3] + b"\x30" + data[so + 3 :]
    text = data.decode("cp935", cp935.HEX_HANDLER)
    assert "IL--41IL--8A" in text and "IL--30" in text
    assert text.encode("cp935", cp935.HEX_HANDLER) == data
    assert cp935.encode(cp935.decode(data, cp935.HEX_HANDLER), cp935.HEX_HANDLER) == data


def test_module_handlers_equal_the_generic_path(rng):
    codecs.register_error("test-cp935-eignore", lambda e: ("", e.end))
    codecs.register_error("test-cp935-ereplace", lambda e: ("?", e.end))
    alphabet = ["A", "b", "β", "场", GRIN, "\udc8a", "\n", "\x85", " ", "\u3000"]
    for _ in range(1500):
        text = "".join(rng.choice(alphabet) for _ in range(rng.randrange(0, 16)))
        assert text.encode("cp935", "ignore") == text.encode("cp935", "test-cp935-eignore"), text
        assert text.encode("cp935", "replace") == text.encode("cp935", "test-cp935-ereplace"), text


def test_long_text_with_errors_far_apart(fixture_bytes):
    text = fixture_bytes.decode("cp935")
    big = text * 3 + GRIN + text + GRIN
    with pytest.raises(UnicodeEncodeError) as ei:
        big.encode("cp935")
    assert ei.value.start == 3 * len(text)
    got = big.encode("cp935", "backslashreplace")
    assert got.decode("cp935") == big.replace(GRIN, "\\U0001f600")
    assert got.startswith((text * 3).encode("cp935")[:-1])


def test_newline_variant():
    assert "A\nB\x85β\n".encode("cp935-lf") == b"\xc1\x15\xc2\x25\x0e\x41\x42\x0f\x15"
    assert "A\nB\x85".encode("cp935") == b"\xc1\x25\xc2\x15"
    with pytest.raises(UnicodeEncodeError) as ei:
        ("\n\n" + GRIN).encode("cp935-lf")
    assert ei.value.start == 2


@pytest.mark.parametrize("errors", ["strict", "replace", cp935.HEX_HANDLER, "backslashreplace"])
def test_incremental_every_cut(errors):
    text = "Aβ场\nBIL--41βx" if errors != "strict" else "Aβ场\nBββx场"
    if errors != "strict":
        text += GRIN + "β"
    whole = text.encode("cp935", errors)
    for i in range(len(text) + 1):
        for j in range(i, len(text) + 1):
            enc = codecs.getincrementalencoder("cp935")(errors)
            got = enc.encode(text[:i]) + enc.encode(text[i:j]) + enc.encode(text[j:], final=True)
            assert got == whole, (errors, i, j)


def test_incremental_state():
    enc = cp935.IncrementalEncoder()
    assert enc.getstate() == 0
    assert enc.encode("Aβ") == b"\xc1\x0e\x41\x42"
    assert enc.getstate() == 1
    other = cp935.IncrementalEncoder()
    other.setstate(enc.getstate())
    assert other.encode("β") == b"\x41\x42"  # already in double-byte mode
    assert other.encode("B", final=True) == b"\x0f\xc2"
    assert enc.encode("", final=True) == b"\x0f"
    enc.reset()
    assert enc.encode("β", final=True) == b"\x0e\x41\x42\x0f"


# Escapes next to text that begins one ("I", "NI", "IL-"), which a cut may
# leave half matched at a call's end.
HEX_CUT_TEXTS = [
    "AIL--41B",
    "xNI--C1y",
    "IL-Z",
    "aIL--4",
    "NI--c1IL--4az",
    "IN",
    "INI--41",
    "IIL--41",
    "NIL--41",
    "IL-IL--41",
    "NINI--C1",
    "ININI--c3I",
    "中IN",
    "中NI--41β",
    "IL--4IL--41x",
    "I\nNI--0E\nIL--0F中",
    # A restored lead byte in double-byte mode leaves a pair open, which the
    # next byte written closes (an SI as its trail byte first), and the end.
    "中IL--41xyz",
    "中IL--41",
    "中IL--41文",
    "中IL--41IL--42b",
    "中NI--41NI-x",
    "中IL--41IL-",
    "中IL--41\nIL--0F",
    "中NI--C1NI--0EIL--41β",
]


def encode_cut(text, cuts, name, carry):
    """Encodes text in pieces cut at `cuts` with the hex handler; carry:
    each piece by a fresh encoder given the state the one before left."""
    enc = codecs.getincrementalencoder(name)(cp935.HEX_HANDLER)
    out = b""
    bounds = [0, *cuts, len(text)]
    for k in range(len(bounds) - 1):
        if carry and k:
            state = enc.getstate()
            enc = codecs.getincrementalencoder(name)(cp935.HEX_HANDLER)
            enc.setstate(state)
        out += enc.encode(text[bounds[k] : bounds[k + 1]], final=k == len(bounds) - 2)
    return out


@pytest.mark.parametrize("text", HEX_CUT_TEXTS)
@pytest.mark.parametrize("name", ["cp935", "cp935-lf"])
def test_hex_escape_every_cut_as_one_call(text, name):
    # Every cut in two and three, in one encoder and with the state carried
    # into a fresh encoder at each cut, and the stream writer's writes.
    whole = text.encode(name, cp935.HEX_HANDLER)
    n = len(text)
    for i in range(n + 1):
        for j in range(i, n + 1):
            for carry in (False, True):
                assert encode_cut(text, [i, j], name, carry) == whole, (text, i, j, carry)
        buf = io.BytesIO()
        w = codecs.getwriter(name)(buf, cp935.HEX_HANDLER)
        w.write(text[:i])
        w.write(text[i:])
        w.reset()
        assert buf.getvalue() == whole, (text, i)
    assert encode_cut(text, range(1, n), name, True) == whole


def test_hex_escape_state_values():
    enc = cp935.IncrementalEncoder(cp935.HEX_HANDLER)
    assert enc.encode("β") == b"\x0e\x41\x42"
    assert enc.getstate() == 1
    assert enc.encode("ANI-") == b"\x0f\xc1"
    held = enc.getstate()
    assert held & 1 == 0 and held >> 1 == int.from_bytes(b"\x01NI-", "big")
    enc.setstate(0)  # drops the held characters
    assert enc.encode("-C1", final=True) == "-C1".encode("cp935")
    # A pair that a restored lead byte left open: mark 0x02, with held
    # characters after it or none.
    enc.reset()
    assert enc.encode("中IL--41") == b"\x0e\x5b\xcf\x41"
    assert enc.getstate() == 0x02 << 1 | 1
    assert enc.encode("NI-") == b""
    assert enc.getstate() == int.from_bytes(b"\x02NI-", "big") << 1 | 1
    enc.setstate(0x02 << 1 | 1)  # drops the held characters, keeps the pair
    assert enc.encode("x", final=True) == b"\x0f\x0f\xa7"
    # Reading the state leaves the pair open in the encoder read.
    enc.encode("中IL--41")
    enc.getstate()
    assert enc.encode("x", final=True) == b"\x0f\x0f\xa7"
    for bad in (int.from_bytes(b"\x01AB", "big") << 1, int.from_bytes(b"\x02IL", "big") << 1, -1):
        with pytest.raises(ValueError):
            enc.setstate(bad)
    # A restored lead byte that no trail byte followed: marker 0x02 in
    # double-byte mode, which only an encoder that restores takes.
    enc = cp935.IncrementalEncoder(cp935.HEX_HANDLER)
    assert enc.encode("中NI--41") == b"\x0e\x5b\xcf\x41"
    assert enc.getstate() == 1 | 2 << 1
    other = cp935.IncrementalEncoder(cp935.HEX_HANDLER)
    other.setstate(enc.getstate())
    assert other.encode("β", final=True) == enc.encode("β", final=True) == b"\x0f\x41\x42\x0f"
    strict = cp935.IncrementalEncoder()
    strict.encode("β")
    with pytest.raises(ValueError):
        strict.setstate(1 | 2 << 1)
    assert strict.getstate() == 1


def test_text_wrapper_hex_escapes_cut_across_writes():
    pieces = ["abIL", "--41c", "dNI-", "-C1β", "IL--8", "0y\n"]
    text = "".join(pieces)
    whole = text.encode("cp935", cp935.HEX_HANDLER)
    buf = io.BytesIO()
    f = io.TextIOWrapper(buf, encoding="cp935", errors=cp935.HEX_HANDLER, newline="")
    marks = []
    for piece in pieces:
        f.write(piece)
        marks.append(f.tell())
    f.flush()
    assert buf.getvalue() == whole
    for mark in reversed(marks):
        f.seek(mark)
        assert f.read() == whole[mark:].decode("cp935", cp935.HEX_HANDLER)
    # Write over the end from a mark: the escape cut there is restored.
    f.seek(marks[1])
    f.write("NI-")
    f.write("-C2\n")
    f.truncate()
    f.flush()
    assert buf.getvalue() == whole[: marks[1]] + "NI--C2\n".encode("cp935", cp935.HEX_HANDLER)


def test_text_files_round_trip(tmp_path, fixture_bytes):
    text = fixture_bytes.decode("cp935")
    p = tmp_path / "out.cp935"
    with open(p, "w", encoding="cp935", newline="") as f:
        for line in text.splitlines(keepends=True):
            f.write(line)
    # The text ends in single-byte mode, so the file is one call's output.
    assert p.read_bytes() == text.encode("cp935")
    with open(p, encoding="cp935", newline="") as f:
        assert f.read() == text

    # Read and write one file: seek back to a mark and write over the rest.
    with open(p, "r+", encoding="cp935", newline="") as f:
        f.readline()
        mark = f.tell()
        f.readline()
        f.seek(mark)
        f.write("β\n")
        f.truncate()
    with open(p, encoding="cp935", newline="") as f:
        lines = f.readlines()
    assert lines[-1] == "β\n" and len(lines) == 2


def test_stream_writer_ends_in_single_byte_mode():
    buf = io.BytesIO()
    w = codecs.getwriter("cp935")(buf)
    w.write("A")
    w.write("β")
    w.reset()
    assert buf.getvalue() == b"\xc1\x0e\x41\x42\x0f"


def test_threads_and_gil(fixture_bytes):
    text = fixture_bytes.decode("cp935") * 20
    expected = text.encode("cp935")
    results, spins = convert_in_threads(lambda: text.encode("cp935"))
    assert all(r == expected for r in results)
    assert spins > 1000


# Texts whose last write leaves something in the encoder: double-byte mode
# (the closing SI) and, with the hex handler, an escape the end could still
# complete. The built-in open() leaves those bytes out; cp935.open() does not.
FINISH_CASES = [
    (["ab", "中文"], "strict"),
    (["中", "文"], "strict"),
    (["abc I"], cp935.HEX_HANDLER),
    (["x", "IL-"], cp935.HEX_HANDLER),
    (["β", "IL--4"], cp935.HEX_HANDLER),
    (["NI--"], cp935.HEX_HANDLER),
    (["a", "IL--41", "β"], cp935.HEX_HANDLER),
    (["plain\n"], cp935.HEX_HANDLER),
]


@pytest.mark.parametrize("pieces,errors", FINISH_CASES)
@pytest.mark.parametrize("name", ["cp935", "cp935-lf"])
def test_cp935_open_writes_the_one_call_encoding(tmp_path, pieces, errors, name):
    text = "".join(pieces)
    p = tmp_path / "out"
    with cp935.open(p, "w", encoding=name, errors=errors, newline="") as f:
        for piece in pieces:
            f.write(piece)
    assert p.read_bytes() == text.encode(name, errors)
    with cp935.open(p, encoding=name, errors=errors, newline="") as f:
        assert f.read() == text


def test_cp935_open_modes_and_reconfigure(tmp_path):
    p = tmp_path / "out"
    with cp935.open(p, "w") as f:
        f.write("中")
    with cp935.open(p, "a") as f:  # appends after the SI the first close wrote
        f.write("文")
    assert p.read_bytes() == "中".encode("cp935") + "文".encode("cp935")
    with cp935.open(p, "rb") as f:
        assert f.read() == p.read_bytes()

    # A change of handler finishes the held escape under the old one first.
    with cp935.open(p, "w", errors=cp935.HEX_HANDLER) as f:
        f.write("中IL-")
        f.reconfigure(errors="strict")
        f.write("-41")
    assert p.read_bytes() == "中IL-".encode("cp935", cp935.HEX_HANDLER) + b"\x60\xf4\xf1"

    # detach() hands over a buffer that already holds the encoder's last bytes.
    buf = io.BytesIO()
    f = cp935.TextFile(buf, "cp935")
    f.write("中")
    assert f.detach() is buf and buf.getvalue() == "中".encode("cp935")
    with pytest.raises(ValueError):
        cp935.open(p, "w", buffering=0)
