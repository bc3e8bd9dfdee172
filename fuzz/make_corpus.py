#!/usr/bin/env python3
"""Writes the seed corpus of each fuzz target into fuzz/corpus/<target>/.

Seeds follow the input layout of tests/support/rel_driver.h: for
fuzz_convert, fuzz_split and fuzz_encode_descriptors an 11-byte header
(behaviour word, mode bits, four piece sizes, four output rooms) and then
the text; for fuzz_iconvstr a 4-byte header (flags, output room) and the
text; for fuzz_decode_runs (tests/support/runs_driver.h) a 4-byte header (run
kernel, behaviour, cut seed, room seed) and longer texts, so that whole
64-byte windows of the SIMD kernels occur; the same for fuzz_encode_runs
(tests/support/runs_driver.h) over UTF-8 texts; for fuzz_splitter
(tests/support/split_driver.h) a 3-byte header (direction, output, threads;
block size; behaviour) and texts of several lines; for fuzz_stream and
fuzz_records (tests/support/stream_driver.h) a 4-byte header (direction or
record format and the CLI word; piece or record length; output or stream
piece; seed of the cuts) and texts with escapes, or records; for
fuzz_blocks (tests/support/blocks_driver.h) a 5-byte header (direction and
output; CLI word; threads; repeats; bytes before the output) and texts. Texts are snippets of the real-text fixture, shift-byte edge cases,
hex escapes and illegal bytes. Run again to regenerate; the output is
deterministic.
"""
import os
import shutil
import struct

HERE = os.path.dirname(os.path.abspath(__file__))
DATA = os.path.join(HERE, "..", "tests", "data")
SO, SI = b"\x0e", b"\x0f"


def lines_of(path, sep):
    with open(path, "rb") as f:
        return [l for l in f.read().split(sep) if l]


def snippets(lines, picks):
    return [lines[i] for i in picks if i < len(lines)]


CP935_LINES = lines_of(os.path.join(DATA, "zh_text.cp935"), b"\x25")
UTF8_LINES = lines_of(os.path.join(DATA, "zh_text.utf8"), b"\n")
PICKS = [0, 7, 42, 333, 1000, 2500, 5000, 7000]

# Code page 935 texts: real lines, shift edge cases, escapes, illegal bytes.
CP935_TEXTS = snippets(CP935_LINES, PICKS) + [
    b"\x25".join(CP935_LINES[10:14]),      # several lines, newline 0x25
    SO, SI, SO + SI, SI + SO, SO + SO + SI + SI,
    SO + b"\x40\x40" + SI,                 # ideographic space
    SO + b"\x45\xf1",                      # DBCS left open at the end
    SO + b"\x45",                          # lead byte cut off
    SO + SI + SO + b"\x45",                # shifts before a cut-off lead byte
    SO + b"\x40\x41" + SI,                 # unmapped double-byte code
    SO + b"\x45\x30" + SI,                 # bad trail byte
    SO + b"\x30" + SI,                     # bad lead byte
    SO + b"\x00\x00" + SI,                 # NUL inside double-byte mode
    b"\x41\x42\x43",                       # unmapped single bytes
    b"\xc1\x00\xc2\x00\xc3",               # NULs between letters
    b"\xc9\xd3\x60\x60\xc3\xf3",           # "IL--C3"
    b"\xd5\xc9\x60\x60\xc4\xf1",           # "NI--41"
    b"\xc9\xd3\x60\x60\x83\x84",           # "IL--cd" (lower-case digits)
    b"\xc9\xd3\x60",                       # escape cut short
    b"\xc9\xd3\x60\x60\xc3" + SO + b"\x40\x40" + SI,  # escape broken by DBCS
    b"\xc9\xd3\x60\x60\xc3\xf3\xd5\xc9\x60\x60\xf4\xf1",
    b"\xc9" + SO + b"\x40\x41" + SI + b"\xd3",
    bytes(range(0x40, 0x60)),
    SO + bytes(range(0x40, 0x60)) + SI,
]

