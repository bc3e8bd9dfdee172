"""Shared fixtures of the cp935 package tests.

CTest runs them with the build tree's package on PYTHONPATH and passes the
interpreter, the build and source directories and iconv935 in CP935_*
variables; run by hand, they default to the default preset's build tree.
"""

import os
import pathlib
import random
import subprocess
import sys
import threading

import pytest

HERE = pathlib.Path(__file__).resolve().parent
SOURCE_DIR = pathlib.Path(os.environ.get("CP935_SOURCE_DIR", HERE.parent.parent))
BUILD_DIR = pathlib.Path(os.environ.get("CP935_BUILD_DIR", SOURCE_DIR / "build" / "default"))
PYTHON = os.environ.get("CP935_PYTHON", sys.executable)
ICONV935 = os.environ.get("CP935_ICONV935", str(BUILD_DIR / "bin" / "iconv935"))

if str(BUILD_DIR / "python") not in sys.path:
    sys.path.insert(0, str(BUILD_DIR / "python"))

import cp935  # noqa: E402

FIXTURE = SOURCE_DIR / "tests" / "data" / "zh_text.cp935"
FIXTURE_UTF8 = SOURCE_DIR / "tests" / "data" / "zh_text.utf8"
SAMPLE = SOURCE_DIR / "examples" / "sample.cp935"
SAMPLE_UTF8 = SOURCE_DIR / "examples" / "sample.utf8"

SO, SI = 0x0E, 0x0F

# Bytes that exercise the reader: shift bytes, single-byte characters,
# unmapped single bytes (0x41), bytes that are no double-byte byte (0x30),
# the two line ends, lead bytes of mapped and unmapped double-byte codes.
ALPHABET = bytes([0x0E, 0x0F, 0xC1, 0xC2, 0x41, 0x42, 0x30, 0x15, 0x25, 0x40, 0x80, 0x8A, 0xB0, 0xA1])


def random_input(rng, n):
    return bytes(rng.choice(ALPHABET) for _ in range(n))


def iconv935(*args, input_bytes=None):
    """Runs iconv935; returns (exit status, stdout bytes, stderr text)."""
    p = subprocess.run([ICONV935, *args], input=input_bytes, capture_output=True)
    return p.returncode, p.stdout, p.stderr.decode("utf-8", "replace")


@pytest.fixture(scope="session")
def fixture_bytes():
    return FIXTURE.read_bytes()


@pytest.fixture
def rng():
    return random.Random(935)


def convert_in_threads(fn, n=4):
    """Runs fn() on n threads at once; returns their results and how many
    loops this thread ran meanwhile (few if a conversion held the GIL)."""
    results = [None] * n
    started = threading.Event()

    def work(i):
        started.set()
        results[i] = fn()

    threads = [threading.Thread(target=work, args=(i,)) for i in range(n)]
    for t in threads:
        t.start()
    started.wait()
    spins = 0
    while any(t.is_alive() for t in threads):
        spins += 1
    for t in threads:
        t.join()
    return results, spins
