"""cp935.dask on a LocalCluster of 4 worker processes: blocks converted
speculatively, in both directions, equal iconv935's one-pass output for
inputs whose block boundaries fall on illegal bytes, cut characters, shift
bytes and escape sequences, and the blocks written in parallel, each by the
worker that converted it, make exactly that file; errors name the offset iconv935 names; -c warns as
iconv935 -c does; a killed worker changes nothing; failed runs leave no
file behind."""

import os
import re
import signal
import subprocess
import threading

import pytest

distributed = pytest.importorskip("distributed")

from conftest import FIXTURE, FIXTURE_UTF8, ICONV935, PYTHON, SAMPLE, iconv935  # noqa: E402

import cp935.dask as cd  # noqa: E402

BLOCK = 32 * 1024

# Byte patterns laid over each block boundary (the boundary falls on the
# pattern's third byte): an illegal single byte, SO right before the cut, a
# double-byte character cut in two, redundant shift bytes ending in SO, an
# illegal lead/trail pair cut in two, an unmapped double-byte code, an
# "IL--C1" escape in EBCDIC cut in the middle, SI at the cut.
PATTERNS = [
    b"\x0f\xc1\x41\xc2\xc3",
    b"\x0f\xc1\x0e\x41\x42",
    b"\x0e\x41\x42\x4a\x41",
    b"\x0e\x0e\x0f\x0f\x0e",
    b"\x0e\x41\x30\x0f\xc1",
    b"\x0e\x40\x80\x80\x0f",
    b"\x0f\xc9\xd3\x60\x60\xc3\xf1\xc2",
    b"\x0e\x41\x0f\xc1\xc2",
]


@pytest.fixture(scope="module")
def client():
    cluster = distributed.LocalCluster(n_workers=4, threads_per_worker=1, processes=True,
                                       dashboard_address=":0")
    c = distributed.Client(cluster)
    yield c
    c.close()
    cluster.close()