UTF8_TEXTS = snippets(UTF8_LINES, PICKS) + [
    b"IL--C3", b"NI--41", b"IL--", b"IL--c", b"IL--C3NI--4",
    b"abc\x00def",
    b"\xe4\xb8",                      # cut-off 3-byte form
    b"\xe4\xb8\x41",                  # bad continuation byte
    b"\xc0\x80", b"\xed\xa0\x80",     # overlong and surrogate forms
    b"\xf8\x88\x80\x80\x80", b"\xfc\x84\x80\x80\x80\x80",  # 5- and 6-byte forms
    b"\xfe\xff", b"\x80\x80",
    "中文 text ✓ 😀".encode(),
]

# Little-endian 32-bit values, for the reader's wide form.
WIDE_TEXTS = [
    struct.pack("<4I", 0x4E2D, 0x6587, 0x41, 0),
    struct.pack("<3I", 0xFFFE, 0x41, 0xFFFF),
    struct.pack("<6I", 0x49, 0x4C, 0x2D, 0x2D, 0x43, 0x33),  # "IL--C3"
    struct.pack("<2I", 0x1F600, 0x7FFFFFFF) + b"\x41\x42",   # cut-off last value
]

BEHAVIOURS = [0x0000, 0x0002, 0x0100, 0x0200, 0x0400, 0x0800, 0x1000, 0x2000,
              0x4000, 0x0600, 0x3400, 0x1202, 0x0001]
CUTS = [
    ((0, 0, 0, 0), (255, 255, 255, 255)),
    ((1, 1, 1, 1), (255, 255, 255, 255)),
    ((0, 0, 0, 0), (1, 1, 1, 1)),
    ((1, 2, 3, 5), (0, 3, 1, 2)),
    ((7, 3, 0, 1), (5, 17, 2, 255)),
]


def header(behaviour, mode, pieces, rooms):
    return struct.pack("<HB4B4B", behaviour, mode, *pieces, *rooms)


def driven_seeds(texts, modes):
    seeds = []
    for i, text in enumerate(texts):
        behaviour = BEHAVIOURS[i % len(BEHAVIOURS)]
        pieces, rooms = CUTS[i % len(CUTS)]
        mode = modes[i % len(modes)]
        seeds.append(header(behaviour, mode, pieces, rooms) + text)
    return seeds


def iconvstr_seeds(texts):
    seeds = []
    flags = [0x0, 0x1, 0x2, 0x3]
    for i, text in enumerate(texts):
        room = [0, 1, 7, 64, 0xFFFF][i % 5]
        seeds.append(struct.pack("<HH", flags[i % 4], room) + text)
    return seeds


def decode_runs_seeds(texts):
    # Longer texts: several fixture lines joined, and the edge cases inside
    # real text, where the run kernels meet them mid-run.
    long_texts = [b"\x25".join(CP935_LINES[i:i + 6]) for i in PICKS]
    body = b"\x25".join(CP935_LINES[20:24])
    long_texts += [body + t + body for t in texts[len(PICKS):]]
    return [bytes([i % 3, i % 8, (7 * i) % 256, (13 * i) % 256]) + t
            for i, t in enumerate(long_texts)]


def encode_runs_seeds(texts):
    # The same for fuzz_encode_runs (tests/support/runs_driver.h)
    # over UTF-8: fixture lines joined, and the edge cases inside them.
    long_texts = [b"\n".join(UTF8_LINES[i:i + 6]) for i in PICKS]
    body = b"\n".join(UTF8_LINES[20:24])
    long_texts += [body + t + body for t in texts[len(PICKS):]]
    return [bytes([i % 2, i % 8 | (0x80 if i % 5 == 4 else 0), (7 * i) % 256, (13 * i) % 256])
            + t for i, t in enumerate(long_texts)]


