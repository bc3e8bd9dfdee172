"""cp935.dask's block path against one pass, as a property: inputs drawn by
a seeded generator from pieces that mislead the cuts (shift bytes that
switch nothing, illegal bytes, characters cut by a block's end, escapes,
restored shift and lead bytes), converted in small blocks, with the host's
cut or the cheap scan, under every policy of iconv935 in both directions,
give what iconv935 gives for the whole input: the same bytes, or the same
error at the same offset and no file. The inputs are shorter than
iconv935's 64 KiB piece, so its result is that of one conversion call."""

import os
import random
import re

import pytest

distributed = pytest.importorskip("distributed")

from conftest import iconv935  # noqa: E402

import cp935.dask as cd  # noqa: E402

# Code page 935 pieces: text, double-byte runs, shift bytes alone and twice,
# an illegal single byte (0x41), a bad trail byte, SI as a trail byte, a
# lead byte left open, escapes whole, cut short and broken by shift bytes,
# escapes of SO, SI and lead bytes, line ends.
CP935_PIECES = [
    b"\xc1\xc2\x40", b"\x0e\x48\xa0\x48\xa1\x0f", b"\x0e", b"\x0f", b"\x0e\x0e", b"\x0f\x0f",
    b"\x41", b"\x0e\x48\xff\x0f", b"\x0e\x48\x0f\x40\x48\xa0\x0f", b"\x0e\x48",
    b"\xc9\xd3\x60\x60\xc3\xf3", b"\xd5\xc9\x60\x60\xf4", b"\xc9\xd3\x0e\x0f\x60\x60\xf4\x81",
    b"\xc9\xd3\x60\x60\xf0\xc5", b"\xc9\xd3\x60\x60\xf0\xc6", b"\xc9\xd3\x60\x60\xf4\xf1",
    b"\x25", b"\x15", b"\x00",
]

# UTF-8 pieces: text, Hanzi, bad and cut forms, characters without a code,
# escapes, a restored lead byte after a Hanzi with ASCII text after it, a
# restored SO and SI, line ends.
UTF8_PIECES = [
    b"AB ", "中文".encode(), b"x\xe4xy", b"\xe4\xb8 ", b"\xed\xa0\x80z", b"\xff\xfe.",
    b"\x80\x80;", b"IL--C1;", b"NI--4;", "IL-中".encode(), "\u00c0;".encode(),
    "中IL--41xyz".encode(), "αIL--41\u00adNI--0E".encode(), b"IL--0E", b"IL--0F", b"NI--4E",
    b"\n", b"\r\n", b"\xe4\xb8",
]

DECODE_POLICIES = [
    ([], cd.Policy()),
    (["-c"], cd.Policy("omit")),
    (["--substitute"], cd.Policy("substitute")),
    (["--hex"], cd.Policy("hex")),
    (["--restore"], cd.Policy(restore=True)),
    (["--substitute", "--restore"], cd.Policy("substitute", restore=True)),
    (["--hex", "--restore"], cd.Policy("hex", restore=True)),
    (["-c", "--newline=lf"], cd.Policy("omit", newline="lf")),
]

ENCODE_POLICIES = [
    (args, cd.Policy(p.errors, restore=p.restore, newline=p.newline, encode=True))
    for args, p in DECODE_POLICIES
]

EXAMPLES = 24


def draw(rng, pieces):
    n = rng.randrange(150, 3000)
    out = bytearray()
    while len(out) < n:
        out += rng.choice(pieces)
    return bytes(out)


def offset_of(message):
    m = re.search(r"offset (\d+)", message)
    return int(m.group(1)) if m else None


@pytest.fixture(scope="module")
def client():
    cluster = distributed.LocalCluster(n_workers=3, threads_per_worker=1, processes=True,
                                       dashboard_address=":0")
    c = distributed.Client(cluster)
    yield c
    c.close()
    cluster.close()


def check(client, tmp_path, rng, data, args, policy, direction):
    src = tmp_path / "in"
    src.write_bytes(data)
    out = tmp_path / "out"
    out.mkdir(exist_ok=True)
    target = out / "in"
    if target.exists():
        target.unlink()
    rc, want, err = iconv935(*direction, *args, str(src))
    block = rng.choice([64, 100, 257, 1024])
    cut_range = rng.choice([cd.HOST_CUT_RANGE, 0])
    what = "%s %s, block %d, cut range %d, input %s" % (
        " ".join(direction), " ".join(args), block, cut_range, data.hex())
    if rc == 0:
        cd.convert_files([str(src)], str(out), client, policy, block_size=block,
                         cut_range=cut_range)
        assert target.read_bytes() == want, what
    else:
        assert rc == 1, err
        with pytest.raises(cd.ConversionError) as ei:
            cd.convert_files([str(src)], str(out), client, policy, block_size=block,
                             cut_range=cut_range)
        assert ei.value.offset == offset_of(err), what + ": " + err
        # What comes before the error is kept, as iconv935 keeps it.
        if want:
            assert target.read_bytes() == want, what
        else:
            assert not target.exists(), what
        assert [p for p in os.listdir(out) if p.startswith(".")] == [], what


def test_decoding_blocks_equal_one_pass(client, tmp_path):
    rng = random.Random(9351)
    for _ in range(EXAMPLES):
        args, policy = rng.choice(DECODE_POLICIES)
        check(client, tmp_path, rng, draw(rng, CP935_PIECES), args, policy, [])


def test_encoding_blocks_equal_one_pass(client, tmp_path):
    rng = random.Random(9352)
    for _ in range(EXAMPLES):
        args, policy = rng.choice(ENCODE_POLICIES)
        check(client, tmp_path, rng, draw(rng, UTF8_PIECES), args, policy,
              ["-f", "UTF-8", "-t", "IBM-CP935"])


def test_escape_with_shift_bytes_inside_cut_by_the_scan(client, tmp_path):
    # "IL" SO SI "--41" with a block boundary at every byte of it, found by
    # the cheap scan (which cuts at shift bytes): one pass restores the byte.
    data = b"\xc1" * 50 + b"\xc9\xd3\x0e\x0f\x60\x60\xf4\xf1" + b"\xc2" * 50
    src = tmp_path / "in"
    src.write_bytes(data)
    rc, want, err = iconv935("--restore", str(src))
    assert rc == 0 and b"A" in want, err
    out = tmp_path / "out"
    out.mkdir()
    for block in range(48, 60):
        cd.convert_files([str(src)], str(out), client, cd.Policy(restore=True), block_size=block,
                         cut_range=0)
        assert (out / "in").read_bytes() == want, block