def adversarial(n_blocks=20, tail=b"\x0f\x0f\xc1"):
    base = FIXTURE.read_bytes()
    data = bytearray((base * (n_blocks * BLOCK // len(base) + 1))[: n_blocks * BLOCK])
    for k in range(1, n_blocks):
        pat = PATTERNS[k % len(PATTERNS)]
        at = k * BLOCK - 2
        data[at : at + len(pat)] = pat
    return bytes(data) + tail


def run_iconv935(args, path):
    return iconv935(*args, str(path))


def offset_of(message):
    m = re.search(r"offset (\d+)", message)
    return int(m.group(1)) if m else None


POLICIES = [
    (["-c"], cd.Policy("omit")),
    (["--substitute"], cd.Policy("substitute")),
    (["--hex"], cd.Policy("hex")),
    (["--hex", "--restore"], cd.Policy("hex", restore=True)),
    (["-c", "--restore"], cd.Policy("omit", restore=True)),
]


@pytest.mark.parametrize("args,policy", POLICIES, ids=[" ".join(a) for a, _ in POLICIES])
def test_blocks_equal_one_pass(client, tmp_path, args, policy):
    src = tmp_path / "in.cp935"
    src.write_bytes(adversarial())
    status, expected, err = run_iconv935(args, src)
    assert status == 0, err
    out = tmp_path / "out"
    out.mkdir()
    checked = []
    paths = cd.convert_files([str(src)], str(out), client, policy, block_size=BLOCK,
                             on_block=lambda i, r, redo: checked.append(redo))
    assert len(checked) >= 8
    assert open(paths[0], "rb").read() == expected
    # Some blocks had to be converted again: the scan cannot see every state.
    assert any(checked) and not all(checked)
    assert sorted(os.listdir(out)) == ["in.cp935"]


def test_newline_lf_and_tiny_blocks(client, tmp_path):
    # Blocks of a few bytes over every pattern: almost every block starts
    # somewhere the scan gets wrong.
    base = FIXTURE.read_bytes()[:120]
    data = b"".join(base[i * 8 : i * 8 + 8] + p for i, p in enumerate(PATTERNS)) + b"\x0f\xc1\x25\x15"
    src = tmp_path / "in.cp935"
    src.write_bytes(data)
    status, expected, _ = run_iconv935(["--hex"], src)
    assert status == 0
    swapped = expected.decode("utf-8").translate({0x0A: 0x85, 0x85: 0x0A}).encode("utf-8")
    out = tmp_path / "out"
    out.mkdir()
    for block in (1, 2, 3, 5, 8):
        cd.convert_files([str(src)], str(out), client, cd.Policy("hex", newline="lf"),
                         block_size=block)
        assert (out / "in.cp935").read_bytes() == swapped, block


def cli_message(err):
    """iconv935's error message without its program name."""
    return err.strip().split("iconv935: ", 1)[1]


def test_strict_errors_as_iconv935(client, tmp_path):
    # The message (offset, line, bytes) and the output in front of the
    # error, over whatever was there, as iconv935 gives them.
    base = FIXTURE.read_bytes() * 2
    out = tmp_path / "out"
    out.mkdir()
    cases = [
        # illegal bytes right at a block boundary (after SI, and in a double-byte run)
        base[: 5 * BLOCK] + b"\x0f\x41" + base[5 * BLOCK :],
        base[: 3 * BLOCK - 1] + b"\x0e\x41\x42\x30" + base[3 * BLOCK :],
        # a character cut by the end of the input
        base + b"\x0e\x41\x42\x41",
    ]
    for data in cases:
        src = tmp_path / "in.cp935"
        src.write_bytes(data)
        (out / "in.cp935").write_bytes(b"old content")
        status, expected, err = run_iconv935([], src)
        assert status == 1
        with pytest.raises(cd.ConversionError) as ei:
            cd.convert_files([str(src)], str(out), client, block_size=BLOCK)
        assert str(ei.value) == cli_message(err)
        assert ei.value.offset == offset_of(err)
        assert (out / "in.cp935").read_bytes() == expected
        assert sorted(os.listdir(out)) == ["in.cp935"]


# Where the worker is killed: at the first check (blocks converting, none
# written), and halfway (blocks written, others held in workers' memory
# waiting for their check or their write).
@pytest.mark.parametrize("kill_at", [0, 12])
def test_killed_worker_still_gives_the_right_output(client, tmp_path, kill_at):
    src = tmp_path / "in.cp935"
    src.write_bytes(adversarial(n_blocks=24))
    status, expected, _ = run_iconv935(["--hex"], src)
    assert status == 0
    out = tmp_path / "out"
    out.mkdir()
    killed = []

    def kill_one(i, r, redo):
        if killed or i < kill_at:
            return
        for addr, keys in client.processing().items():
            if keys:
                pid = client.run(os.getpid, workers=[addr])[addr]
                os.kill(pid, signal.SIGKILL)
                killed.append(pid)
                return

    cd.convert_files([str(src)], str(out), client, cd.Policy("hex"), block_size=BLOCK,
                     on_block=kill_one, delay=0.2)
    assert killed
    assert (out / "in.cp935").read_bytes() == expected
    assert sorted(os.listdir(out)) == ["in.cp935"]
    client.wait_for_workers(4, timeout=60)


def test_command_line(tmp_path, client):
    a = tmp_path / "a.cp935"
    b = tmp_path / "b.cp935"
    a.write_bytes(adversarial(n_blocks=3))
    b.write_bytes(FIXTURE.read_bytes())
    out = tmp_path / "out"
    out.mkdir()
    env = dict(os.environ)
    cmd = [PYTHON, "-m", "cp935.dask"]
    p = subprocess.run(cmd + [str(a), str(b), "--out", str(out), "--workers", "2", "--substitute",
                              "--block-size", str(BLOCK)], capture_output=True, env=env, text=True)
    assert p.returncode == 0, p.stderr
    assert (out / "a.cp935").read_bytes() == run_iconv935(["--substitute"], a)[1]
    assert (out / "b.cp935").read_bytes() == run_iconv935([], b)[1]

    # On a running cluster.
    (out / "b.cp935").unlink()
    p = subprocess.run(cmd + [str(b), "--out", str(out), "--newline=lf", "--scheduler",
                              client.scheduler.address], capture_output=True, env=env, text=True)
    assert p.returncode == 0, p.stderr
    expected = run_iconv935([], b)[1].decode("utf-8").translate({0x0A: 0x85, 0x85: 0x0A})
    assert (out / "b.cp935").read_bytes().decode("utf-8") == expected

    p = subprocess.run(cmd + [str(a), "--out", str(out), "--workers", "2"], capture_output=True,
                       env=env, text=True)
    assert p.returncode == 1
    assert re.search(re.escape(str(a)) + r": illegal input sequence at offset \d+", p.stderr)

    p = subprocess.run(cmd + [str(tmp_path / "missing"), "--out", str(out)], capture_output=True,
                       env=env, text=True)
    assert p.returncode == 1 and "missing" in p.stderr

    p = subprocess.run(cmd + [str(a), "--out", str(out), "-c", "--hex"], capture_output=True,
                       env=env, text=True)
    assert p.returncode == 64
    p = subprocess.run(cmd + [str(a)], capture_output=True, env=env, text=True)
    assert p.returncode == 64


# Byte patterns laid over block boundaries of UTF-8 input (the boundary
# falls on the pattern's third byte): a bad lead byte that takes the ASCII
# letter after it, a three-byte form cut short, an "IL--C1" escape, a
# partial "NI--" escape, bytes that begin no form and U+000E (no row), a
# surrogate, a whole CJK character, a run of bad bytes across the cut, a
# form cut and broken by a newline, U+00C0 (no code: a single-byte
# substitute) right before the cut, so that the guess of double-byte mode
# after a character that is not ASCII is wrong; bad bytes around U+20AC
# (which -c drops without output: one place of illegal input, and one
# character code page 935 lacks).
UTF8_PATTERNS = [
    b"a\xe4xb",
    b"\xff\xe2\x82\xac\xfe",
    b"\xe4\xb8",
    b"IL--C1",
    b"xNI--4",
    b"\xff\xfe\x0e",
    b"\xed\xa0\x80",
    b"x\xe4\xb8\xadyz",
    b"\x80\xff\xfe\xc0\x80",
    b"\xe2\x82\n",
    b"\xc3\x80\xef\xbf\xbeZ",
]
# Well-formed ones for the strict policy, with no character code page 935
# lacks: a CJK character, escapes to restore or keep, a CJK run against a
# newline, U+00A5 and U+00AC (single-byte codes: the guess of double-byte
# mode after a character that is not ASCII is wrong) and U+00D7 (a
# double-byte code for a two-byte form).
UTF8_CLEAN = [
    b"x\xe4\xb8\xadyz",
    b"IL--C1",
    b"NI--4",
    b"\xc2\xa5\xc2\xac\xc3\x97Z",
    b"\xe4\xb8\xad\xe6\x96\x87\n",
]


def utf8_input(patterns, n_blocks=20):
    """The UTF-8 fixture cut at character boundaries, with a pattern
    starting 2 bytes before each block boundary."""
    text = FIXTURE_UTF8.read_bytes()
    out = bytearray()
    pos = 0
    for k in range(1, n_blocks + 1):
        target = k * BLOCK - 2
        while len(out) < target:
            need = target - len(out)
            if pos >= len(text):
                pos = 0
            end = min(pos + need, len(text))
            while end > pos and end < len(text) and 0x80 <= text[end] <= 0xBF:
                end -= 1
            if end == pos:  # less room than the next character: pad
                out += b"." * need
                break
            out += text[pos:end]
            pos = end
        if k < n_blocks:
            out += patterns[k % len(patterns)]
    return bytes(out) + b"end\n"


ENCODE_POLICIES = [
    ([], cd.Policy(encode=True), UTF8_CLEAN),
    (["--restore"], cd.Policy(restore=True, encode=True), UTF8_CLEAN),
    (["-c"], cd.Policy("omit", encode=True), UTF8_PATTERNS),
    (["--substitute"], cd.Policy("substitute", encode=True), UTF8_PATTERNS),
    (["--hex"], cd.Policy("hex", encode=True), UTF8_PATTERNS),
    (["--hex", "--restore"], cd.Policy("hex", restore=True, encode=True), UTF8_PATTERNS),
    (["-c", "--restore", "--newline=lf"],
     cd.Policy("omit", restore=True, newline="lf", encode=True), UTF8_PATTERNS),
]


def omitted_of(stderr):
    """(places, offset, line) of iconv935's -c warning, or None (its places
    are those of illegal input and the characters code page 935 lacks)."""
    m = re.search(r"omitted at (\d+) places?, first at offset (\d+) \(line (\d+)\)", stderr)
    return tuple(int(g) for g in m.groups()) if m else None


def lacking_chars(data):
    """Offsets of the characters of UTF-8 data that code page 935 lacks."""
    import cp935  # noqa: F401

    text = data.decode("utf-8", "surrogateescape")
    offsets = []
    pos = 0
    for ch in text:
        n = 1 if "\udc80" <= ch <= "\udcff" else len(ch.encode("utf-8"))
        if n > 1 or ch < "\x80":
            try:
                ch.encode("cp935")
            except UnicodeEncodeError:
                offsets.append(pos)
        pos += n
    return offsets


@pytest.mark.parametrize("args,policy,patterns", ENCODE_POLICIES,
                         ids=[" ".join(a) or "strict" for a, _, _ in ENCODE_POLICIES])
def test_encoding_blocks_equal_one_pass(client, tmp_path, args, policy, patterns):
    src = tmp_path / "in.utf8"
    src.write_bytes(utf8_input(patterns))
    status, expected, err = run_iconv935(["-f", "UTF-8", "-t", "IBM-CP935", *args], src)
    assert status == 0, err
    out = tmp_path / "out"
    out.mkdir()
    # With the splitter's cuts, and with the cheap guess alone (cut_range=0),
    # whose wrong starts the in-order check must find and redo.
    for cut_range, some_redone in ((cd.HOST_CUT_RANGE, False), (0, True)):
        checked = []
        omitted = []
        cd.convert_files([str(src)], str(out), client, policy, block_size=BLOCK,
                         on_block=lambda i, r, redo: checked.append(redo),
                         on_omitted=lambda *a: omitted.append(a[1:]), cut_range=cut_range)
        assert len(checked) >= 8
        assert (out / "in.utf8").read_bytes() == expected, cut_range
        if some_redone:
            assert any(checked) and not all(checked)
        assert omitted == ([omitted_of(err)] if "-c" in args else [])
        assert sorted(os.listdir(out)) == ["in.utf8"]


def test_encoding_tiny_blocks(client, tmp_path):
    # Blocks of a few bytes: nearly every cut falls inside a form, an escape
    # or a run of bad bytes, and many blocks end in double-byte mode.
    data = b"".join(p + "\u4e2d\u6587ab ".encode() for p in UTF8_PATTERNS) + b"IL--4"
    src = tmp_path / "in.utf8"
    src.write_bytes(data)
    out = tmp_path / "out"
    out.mkdir()
    for args, policy in (
        (["--hex", "--restore"], cd.Policy("hex", restore=True, encode=True)),
        (["-c", "--newline=lf"], cd.Policy("omit", newline="lf", encode=True)),
    ):
        _, expected, err = run_iconv935(["-f", "UTF-8", "-t", "IBM-CP935", *args], src)
        for block in (1, 2, 3, 5, 8):
            omitted = []
            cd.convert_files([str(src)], str(out), client, policy, block_size=block,
                             on_omitted=lambda *a: omitted.append(a[1:]), cut_range=0)
            assert (out / "in.utf8").read_bytes() == expected, (args, block)
            assert omitted == ([omitted_of(err)] if "-c" in args else []), (args, block)


def test_decoding_omitted_places_as_iconv935(client, tmp_path):
    # Runs of illegal bytes cut by block boundaries count once, as in one pass.
    src = tmp_path / "in.cp935"
    src.write_bytes(adversarial())
    _, expected, err = run_iconv935(["-c", "--newline=lf"], src)
    want = omitted_of(err)
    assert want is not None and want[0] > 8
    out = tmp_path / "out"
    out.mkdir()
    for block, cut_range in ((BLOCK, cd.HOST_CUT_RANGE), (BLOCK, 0), (4096 + 7, 0)):
        omitted = []
        cd.convert_files([str(src)], str(out), client, cd.Policy("omit", newline="lf"),
                         block_size=block, on_omitted=lambda *a: omitted.append(a[1:]),
                         cut_range=cut_range)
        assert omitted == [want], (block, cut_range)
        assert (out / "in.cp935").read_bytes() == expected
    # Illegal characters with shift bytes between them (in front of the next
    # one, so one place), cut anywhere: a place goes on across blocks that
    # hold shift bytes alone. A window of two blocks in flight.
    src.write_bytes(b"\xc1\x0f\xc2\x80\x42\x0e\x0e\x0e\xb0\x41\x8a\x40\x0f\xc1\x41\x8a\x8a\x80"
                    b"\x0e\x25\x0f\xc2\x8a\x0e\x0f\x41\xc1\x15\xb0\x0f\xc1\x0e\x41\x0f\x0f\x41")
    _, expected, err = run_iconv935(["-c"], src)
    want = omitted_of(err)
    for block in (1, 2, 3, 5):
        omitted = []
        cd.convert_files([str(src)], str(out), client, cd.Policy("omit"), block_size=block,
                         on_omitted=lambda *a: omitted.append(a[1:]), cut_range=0, window=2)
        assert omitted == [want], block
        assert (out / "in.cp935").read_bytes() == expected


def test_encoding_errors_as_iconv935(client, tmp_path):
    clean = utf8_input(UTF8_CLEAN, n_blocks=10)
    out = tmp_path / "out"
    out.mkdir()
    cases = [
        clean[: 5 * BLOCK] + b"\xe4x" + clean[5 * BLOCK :],  # a bad form at a block boundary
        clean[: 9 * BLOCK + 1] + b"\xff" + clean[9 * BLOCK + 1 :],  # in the last block
        clean + b"\xe4\xb8",  # a character cut by the end of the input
    ]
    for data in cases:
        src = tmp_path / "in.utf8"
        src.write_bytes(data)
        status, expected, err = run_iconv935(["-f", "UTF-8", "-t", "IBM-CP935"], src)
        assert status == 1
        with pytest.raises(cd.ConversionError) as ei:
            cd.convert_files([str(src)], str(out), client, cd.Policy(encode=True),
                             block_size=BLOCK)
        assert str(ei.value) == cli_message(err)
        assert (out / "in.utf8").read_bytes() == expected
        assert sorted(os.listdir(out)) == ["in.utf8"]
    # A good run replaces the file and keeps its permission bits.
    os.chmod(out / "in.utf8", 0o640)
    src.write_bytes(clean)
    cd.convert_files([str(src)], str(out), client, cd.Policy(encode=True), block_size=BLOCK)
    assert (out / "in.utf8").read_bytes() == run_iconv935(["-f", "UTF-8", "-t", "IBM-CP935"],
                                                          src)[1]
    assert os.stat(out / "in.utf8").st_mode & 0o777 == 0o640


def test_blocks_are_written_in_parallel_at_their_offsets(client, tmp_path):
    # Blocks of very different output sizes, empty ones among them (all
    # illegal under -c): each is written to its own offset by a task of its
    # own, on several workers.
    base = FIXTURE.read_bytes()
    data = bytearray()
    for k in range(16):
        data += base[k * 1000 : k * 1000 + (k % 4) * BLOCK // 2]
        data += b"\x41" * (BLOCK if k % 3 == 0 else 1)
    src = tmp_path / "in.cp935"
    src.write_bytes(bytes(data))
    _, expected, _ = run_iconv935(["-c"], src)
    out = tmp_path / "out"
    out.mkdir()
    client.get_task_stream()  # records the tasks from here on
    seen = []
    cd.convert_files([str(src)], str(out), client, cd.Policy("omit"), block_size=BLOCK // 2,
                     on_block=lambda i, r, redo: seen.append(r["size"]))
    assert (out / "in.cp935").read_bytes() == expected
    assert 0 in seen and len(set(seen)) > 4
    tasks = client.get_task_stream()
    placed = [ts for ts in tasks if ts["key"].startswith("_write_block")]
    assert len(placed) == sum(1 for n in seen if n) and len({ts["worker"] for ts in placed}) > 1
    # Written where it was converted: the write prefers that worker loosely (so
    # that a lost worker does not stall its block), and the scheduler may still
    # move one when the workers are slow (as under ThreadSanitizer); most stay.
    moved = [ts for ts in placed if any(ss["action"] == "transfer" for ss in ts["startstops"])]
    assert len(moved) * 4 <= len(placed), moved
    # The facts came as the workers' events, none read by a task of its own.
    assert not [ts for ts in tasks if ts["key"].startswith("_facts")]


def test_facts_read_by_tasks_when_no_event_comes(client, tmp_path, monkeypatch):
    # Events lost: each block's facts are read from its result instead.
    monkeypatch.setattr(cd, "_route", lambda topic, event: None)
    monkeypatch.setattr(cd, "FACTS_PATIENCE", 0.01)
    src = tmp_path / "in.cp935"
    src.write_bytes(adversarial(n_blocks=8))
    _, expected, _ = run_iconv935(["--substitute"], src)
    out = tmp_path / "out"
    out.mkdir()
    client.get_task_stream()
    redone = []
    cd.convert_files([str(src)], str(out), client, cd.Policy("substitute"), block_size=BLOCK,
                     cut_range=0, on_block=lambda i, r, redo: redone.append(redo))
    assert (out / "in.cp935").read_bytes() == expected
    assert any(redone)
    facts = [ts for ts in client.get_task_stream() if ts["key"].startswith("_facts")]
    assert len(facts) == len(redone) + sum(redone)


def test_command_line_encoding_and_omitted_warning(tmp_path):
    a = tmp_path / "a.utf8"
    a.write_bytes(utf8_input(UTF8_PATTERNS, n_blocks=3))
    out = tmp_path / "out"
    out.mkdir()
    cmd = [PYTHON, "-m", "cp935.dask"]
    base = ["--out", str(out), "--workers", "2", "--block-size", str(BLOCK)]
    for codes in (["-f", "UTF-8", "-t", "IBM-CP935"], ["-f", "utf8", "-t", "ibm935"]):
        p = subprocess.run(cmd + [str(a), *codes, "-c", *base], capture_output=True, text=True)
        assert p.returncode == 0, p.stderr
        status, expected, err = run_iconv935(["-f", "UTF-8", "-t", "IBM-CP935", "-c"], a)
        assert (out / "a.utf8").read_bytes() == expected
        warning = [line for line in err.splitlines() if "warning" in line]
        assert len(warning) == 1
        assert [line for line in p.stderr.splitlines() if "warning" in line] == [
            warning[0].replace("iconv935:", "cp935.dask:", 1)
        ]
    p = subprocess.run(cmd + [str(a), "-f", "UTF-8", "-t", "IBM-CP935", "-c", "-s", *base],
                       capture_output=True, text=True)
    assert p.returncode == 0 and "warning" not in p.stderr
    # Decoding: the warning of iconv935 -c too.
    b = tmp_path / "b.cp935"
    b.write_bytes(adversarial(n_blocks=3))
    p = subprocess.run(cmd + [str(b), "-c", *base], capture_output=True, text=True)
    _, expected, err = run_iconv935(["-c"], b)
    assert p.returncode == 0 and (out / "b.cp935").read_bytes() == expected
    assert "cp935.dask: " + err.split("iconv935: ", 1)[1] in p.stderr
    # Strict encoding stops at the bad form; names that are no pairing fail
    # as in iconv935 (-t is UTF-8 unless given).
    p = subprocess.run(cmd + [str(a), "-f", "UTF-8", "-t", "IBM-CP935", *base],
                       capture_output=True, text=True)
    assert p.returncode == 1
    assert re.search(re.escape(str(a)) + r": illegal input sequence at offset \d+", p.stderr)
    for codes in (["-f", "UTF-8"], ["-t", "latin1"]):
        p = subprocess.run(cmd + [str(a), *codes, *base], capture_output=True, text=True)
        assert p.returncode == 1 and "no conversion" in p.stderr, codes


# Characters code page 935 lacks, on the way into it (text, the offset of
# the first). In front of it the writer is in single- or double-byte mode,
# a line or many lines down; an illegal byte after it; U+FEFF after the
# first character (there no signature), and after a signature.
LACKING = [
    ("a\u2014b \u20ac5 \u6731\u9555\u57fa\n", 1),
    ("\u4e2d\u6587\n\u7b2c\u4e8c\u884c\u20acx", 16),
    ("abc\n" * 3000 + "\u4e2d\u9555", 12003),
    ("\u20ac", 0),
    ("x\u00c0\udcff", 1),
    ("A\ufeff", 1),
    ("\ufeffab\nc\u20ac", 7),
    ("\ufeff\ufeffA", 3),
]


@pytest.mark.parametrize("text,offset", LACKING, ids=["%d" % o for _, o in LACKING])
def test_encoding_stops_at_a_character_code_page_935_lacks(client, tmp_path, text, offset):
    # Blocks of a few bytes over a short text, of about a thousand over the
    # long one: the message, output, warnings iconv935 gives.
    data = text.encode("utf-8", "surrogateescape")
    src = tmp_path / "in.utf8"
    src.write_bytes(data)
    out = tmp_path / "out"
    out.mkdir()
    status, head, err = run_iconv935(["-f", "UTF-8", "-t", "IBM-CP935"], src)
    assert status == 1 and "offset %d " % offset in err
    blocks = (2, 5, BLOCK) if len(data) < 64 else (997, BLOCK)
    for block in blocks:
        for policy in (cd.Policy(encode=True), cd.Policy(restore=True, encode=True)):
            with pytest.raises(cd.ConversionError) as ei:
                cd.convert_files([str(src)], str(out), client, policy, block_size=block)
            assert "iconv935: %s\n" % ei.value == err, block
            # (No file when nothing comes in front, as with iconv935.)
            assert (out / "in.utf8").read_bytes() == head if head else not os.listdir(out)
    # --substitute writes the substitute and warns with the count; -c drops
    # them, the warning counting them too (no illegal input: a warning all
    # the same).
    src.write_bytes(data.replace(b"\xff", b""))
    for args, policy in ((["--substitute"], cd.Policy("substitute", encode=True)),
                         (["-c"], cd.Policy("omit", encode=True))):
        _, expected, err = run_iconv935(["-f", "UTF-8", "-t", "IBM-CP935", *args], src)
        for block in blocks[1:]:
            warned = []
            cd.convert_files([str(src)], str(out), client, policy, block_size=block,
                             on_warning=lambda path, text: warned.append(text))
            assert (out / "in.utf8").read_bytes() == expected, (args, block)
            assert ["iconv935: %s\n" % w for w in warned] == [err], (args, block)


def test_inputs_that_are_not_regular_files(client, tmp_path):
    # A file whose size the kernel reports as 0 and a FIFO are read on the
    # driver (into a spool file the workers read), not taken as empty nor
    # waited on forever; a directory is reported and the others go on.
    out = tmp_path / "out"
    out.mkdir()
    proc = "/proc/version"
    if os.path.exists(proc):
        status, expected, _ = iconv935("-f", "UTF-8", "-t", "IBM-CP935", proc)
        assert status == 0 and expected
        cd.convert_files([proc], str(out), client, cd.Policy(encode=True), block_size=16)
        assert (out / "version").read_bytes() == expected
    fifo = tmp_path / "f.cp935"
    os.mkfifo(fifo)
    # The FIFO's writer is a thread of this interpreter, not a shell: a child
    # shell would inherit the sanitizer runtime preloaded into the interpreter
    # by the sanitizer builds, and crash before it opened the FIFO.
    def write_fifo():
        try:
            with open(fifo, "wb") as f:
                f.write(FIXTURE.read_bytes())
        except OSError:
            pass  # the tool never opened it; the assertions below say so

    writer = threading.Thread(target=write_fifo, daemon=True)
    writer.start()
    try:
        p = subprocess.run([PYTHON, "-m", "cp935.dask", str(fifo), str(tmp_path), str(SAMPLE),
                            "--out", str(out), "--workers", "1", "--block-size", "65536"],
                           capture_output=True, text=True, timeout=120)
    finally:
        # Unblock a writer still waiting for a reader.
        if writer.is_alive():
            try:
                os.close(os.open(fifo, os.O_RDONLY | os.O_NONBLOCK))
            except OSError:
                pass
        writer.join(timeout=10)
    assert p.returncode == 1
    assert p.stderr == "cp935.dask: cannot read '%s': Is a directory\n" % tmp_path
    assert (out / "f.cp935").read_bytes() == run_iconv935([], FIXTURE)[1]
    assert (out / "sample.cp935").read_bytes() == run_iconv935([], SAMPLE)[1]
    assert sorted(os.listdir(out)) == ["f.cp935", "sample.cp935"] + (
        ["version"] if os.path.exists(proc) else [])


@pytest.mark.parametrize("sig", [signal.SIGTERM, signal.SIGINT], ids=["TERM", "INT"])
def test_command_line_stopped_by_a_signal(tmp_path, sig):
    # Sent to the whole process group mid-run, as Ctrl-C at a terminal does:
    # the workers stop, no temporary file is left (nor is one written on
    # after), one line on stderr, exit 128 + the signal.
    import time

    src = tmp_path / "big.cp935"
    src.write_bytes(FIXTURE.read_bytes() * 20)
    out = tmp_path / "out"
    out.mkdir()
    p = subprocess.Popen([PYTHON, "-m", "cp935.dask", str(src), "--out", str(out), "--workers",
                          "2", "--block-size", "4096", "-c"], stderr=subprocess.PIPE, text=True,
                         start_new_session=True)
    try:
        deadline = time.monotonic() + 60
        while not [n for n in os.listdir(out) if n.endswith(".tmp")]:
            assert p.poll() is None and time.monotonic() < deadline
            time.sleep(0.02)
        os.killpg(p.pid, sig)
        _, err = p.communicate(timeout=60)
    finally:
        if p.poll() is None:
            os.killpg(p.pid, signal.SIGKILL)
    assert p.returncode == 128 + sig
    assert err == ("cp935.dask: stopped by %s; no output of the input being converted is "
                   "left\n" % signal.Signals(sig).name)
    time.sleep(0.5)
    assert os.listdir(out) == []


def test_command_line_output_never_replaces_an_input(client, tmp_path):
    src = tmp_path / "a.cp935"
    src.write_bytes(SAMPLE.read_bytes())
    cmd = [PYTHON, "-m", "cp935.dask", str(src), "--scheduler", client.scheduler.address]
    p = subprocess.run(cmd + ["--out", str(tmp_path)], capture_output=True, text=True)
    assert p.returncode == 64
    assert p.stderr == ("cp935.dask: %s: the output '%s' would replace an input (give --suffix "
                        "or another --out)\n" % (src, src))
    assert src.read_bytes() == SAMPLE.read_bytes()
    # With a suffix the output goes beside it; a directory that does not
    # exist is created.
    p = subprocess.run(cmd + ["--out", str(tmp_path), "--suffix", ".txt"], capture_output=True,
                       text=True)
    assert p.returncode == 0, p.stderr
    assert (tmp_path / "a.txt").read_bytes() == run_iconv935([], src)[1]
    p = subprocess.run(cmd + ["--out", str(tmp_path / "new" / "dir")], capture_output=True,
                       text=True)
    assert p.returncode == 0, p.stderr
    assert (tmp_path / "new" / "dir" / "a.cp935").read_bytes() == run_iconv935([], src)[1]
    assert src.read_bytes() == SAMPLE.read_bytes()


def test_input_that_changes_during_the_run(client, tmp_path):
    # Grown, cut short or rewritten while its blocks convert: one error
    # naming the file, no output left (an older one stays as it was), and
    # with on_skipped the next input goes on.
    src = tmp_path / "in.cp935"
    data = adversarial(n_blocks=12)
    out = tmp_path / "out"
    out.mkdir()
    (out / "in.cp935").write_bytes(b"old content")
    changes = [
        lambda: open(src, "ab").write(b"\xc1" * 100),
        lambda: os.truncate(src, len(data) // 3),
        lambda: open(src, "r+b").write(b"\x0e"),
    ]
    for change in changes:
        src.write_bytes(data)

        def on_block(i, r, redo, change=change):
            if i == 3:
                change()

        with pytest.raises(cd.ConversionError) as ei:
            cd.convert_files([str(src)], str(out), client, cd.Policy("hex"), block_size=BLOCK,
                             on_block=on_block)
        assert str(ei.value) == "%s: input changed during the conversion" % src
        assert sorted(os.listdir(out)) == ["in.cp935"]
        assert (out / "in.cp935").read_bytes() == b"old content"
    src.write_bytes(data)
    skipped = []
    outputs = cd.convert_files([str(src), str(SAMPLE)], str(out), client, cd.Policy("hex"),
                               block_size=BLOCK, on_skipped=skipped.append,
                               on_block=lambda i, r, redo: i == 3 and os.truncate(src, 10))
    assert [str(e) for e in skipped] == ["%s: input changed during the conversion" % src]
    assert outputs == [str(out / "sample.cp935")]
    assert (out / "sample.cp935").read_bytes() == run_iconv935([], SAMPLE)[1]
    assert (out / "in.cp935").read_bytes() == b"old content"


def test_command_line_input_that_changes_during_the_run(client, tmp_path):
    import time

    src = tmp_path / "big.cp935"
    src.write_bytes(FIXTURE.read_bytes() * 20)
    out = tmp_path / "out"
    out.mkdir()
    p = subprocess.Popen([PYTHON, "-m", "cp935.dask", str(src), "--out", str(out), "--scheduler",
                          client.scheduler.address, "--block-size", "4096"],
                         stderr=subprocess.PIPE, text=True)
    try:
        deadline = time.monotonic() + 60
        while not [n for n in os.listdir(out) if n.endswith(".tmp")]:
            assert p.poll() is None and time.monotonic() < deadline
            time.sleep(0.02)
        os.truncate(src, 100000)
        _, err = p.communicate(timeout=60)
    finally:
        if p.poll() is None:
            p.kill()
    assert (p.returncode, err) == (1, "cp935.dask: %s: input changed during the conversion\n"
                                   % src)
    assert os.listdir(out) == []


# The tool beside iconv935 --output-dir: (name, options, inputs as {name:
# bytes} (None: missing; "dir": a directory), whether stderr is the same
# but for the program's name). Inputs are given in this order.
_GOOD = FIXTURE.read_bytes()[:3000].rsplit(b"\x0f", 1)[0] + b"\x0f"
_UTF8 = FIXTURE_UTF8.read_bytes()[:3000].rsplit(b"\n", 1)[0] + b"\n"
_ENC = ["-f", "UTF-8", "-t", "IBM-CP935"]
AS_ICONV935 = [
    ("good", [], {"a.cp935": _GOOD}, True),
    ("illegal mid-way, line 3", [], {"a.cp935": b"\xc1\x25\xc2\x15\xc3\x0e\x41\x41\x0f\xff\xc4"},
     True),
    ("illegal in double-byte mode", [], {"a.cp935": _GOOD + b"\x0e\x41\x41\x30\x41\x0f"}, True),
    ("illegal pair far into a run", [],
     {"a.cp935": b"\xc1\x0e" + b"\x41\x41" * 20 + b"\x41\x30\x0f\xc1"}, True),
    ("illegal first: no file", [], {"a.cp935": b"\xff\xc1"}, True),
    ("cut at the end", [], {"a.cp935": _GOOD + b"\x0e\x41\x41\x41"}, True),
    ("newline=lf lines", ["--newline=lf"], {"a.cp935": b"\xc1\x15\xc2\x25\x15\xff"}, True),
    ("missing, then good", [], {"missing": None, "b.cp935": _GOOD}, True),
    ("directory, then good", [], {"d": "dir", "b.cp935": _GOOD}, True),
    ("illegal stops the run", [], {"a.cp935": b"\xc1\xff", "b.cp935": _GOOD}, True),
    ("-c warning", ["-c"], {"a.cp935": b"\xc1\xff\xfe\x25\x0e\x41\x30\x0f\xc1"}, True),
    ("encode illegal", ["-f", "UTF-8", "-t", "IBM-CP935"], {"a.utf8": _UTF8 + b"x\xe4x"}, True),
    ("encode cut", ["-f", "UTF-8", "-t", "IBM-CP935"], {"a.utf8": _UTF8 + b"\xe4\xb8"}, True),
    ("encode -c", ["-f", "utf8", "-t", "ibm935", "-c"], {"a.utf8": b"a\xffb\n\xe4\xb8"}, True),
    # Characters code page 935 lacks: strict stops at the first; -c counts
    # them with the runs of illegal input (a run goes on past a dropped
    # character), --substitute counts them alone.
    ("encode lacking", _ENC, {"a.utf8": "a\u2014b \u20ac5\n".encode()}, True),
    ("encode lacking first: no file", _ENC, {"a.utf8": "\u20acA".encode()}, True),
    ("encode lacking far down", _ENC, {"a.utf8": ("abc\n" * 300 + "\u4e2d\u9555").encode()},
     True),
    ("encode lacking after illegal", _ENC, {"a.utf8": b"x\xffy\xe2\x82\xac"}, True),
    ("encode -c lacking", _ENC + ["-c"], {"a.utf8": "a\u2014\u20acb\n\u4e2d\u9555".encode()},
     True),
    ("encode -c illegal around lacking", _ENC + ["-c"],
     {"a.utf8": b"ab\ncd\xff\xe2\x82\xac\xfe\n\xe2\x82\xac\xffx"}, True),
    ("encode -c lacking, illegal", _ENC + ["-c"], {"a.utf8": b"\xe2\x82\xac\xffx\n"}, True),
    ("encode -c illegal first", _ENC + ["-c"], {"a.utf8": b"\xff\n\xe2\x82\xac"}, True),
    ("encode --substitute lacking", _ENC + ["--substitute"],
     {"a.utf8": "a\u2014b \u20ac5 \u6731\u9555\u57fa\n".encode()}, True),
    ("encode --substitute illegal and lacking", _ENC + ["--substitute"],
     {"a.utf8": b"\xff\n\xe4\xb8\xad\xe2\x82\xac\xe6\x96\x87\xfe"}, True),
    ("encode --substitute illegal only", _ENC + ["--substitute"], {"a.utf8": b"a\xffb"}, True),
    # A UTF-8 byte-order mark at the start is dropped (offsets count it);
    # elsewhere it is a character code page 935 lacks.
    ("encode BOM", _ENC, {"a.utf8": b"\xef\xbb\xbf" + _UTF8}, True),
    ("encode BOM alone", _ENC, {"a.utf8": b"\xef\xbb\xbf"}, True),
    ("encode BOM, lacking", _ENC, {"a.utf8": "\ufeffab\nc\u20ac".encode()}, True),
    ("encode BOM, illegal", _ENC, {"a.utf8": b"\xef\xbb\xbf\xffA"}, True),
    ("encode BOM twice -c", _ENC + ["-c"], {"a.utf8": "\ufeff\ufeffA\n\ufeff".encode()}, True),
    ("encode BOM --substitute", _ENC + ["--substitute"],
     {"a.utf8": "\ufeffA\u20ac\ufeff".encode()}, True),
    ("encode BOM cut", _ENC, {"a.utf8": b"\xef\xbb"}, True),
    ("decode keeps EF BB BF", [], {"a.cp935": b"\xef\xbb\xbf\xc1"}, True),
    ("suffix", ["--suffix=.txt"], {"a.cp935": _GOOD}, True),
    ("standard input", [], {"-": None}, False),
    ("-f UTF-8 alone", ["-f", "UTF-8"], {"a.utf8": _UTF8}, False),
    ("unknown name", ["-t", "latin1"], {"a.cp935": _GOOD}, False),
    ("two policies", ["-c", "--hex"], {"a.cp935": _GOOD}, False),
    # iconv's suffixes after a name: //IGNORE is -c (after either name, in
    # any case, with -c too), //TRANSLIT into UTF-8 changes nothing; an
    # unknown suffix and //IGNORE with another policy are usage errors.
    ("//IGNORE", ["-t", "UTF-8//IGNORE"], {"a.cp935": b"\xc1\xff\xfe\x25\x0e\x41\x30\x0f\xc1"},
     True),
    ("//IGNORE encode, on the source name", ["-f", "utf8//ignore", "-t", "ibm935"],
     {"a.utf8": b"a\xffb\n\xe2\x82\xacc"}, True),
    ("//IGNORE and -c", ["-c", "-t", "UTF-8//IGNORE"], {"a.cp935": b"\xc1\x0e\x41\x30\x0f"}, True),
    ("//TRANSLIT into UTF-8", ["-t", "UTF-8//TRANSLIT"], {"a.cp935": _GOOD}, True),
    ("//TRANSLIT//IGNORE", ["-t", "utf-8//TRANSLIT//IGNORE"], {"a.cp935": b"\xc1\x0e\x30\x0f"},
     True),
    ("//IGNORE and --hex", ["--hex", "-t", "UTF-8//IGNORE"], {"a.cp935": _GOOD}, False),
    ("unknown suffix", ["-t", "UTF-8//NONE"], {"a.cp935": _GOOD}, False),
    ("ICU's name", ["-f", "ibm-935_P110-1999"], {"a.cp935": _GOOD}, True),
]


def test_command_line_translit_into_code_page_935(client, tmp_path):
    # The workers have no transliteration library: the run stops before any
    # output, exit 1, as iconv935 stops without its library, after either name.
    (tmp_path / "a.utf8").write_bytes("a\u20acb\n".encode())
    out = tmp_path / "out"
    for codes in (["-f", "UTF-8", "-t", "IBM-CP935//TRANSLIT"],
                  ["-f", "UTF-8//TRANSLIT", "-t", "ibm935"]):
        p = subprocess.run([PYTHON, "-m", "cp935.dask", "--out", str(out), "--scheduler",
                            client.scheduler.address, *codes, str(tmp_path / "a.utf8")],
                           capture_output=True, text=True)
        assert p.returncode == 1, codes
        assert p.stderr == ("cp935.dask: //TRANSLIT: the workers have no transliteration "
                            "library; use -c, --substitute or --hex for the characters code "
                            "page 935 lacks\n")
        assert not out.exists() or os.listdir(out) == []
        if not os.path.exists("/usr/lib/iconv/glyphbridge.so.1"):
            q = subprocess.run([ICONV935, *codes, str(tmp_path / "a.utf8")], capture_output=True)
            assert (q.returncode, q.stdout) == (1, b"")


@pytest.mark.parametrize("options,inputs,same_stderr", [r[1:] for r in AS_ICONV935],
                         ids=[r[0] for r in AS_ICONV935])
def test_command_line_as_iconv935(client, tmp_path, options, inputs, same_stderr):
    work = tmp_path / "in"
    work.mkdir()
    names = []
    for name, data in inputs.items():
        names.append(name)
        if data == "dir":
            (work / name).mkdir()
        elif data is not None:
            (work / name).write_bytes(data)
    got = {}
    for tool in ("iconv935", "dask"):
        out = tmp_path / tool
        out.mkdir()
        if tool == "iconv935":
            cmd = [ICONV935, "--output-dir=%s" % out, *options, *names]
        else:
            cmd = [PYTHON, "-m", "cp935.dask", "--out", str(out), "--scheduler",
                   client.scheduler.address, "--block-size", "7", *options, *names]
        p = subprocess.run(cmd, capture_output=True, cwd=work, stdin=subprocess.DEVNULL)
        err = p.stderr.decode()
        files = {n: (out / n).read_bytes() for n in sorted(os.listdir(out))}
        got[tool] = (p.returncode, p.stdout, files, err)
    assert got["dask"][:3] == got["iconv935"][:3]
    if same_stderr:
        assert got["dask"][3] == got["iconv935"][3].replace("iconv935: ", "cp935.dask: ")
    else:
        assert got["dask"][3].startswith("cp935.dask: ") or "error:" in got["dask"][3]