def splitter_seeds():
    # fuzz_splitter (tests/support/split_driver.h): a 3-byte header (bit 0
    # the direction, bit 1 write_at, bits 2-4 threads - 1; block size - 1;
    # behaviour) and texts of several lines, so that there are many blocks.
    body = b"\x25".join(CP935_LINES[30:33])
    cp935 = [body + t + body for t in CP935_TEXTS[len(PICKS):]]
    ubody = b"\n".join(UTF8_LINES[30:33])
    utf8 = [ubody + t + ubody for t in UTF8_TEXTS[len(PICKS):]]
    seeds = []
    for i, t in enumerate(cp935 + utf8):
        encode = 1 if i >= len(cp935) else 0
        head = encode | (i & 1) << 1 | (i % 8) << 2
        seeds.append(bytes([head, (11 * i) % 64, i % 10]) + t)
    # Escapes and restored bytes under the CLI's behaviour words (--restore,
    # --substitute --restore, --hex --restore, --hex: behaviours 4, 10-12),
    # inside text of several lines.
    words = [4, 10, 11, 12]
    escaped = [(1, ubody + t + ubody) for t in RESTORED_UTF8] + [
        (0, body + t + body) for t in RESTORED_CP935]
    for i, (encode, t) in enumerate(escaped):
        head = encode | (i & 1) << 1 | (i % 8) << 2
        seeds.append(bytes([head, (5 * i + 3) % 64, words[i % len(words)]]) + t)
    # Inputs that broke the rule once, kept as they were found.
    seeds += SPLITTER_REGRESSIONS
    return seeds


# UTF-8 text with escapes that restore to shift bytes, lead bytes left
# without their trail byte, pairs, escapes cut short and broken.
RESTORED_UTF8 = [
    "中IL--41xyz".encode(),
    "αIL--41\u00adNI--0E".encode(),
    "中IL--41文IL--42x".encode(),
    "IL--0EIL--41IL--42xIL--0F".encode(),
    "中IL--4EIL--0Fx中IL--41".encode(),
    "中IL--41\u00ad\u00adIL--0Ex".encode(),
    "xIL--0EIL--41NI--0E;IL--0F;".encode(),
    "中IL--41IL-".encode(),
    "中IL--41".encode() + b"\xffx",        # an illegal byte after the lead byte
    "IL--0E中IL--25;IL--0F".encode(),
]
# Code page 935 text with escapes of shift bytes and lead bytes.
RESTORED_CP935 = [
    SO + b"\x5b\xcf" + b"\xc9\xd3\x60\x60\xf4\xf1" + SI + b"\xa7\xa8",
    b"\xc9\xd3\x60\x60\xf0\xc5" + b"\xc9\xd3\x60\x60\xf4\xf1" + b"\xa7",
    SO + b"\x48\xff" + SI + b"\xd5\xc9\x60\x60\xf0\xc6\x40",
]


# A restored lead byte in double-byte mode before ASCII text, then a
# restored SO after the cut (encoding, 1 thread, block 16, --restore).
SPLITTER_REGRESSIONS = [
    bytes.fromhex("010F04E4B8AD494C2D2D3431787878787878784E492D2D3045"),
]


def stream_seeds():
    # fuzz_stream (tests/support/stream_driver.h): a 4-byte header (bit 0 the
    # direction, bit 1 a probe for --report, bit 2 the newline swap, bits 3-5
    # the CLI word; largest piece; output buffer; seed of the piece sizes)
    # and texts of several lines with illegal input, escapes and restored
    # bytes.
    body = b"\x25".join(CP935_LINES[40:42])
    cp935 = [body + t + body for t in CP935_TEXTS[len(PICKS):] + RESTORED_CP935]
    ubody = b"\n".join(UTF8_LINES[40:42])
    utf8 = [ubody + t + ubody for t in UTF8_TEXTS[len(PICKS):] + RESTORED_UTF8]
    seeds = []
    for i, t in enumerate(cp935 + utf8):
        encode = 1 if i >= len(cp935) else 0
        head = encode | (i % 3 == 0) << 1 | (i % 5 == 0) << 2 | (i % 8) << 3
        seeds.append(bytes([head, (13 * i) % 128, (29 * i) % 256, i % 256]) + t)
    return seeds


