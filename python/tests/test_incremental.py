"""Incremental decoding: cuts anywhere, getstate/setstate, final, the
stream reader and text files (TextIOWrapper tell/seek)."""

import codecs
import io

import pytest

import cp935
from conftest import FIXTURE, random_input

# Single- and double-byte text, redundant shift bytes, illegal bytes in both
# modes and a shift byte right before an illegal character.
SHORT = (
    b"\xc1\x0e\x41\x42\x4a\x41\x0f\xc2\x15\x0e\x0e\x41\x42\x0f\x0f\xc3\x25"
    b"\x0e\x30\x41\x42\x0f\x8a\xc4\x0e\x80\x80\x41\x42\x0f"
)
VALID = b"\xc1\x0e\x41\x42\x4a\x41\x0f\xc2\x15\x0e\x0e\x41\x42\x0f\x0f\xc3\x25\x0e\x41\x42\x0f"

HANDLERS = ["replace", "ignore", cp935.HEX_HANDLER, "backslashreplace"]


def decode_pieces(data, cuts, errors, name="cp935"):
    dec = codecs.getincrementaldecoder(name)(errors)
    out = []
    prev = 0
    for c in list(cuts) + [len(data)]:
        out.append(dec.decode(data[prev:c], final=c == len(data)))
        prev = c
    return "".join(out)


@pytest.mark.parametrize("errors", HANDLERS)
def test_every_cut_equals_one_call(errors):
    whole = SHORT.decode("cp935", errors)
    for i in range(len(SHORT) + 1):
        assert decode_pieces(SHORT, [i], errors) == whole, (errors, i)
        for j in range(i, len(SHORT) + 1, 3):
            assert decode_pieces(SHORT, [i, j], errors) == whole, (errors, i, j)
    assert decode_pieces(SHORT, range(len(SHORT)), errors) == whole


def test_every_cut_of_valid_text_strict_and_lf():
    for name in ("cp935", "cp935-lf"):
        whole = VALID.decode(name)
        for i in range(len(VALID) + 1):
            assert decode_pieces(VALID, [i], "strict", name) == whole, (name, i)


@pytest.mark.parametrize("errors", ["strict", "replace", cp935.HEX_HANDLER, "backslashreplace"])
def test_state_carries_into_a_new_decoder(errors):
    data = VALID if errors == "strict" else SHORT
    whole = data.decode("cp935", errors)
    for i in range(len(data) + 1):
        first = codecs.getincrementaldecoder("cp935")(errors)
        head = first.decode(data[:i])
        state = first.getstate()
        assert isinstance(state[0], bytes) and isinstance(state[1], int)
        second = codecs.getincrementaldecoder("cp935")(errors)
        second.setstate(state)
        assert head + second.decode(data[i:], final=True) == whole, (errors, i)
        # getstate leaves the decoder as it was
        assert head + first.decode(data[i:], final=True) == whole


def test_state_values():
    dec = cp935.IncrementalDecoder()
    assert dec.getstate() == (b"", 0)
    # Shift bytes at the end wait for the character after them (so that an
    # illegal one gets the same span as in one call).
    dec.decode(b"\xc1\x0e")
    assert dec.getstate() == (b"\x0e", 0)
    dec.decode(b"\x41\x42")
    pending, shift = dec.getstate()
    assert pending == b"" and shift != 0  # double-byte mode
    dec.decode(b"\x41")
    assert dec.getstate() == (b"\x41", shift)  # half a character is pending
    assert dec.decode(b"\x42") == "β"
    dec.decode(b"\x0f")
    assert dec.getstate() == (b"\x0f", shift)
    dec.decode(b"\xc1")
    assert dec.getstate() == (b"", 0)
    dec.decode(b"\x0e")
    dec.reset()
    assert dec.getstate() == (b"", 0)
    with pytest.raises(ValueError):
        dec.setstate((b"", 7))


_HELD_IL = int.from_bytes(b"\x01IL-", "big") << 1  # "IL-" held, single-byte mode

