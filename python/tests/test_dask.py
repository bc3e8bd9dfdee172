"""cp935.dask on a LocalCluster of 4 worker processes: blocks converted
speculatively equal iconv935's one-pass output for inputs whose block
boundaries fall on illegal bytes, cut characters, shift bytes and escape
sequences; errors name the offset iconv935 names; a killed worker changes
nothing; failed runs leave no file behind."""

import os
import re
import signal
import subprocess

import pytest

distributed = pytest.importorskip("distributed")

from conftest import FIXTURE, PYTHON, iconv935  # noqa: E402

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


def test_strict_errors_name_the_offset_and_leave_no_file(client, tmp_path):
    base = FIXTURE.read_bytes() * 2
    out = tmp_path / "out"
    out.mkdir()
    (out / "in.cp935").write_bytes(b"old content")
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
        status, _, err = run_iconv935([], src)
        assert status == 1
        with pytest.raises(cd.ConversionError) as ei:
            cd.convert_files([str(src)], str(out), client, block_size=BLOCK)
        assert str(src) in str(ei.value)
        assert ei.value.offset == offset_of(err), (str(ei.value), err)
        assert ("incomplete" in str(ei.value)) == ("incomplete" in err)
        assert (out / "in.cp935").read_bytes() == b"old content"
        assert sorted(os.listdir(out)) == ["in.cp935"]


def test_killed_worker_still_gives_the_right_output(client, tmp_path):
    src = tmp_path / "in.cp935"
    src.write_bytes(adversarial(n_blocks=24))
    status, expected, _ = run_iconv935(["--hex"], src)
    assert status == 0
    out = tmp_path / "out"
    out.mkdir()
    killed = []

    def kill_one(i, r, redo):
        if killed:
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
