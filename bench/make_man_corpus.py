#!/usr/bin/env python3
"""Make the benchmark's second real-text corpus from zh_CN manuals and help texts.

The fixture tests/data/zh_text is made from message catalogues by
scripts/make_fixture.py. This corpus is made the same way (Simplified Chinese
lines that glibc's IBM935 converter turns into code page 935 and back into the
same UTF-8, no duplicates, deterministic order, round-robin over the sources)
but from different sources: the troff text of the manual pages installed under
/usr/share/man/zh_CN and the plain-text zh_CN help files in TEXT_SOURCES (an
editor's tutorial, a help file, a journal message catalogue). So the
benchmark's figures are not tuned to one corpus.

Outputs (relative to the repository root):
  bench/data/zh_man.utf8     the lines
  bench/data/zh_man.cp935    the same text in code page 935, by glibc iconv
  bench/data/zh_man.sources  the pages read, with their SHA-256

  python3 bench/make_man_corpus.py           # write the files
  python3 bench/make_man_corpus.py --check   # regenerate and compare only
"""

import argparse
import gzip
import hashlib
import re
import sys
from pathlib import Path

ROOT = Path(__file__).resolve().parent.parent
sys.path.insert(0, str(ROOT / "scripts"))
import make_fixture as fx  # noqa: E402  (the selection rules and glibc access)

MAN_DIR = Path("/usr/share/man/zh_CN")
TEXT_SOURCES = [
    Path("/usr/share/vim/vim90/tutor/tutor.zh_cn.utf-8"),
    Path("/usr/share/gnupg/help.zh_CN.txt"),
    Path("/usr/lib/systemd/catalog/systemd.zh_CN.catalog"),
]
TARGET_BYTES = 300 * 1024

# Font and spacing escapes, special characters written as \(xx or \[name],
# and the few one-character escapes that stand for text.
_ESCAPE = re.compile(r"\\f(\(..|\[[^]]*\]|.)|\\s[+-]?\d+|\\\(..|\\\[[^]]*\]|\\[&|^%c]")
_TEXT_ESCAPES = {"\\-": "-", "\\e": "\\", "\\ ": " ", "\\~": " ", "\\0": " "}


def page_lines(path):
    """The text lines of one manual page: requests dropped, macro arguments kept."""
    if path.parent != MAN_DIR and MAN_DIR not in path.parents:
        text = path.read_bytes().decode("utf-8", errors="replace")
        return [ln.strip() for ln in text.splitlines() if ln.strip()]
    raw = gzip.decompress(path.read_bytes()) if path.suffix == ".gz" else path.read_bytes()
    out = []
    for line in raw.decode("utf-8", errors="replace").splitlines():
        if line.startswith(('.\\"', "'\\\"", '\\"')):
            continue
        if line.startswith((".", "'")):
            # Requests and macros: keep the arguments of the text macros.
            name, _, rest = line[1:].partition(" ")
            if name not in ("SH", "SS", "B", "I", "BR", "RB", "IR", "RI", "BI", "IB", "TP", "IP",
                            "TH", "NM", "Nm", "Nd", "Sh"):
                continue
            line = rest.replace('"', "")
        for k, v in _TEXT_ESCAPES.items():
            line = line.replace(k, v)
        line = _ESCAPE.sub("", line).strip()
        if line:
            out.append(line)
    return out


def select_lines(pages, to935, from935, stats):
    """Round-robin over the pages, one paragraph of usable lines at a time."""
    queues = []
    for path in pages:
        lines = [ln for ln in page_lines(path) if fx.usable_line(ln)]
        # Paragraphs of up to four lines, so that pages take turns.
        queues.append([lines[i:i + 4] for i in range(0, len(lines), 4)])
    return fx.take_round_robin(queues, to935, from935, stats, TARGET_BYTES)


def build():
    pages = sorted(p for p in MAN_DIR.rglob("*") if p.is_file())
    pages += [p for p in TEXT_SOURCES if p.is_file()]
    if not pages:
        sys.exit(f"no manual pages under {MAN_DIR}")
    to935 = fx.Converter("IBM935", "UTF-8")
    from935 = fx.Converter("UTF-8", "IBM935")
    stats = {"kept": 0, "duplicate": 0, "unconvertible": 0, "no_round_trip": 0}
    lines = select_lines(pages, to935, from935, stats)
    text = ("\n".join(lines) + "\n").encode("utf-8")
    cp935 = fx.iconv_file(text, "UTF-8", "IBM935")
    if fx.iconv_file(cp935, "IBM935", "UTF-8") != text:
        sys.exit("glibc IBM935 -> UTF-8 does not give the text back")
    sources = "".join(f"{hashlib.sha256(p.read_bytes()).hexdigest()}  {p}\n"
                      for p in pages).encode()
    print(f"lines kept {stats['kept']}, duplicates skipped {stats['duplicate']}, "
          f"unconvertible {stats['unconvertible']}, not round-tripping "
          f"{stats['no_round_trip']}; {len(text)} bytes UTF-8, {len(cp935)} bytes cp935",
          file=sys.stderr)
    return {"bench/data/zh_man.utf8": text, "bench/data/zh_man.cp935": cp935,
            "bench/data/zh_man.sources": sources}


def main():
    ap = argparse.ArgumentParser(description=__doc__.split("\n")[0])
    ap.add_argument("--check", action="store_true",
                    help="compare with the files on disk instead of writing")
    args = ap.parse_args()
    return fx.write_or_check(build(), ROOT, args.check)

if __name__ == "__main__":
    sys.exit(main())