def records_seeds():
    # fuzz_records (tests/support/stream_driver.h): a 4-byte header (bit 0
    # descriptor words, bit 1 trim, bit 2 stop at an open shift, bits 3-5 the
    # CLI word; record length; stream piece; seed of the input's cuts) and
    # code page 935 records.
    def rdw(rec):
        return struct.pack(">HH", len(rec) + 4, 0) + rec
    lines = CP935_LINES[50:56]
    width = 40
    fixed = [b"".join(l[:width].ljust(width, b"\x40") for l in lines)]
    fixed += [(t + b"\x40" * width)[:width] * 3 for t in CP935_TEXTS[len(PICKS):]]
    variable = [b"".join(rdw(l) for l in lines)]
    variable += [rdw(t) + rdw(b"\xc1\x40\x40") for t in CP935_TEXTS[len(PICKS):]]
    variable += [rdw(b"\xc1") + b"\x00\x03\x00\x00", rdw(b"\xc1")[:3],
                 rdw(SO + b"\x5b\xcf") + rdw(b"\xc1")]
    seeds = []
    for i, t in enumerate(fixed):
        head = 0 | (i & 1) << 1 | (i % 3 == 0) << 2 | (i % 8) << 3
        seeds.append(bytes([head, width - 1, (37 * i) % 256, i]) + t)
    for i, t in enumerate(variable):
        head = 1 | (i & 1) << 1 | (i % 3 == 0) << 2 | (i % 8) << 3
        seeds.append(bytes([head, 0, (37 * i) % 256, i]) + t)
    return seeds


def blocks_seeds():
    # fuzz_blocks (tests/support/blocks_driver.h): a 5-byte header (bit 0
    # the direction, bits 1-2 the output; the CLI word; threads; times the
    # text is repeated; bytes already in the output file) and texts of
    # several lines, repeated into several blocks of 64 KiB.
    body = b"\x25".join(CP935_LINES[60:70])
    cp935 = [body, body + b"\x0e\x48\xa0", body + b"\x0e\xff\xff\x0f" + body,
             body + b"\xc9\xd3\x60\x60\xc3\xf3" + body + b"\x41"]
    ubody = b"\n".join(UTF8_LINES[60:70])
    utf8 = [ubody, ubody + "中".encode() + b"\xff", ubody + RESTORED_UTF8[0] + ubody,
            ubody + RESTORED_UTF8[1] + b"\xe4\xb8"]
    seeds = []
    for i, t in enumerate(cp935 + utf8):
        encode = 1 if i >= len(cp935) else 0
        head = encode | (i % 3) << 1
        repeat = max(1, (300 * 1024) // len(t) - 1) if i % 2 == 0 else 0
        seeds.append(bytes([head, i % 6, [8, 4, 2, 0, 16, 5, 3, 1][i], min(repeat, 255),
                            (37 * i) % 256]) + t)
    return seeds


def main():
    corpus = {
        "fuzz_convert": driven_seeds(CP935_TEXTS, [0, 1, 2, 3]),
        "fuzz_split": driven_seeds(CP935_TEXTS, [0, 2]),
        "fuzz_iconvstr": iconvstr_seeds(CP935_TEXTS),
        "fuzz_encode_descriptors": driven_seeds(UTF8_TEXTS, [0, 1])
        + [header(b, 2 | (b & 1), p, r) + t
           for (b, (p, r)), t in zip(zip(BEHAVIOURS[1:], CUTS), WIDE_TEXTS)],
        "fuzz_decode_runs": decode_runs_seeds(CP935_TEXTS),
        "fuzz_encode_runs": encode_runs_seeds(UTF8_TEXTS),
        "fuzz_splitter": splitter_seeds(),
        "fuzz_stream": stream_seeds(),
        "fuzz_records": records_seeds(),
        "fuzz_blocks": blocks_seeds(),
    }
    # fuzz_encode: mode bit 1 takes the text as raw bytes, else it makes
    # valid UTF-8 from it; fuzz_roundtrip: mode bit 0 picks the
    # round trip with illegal characters. Both read the same header.
    generator_texts = [bytes(range(i, 256, 7)) for i in range(8)] + [
        b"\x80\x00\x81\x10\xc0\x20\xff\xff", b"IL--41", b"A\x85\x42B",
    ]
    corpus["fuzz_encode"] = driven_seeds(UTF8_TEXTS, [2, 3, 6]) + driven_seeds(
        generator_texts, [0, 1, 4])
    corpus["fuzz_roundtrip"] = driven_seeds(generator_texts, [0, 1])
    for target, seeds in corpus.items():
        d = os.path.join(HERE, "corpus", target)
        shutil.rmtree(d, ignore_errors=True)
        os.makedirs(d)
        for i, seed in enumerate(seeds):
            with open(os.path.join(d, "seed_%02d" % i), "wb") as f:
                f.write(seed)
        print(target, len(seeds), "seeds")


if __name__ == "__main__":
    main()
