#!/usr/bin/env python3
"""Make the real-text fixtures of the EBCDIC double-byte pages.

For each page N (its language in LANGUAGE below):

  tests/data/family/N.utf8     lines of real text in the page's language
  tests/data/family/N.cpN      the same text in code page N, by glibc iconv
  tests/data/family/N.sources  the files read, with their SHA-256

The text comes from this machine: the troff text of the manual pages under
/usr/share/man/<lang> and the translated messages of the catalogues under
/usr/share/locale/<lang>/LC_MESSAGES (those in UTF-8).  Sources are read in sorted order
(manual pages, then catalogues) and taken round-robin, one paragraph or
message of each in turn, until the text reaches TARGET_BYTES.  A line is kept
if it holds at least one character of the language's script (Han, kana,
Hangul), no control character but tab, has not been seen before, and
glibc's IBMN converter turns it into code page N and back into the same
UTF-8.  The extended pages (EXTENDS) then get up to EXTENSION_BYTES more:
lines of the manual pages of every language that hold a character the page
they extend lacks (so 1388's text has Traditional Chinese and Japanese lines
with GBK's further Hanzi).  The same files give the same bytes.

Needs: Python 3 (stdlib), msgunfmt (gettext) and glibc iconv.

  python3 scripts/make_family_fixtures.py            write every page's files
  python3 scripts/make_family_fixtures.py 930 939    some pages
  python3 scripts/make_family_fixtures.py --check    regenerate and compare only
"""

import argparse
import hashlib
import sys
from pathlib import Path

ROOT = Path(__file__).resolve().parent.parent
sys.path.insert(0, str(ROOT / "scripts"))
sys.path.insert(0, str(ROOT / "bench"))
import make_fixture as fx  # noqa: E402  (glibc access, catalogue reader, selection)
import make_man_corpus as mc  # noqa: E402  (the troff text of a manual page)

OUT = "tests/data/family"
TARGET_BYTES = 48 * 1024
LANGUAGE = {1388: "zh_CN", 937: "zh_TW", 933: "ko", 930: "ja", 939: "ja",
            1364: "ko", 1371: "zh_TW", 1390: "ja", 1399: "ja"}
PAGES = tuple(LANGUAGE)
# The extended pages, and the page each extends: their text also gets lines
# of the other languages' manual pages that hold a character the base page
# lacks, so that the rows beyond the base page meet real text too.
EXTENDS = {1388: 935, 1364: 933, 1371: 937, 1390: 930, 1399: 939}
EXTENSION_BYTES = 12 * 1024


def in_script(lang, ch):
    o = ord(ch)
    han = 0x4E00 <= o <= 0x9FFF or 0x3400 <= o <= 0x4DBF or 0xF900 <= o <= 0xFAFF
    if lang == "ko":
        return 0xAC00 <= o <= 0xD7A3 or han
    if lang == "ja":
        return 0x3040 <= o <= 0x30FF or han
    return han


def usable(lang, line):
    if not any(in_script(lang, c) for c in line):
        return False
    return not any((ord(c) < 0x20 and c != "\t") or 0x7F <= ord(c) <= 0x9F for c in line)


def man_lines(lang, path):
    # page_lines reads troff for pages under its MAN_DIR, so point it at ours.
    mc.MAN_DIR = Path("/usr/share/man") / lang
    return mc.page_lines(path)


def sources(lang):
    man = sorted((Path("/usr/share/man") / lang).rglob("*.gz"))
    mo = sorted((Path("/usr/share/locale") / lang / "LC_MESSAGES").glob("*.mo"))
    return man, mo


def extension_lines(page, enc, dec, seen, stats):
    """Lines of the manual pages of every language, round-robin over them in
    sorted order, that hold a character the base page's glibc converter
    refuses and that code page N takes and gives back unchanged."""
    base = fx.Converter("IBM%d" % EXTENDS[page], "UTF-8")
    lacks = {}

    def beyond(line):
        for c in line:
            if ord(c) > 0x7F:
                if c not in lacks:
                    lacks[c] = base.convert(c.encode("utf-8")) is None
                if lacks[c]:
                    return True
        return False

    read, queues = [], []
    for lang in sorted(set(LANGUAGE.values())):
        for path in sources(lang)[0]:
            lines = [ln for ln in man_lines(lang, path) if usable(lang, ln) and beyond(ln)]
            if lines:
                read.append(path)
                queues.append([[ln] for ln in lines])
    before = set(seen)
    got = fx.take_round_robin(queues, enc, dec, stats, EXTENSION_BYTES)
    return [ln for ln in got if ln not in before], read


def build_page(page):
    lang = LANGUAGE[page]
    man, mo = sources(lang)
    if not man and not mo:
        sys.exit("cp%d: no %s manual pages or catalogues on this machine" % (page, lang))
    queues = []
    for path in man:
        lines = [ln for ln in man_lines(lang, path) if usable(lang, ln)]
        queues.append([lines[i:i + 4] for i in range(0, len(lines), 4)])
    read = list(man)
    for path in mo:
        try:
            texts = fx.read_catalogue(path)
        except UnicodeDecodeError:
            # A catalogue in a legacy charset; the others are UTF-8.
            print("cp%d: %s is not UTF-8, skipped" % (page, path), file=sys.stderr)
            continue
        read.append(path)
        msgs = []
        for text in texts:
            lines = [ln.rstrip(" ") for ln in text.split("\n")]
            msgs.append([ln for ln in lines if ln and usable(lang, ln)])
        queues.append([m for m in msgs if m])
    enc = fx.Converter("IBM%d" % page, "UTF-8")
    dec = fx.Converter("UTF-8", "IBM%d" % page)
    stats = {"kept": 0, "duplicate": 0, "unconvertible": 0, "no_round_trip": 0}
    lines = fx.take_round_robin(queues, enc, dec, stats, TARGET_BYTES)
    ext_read = []
    if page in EXTENDS:
        ext, ext_read = extension_lines(page, enc, dec, set(lines), stats)
        stats["extension"] = len(ext)
        lines += ext
    text = ("\n".join(lines) + "\n").encode("utf-8")
    coded = fx.iconv_file(text, "UTF-8", "IBM%d" % page)
    if fx.iconv_file(coded, "IBM%d" % page, "UTF-8") != text:
        sys.exit("cp%d: glibc's decoder does not give the text back" % page)
    listing = "".join("%s  %s\n" % (hashlib.sha256(p.read_bytes()).hexdigest(), p)
                      for p in read + [p for p in ext_read if p not in read])
    beyond = (" (%d of them beyond cp%d)" % (stats.get("extension", 0), EXTENDS[page])
              if page in EXTENDS else "")
    print("cp%d (%s): %d lines kept%s, %d duplicates, %d unconvertible, %d not round-tripping; "
          "%d bytes UTF-8, %d bytes cp%d"
          % (page, lang, stats["kept"], beyond, stats["duplicate"], stats["unconvertible"],
             stats["no_round_trip"], len(text), len(coded), page), file=sys.stderr)
    base = "%s/%d" % (OUT, page)
    return {base + ".utf8": text, base + ".cp%d" % page: coded,
            base + ".sources": listing.encode()}


def main():
    ap = argparse.ArgumentParser(description=__doc__.split("\n")[0])
    ap.add_argument("pages", nargs="*", type=int, default=list(PAGES))
    ap.add_argument("--check", action="store_true",
                    help="compare with the files on disk instead of writing")
    args = ap.parse_args()
    outputs = {}
    for page in args.pages:
        outputs.update(build_page(page))
    return fx.write_or_check(outputs, ROOT, args.check)


if __name__ == "__main__":
    sys.exit(main())