# (codec object, errors, state, exception): states no encoder or decoder of
# that kind makes.
BAD_STATES = [
    (cp935.IncrementalDecoder, "strict", None, TypeError),
    (cp935.IncrementalDecoder, "strict", 5, TypeError),
    (cp935.IncrementalDecoder, "strict", [b"", 0], TypeError),
    (cp935.IncrementalDecoder, "replace", (b"",), TypeError),
    (cp935.IncrementalDecoder, "strict", (b"", 0, 0), TypeError),
    (cp935.IncrementalDecoder, "strict", ("", 0), TypeError),
    (cp935.IncrementalDecoder, "strict", (b"", 0.0), TypeError),
    (cp935.IncrementalDecoder, "strict", (b"", 2), ValueError),
    (cp935.IncrementalDecoder, "strict", (b"", -1), ValueError),
    (cp935.IncrementalDecoder, cp935.HEX_HANDLER, (b"", 1 << 70), ValueError),
    (cp935.IncrementalEncoder, "strict", None, TypeError),
    (cp935.IncrementalEncoder, "strict", "0", TypeError),
    (cp935.IncrementalEncoder, cp935.HEX_HANDLER, 1.0, TypeError),
    (cp935.IncrementalEncoder, "strict", -1, ValueError),
    # held characters: only a hex encoder holds them
    (cp935.IncrementalEncoder, "strict", _HELD_IL, ValueError),
    (cp935.IncrementalEncoder, "replace", _HELD_IL | 1, ValueError),
    (cp935.IncrementalEncoder, "backslashreplace", _HELD_IL, ValueError),
    # the mark of held characters with none after it
    (cp935.IncrementalEncoder, cp935.HEX_HANDLER, 2, ValueError),
    (cp935.IncrementalEncoder, cp935.HEX_HANDLER, 3, ValueError),
    (cp935.IncrementalEncoder, cp935.HEX_HANDLER, 1 << 200, ValueError),
    # an open pair (mark 0x02): only in double-byte mode, only a hex encoder
    # leaves one, held characters after it only those of an escape
    (cp935.IncrementalEncoder, cp935.HEX_HANDLER, 0x02 << 1, ValueError),
    (cp935.IncrementalEncoder, cp935.HEX_HANDLER, int.from_bytes(b"\x02IL", "big") << 1, ValueError),
    (cp935.IncrementalEncoder, cp935.HEX_HANDLER, int.from_bytes(b"\x02AB", "big") << 1 | 1,
     ValueError),
    (cp935.IncrementalEncoder, "strict", 0x02 << 1 | 1, ValueError),
    (cp935.IncrementalEncoder, "replace", 0x02 << 1 | 1, ValueError),
    (cp935.IncrementalEncoder, "strict", int.from_bytes(b"\x02IL-", "big") << 1 | 1, ValueError),
    # no other mark
    (cp935.IncrementalEncoder, cp935.HEX_HANDLER, 0x03 << 1 | 1, ValueError),
    (cp935.IncrementalEncoder, cp935.HEX_HANDLER, int.from_bytes(b"\x03IL-", "big") << 1 | 1,
     ValueError),
]


@pytest.mark.parametrize("cls,errors,state,exc", BAD_STATES)
def test_bad_states_are_refused(cls, errors, state, exc):
    # Refused with the error of its kind, the codec object left as it was.
    obj = cls(errors)
    if cls is cp935.IncrementalDecoder:
        obj.decode(b"\x0e\x41\x42\x41")
        before = obj.getstate()
        with pytest.raises(exc):
            obj.setstate(state)
        assert obj.getstate() == before
        assert obj.decode(b"\x42\x0f", final=True) == "β"
    else:
        assert obj.encode("β") == b"\x0e\x41\x42"
        with pytest.raises(exc):
            obj.setstate(state)
        assert obj.getstate() == 1
        assert obj.encode("", final=True) == b"\x0f"


def test_final_reports_a_cut_character():
    dec = cp935.IncrementalDecoder()
    assert dec.decode(b"\xc1\x0e\x41") == "A"
    with pytest.raises(UnicodeDecodeError) as ei:
        dec.decode(b"", final=True)
    assert "incomplete" in ei.value.reason
    assert ei.value.object[ei.value.start : ei.value.end] == b"\x41"  # the SO only set the mode
    # after final the decoder starts again in the initial state
    dec.reset()
    assert dec.decode(b"\xc1", final=True) == "A"
    rep = cp935.IncrementalDecoder("replace")
    assert rep.decode(b"\x0e\x41\x42\x41") == "β"
    assert rep.decode(b"", final=True) == "\ufffd"


def test_random_pieces_equal_one_call(rng):
    for _ in range(400):
        data = random_input(rng, rng.randrange(1, 30))
        cuts = sorted(rng.sample(range(len(data) + 1), min(3, len(data) + 1)))
        for errors in ("replace", cp935.HEX_HANDLER):
            assert decode_pieces(data, cuts, errors) == data.decode("cp935", errors), (data, cuts)


def test_stream_reader_lines(fixture_bytes):
    expected = fixture_bytes.decode("cp935")
    reader = codecs.getreader("cp935")(io.BytesIO(fixture_bytes))
    assert "".join(iter(reader.readline, "")) == expected
    reader = codecs.getreader("cp935")(io.BytesIO(fixture_bytes))
    parts = []
    while True:
        s = reader.read(7)  # small reads cut double-byte characters
        if not s:
            break
        parts.append(s)
    assert "".join(parts) == expected


def test_text_file_lines_and_seek(tmp_path, fixture_bytes):
    expected = fixture_bytes.decode("cp935")
    with open(FIXTURE, encoding="cp935", newline="") as f:
        assert f.read() == expected
    with open(FIXTURE, encoding="cp935") as f:
        lines = f.readlines()
    assert "".join(lines) == expected.replace("\r\n", "\n").replace("\r", "\n")

    # tell() at every line, and seek() back to each of them later.
    with open(FIXTURE, encoding="cp935", newline="") as f:
        marks = []
        while True:
            pos = f.tell()
            line = f.readline()
            if not line:
                break
            marks.append((pos, line))
        for pos, line in reversed(marks[:: max(1, len(marks) // 40)]):
            f.seek(pos)
            assert f.readline() == line


def test_text_wrapper_with_tiny_chunks_cuts_everywhere():
    # Chunks of a few bytes make the wrapper save and restore the decoder's
    # state inside double-byte runs and right after shift bytes.
    data = VALID * 3
    expected = data.decode("cp935")
    for chunk in (1, 2, 3, 5):
        f = io.TextIOWrapper(io.BytesIO(data), encoding="cp935", newline="")
        f._CHUNK_SIZE = chunk
        got = []
        marks = []
        while True:
            marks.append(f.tell())
            c = f.read(1)
            if not c:
                break
            got.append(c)
        assert "".join(got) == expected
        for i in range(0, len(got), 2):
            f.seek(marks[i])
            assert f.read() == expected[i:], (chunk, i)
