#!/usr/bin/env python3
"""Check the rules files of the EBCDIC double-byte pages against the peers.

Reads scripts/rules/cpN_rules.txt (the keywords of scripts/cp935_rules.txt,
and the further keywords described in each file's header) and checks every
rule against the decode rows that glibc's IBMN and ICU's ibm-N both give
(scripts/peerconv.py, one code at a time, fresh state each; codes where the
peers differ are reported and left out).  Each rule prints "ok" or "DIFFERS"
with what differs; a rule and a peer that differ is a finding to settle, not
a failure of this script.

  python3 scripts/check_family_rules.py            every page with a rules file
  python3 scripts/check_family_rules.py 937 933    some pages
  python3 scripts/check_family_rules.py -v 930     every difference, not the first few

Exit status: 0 every rule holds, 1 some rule differs, 77 a peer is missing.
"""

import argparse
import difflib
import os
import struct
import sys

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import peerconv  # noqa: E402

ROOT = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))
RULES_DIR = os.path.join(ROOT, "scripts", "rules")
SO, SI = 0x0E, 0x0F
SKIP = 77

# The EBCDIC control block 0x00-0x3F, the same in every EBCDIC page (C0, C1,
# DEL; 0x15 is NEL, 0x25 is LF).
CONTROLS = [
    0x00, 0x01, 0x02, 0x03, 0x9C, 0x09, 0x86, 0x7F, 0x97, 0x8D, 0x8E, 0x0B, 0x0C, 0x0D, 0x0E, 0x0F,
    0x10, 0x11, 0x12, 0x13, 0x9D, 0x85, 0x08, 0x87, 0x18, 0x19, 0x92, 0x8F, 0x1C, 0x1D, 0x1E, 0x1F,
    0x80, 0x81, 0x82, 0x83, 0x84, 0x0A, 0x17, 0x1B, 0x88, 0x89, 0x8A, 0x8B, 0x8C, 0x05, 0x06, 0x07,
    0x90, 0x91, 0x16, 0x93, 0x94, 0x95, 0x96, 0x04, 0x98, 0x99, 0x9A, 0x9B, 0x14, 0x15, 0x9E, 0x1A]

# The characters every EBCDIC page holds at the same codes.
INVARIANT = dict([(0x40, 0x20), (0x4B, 0x2E), (0x4C, 0x3C), (0x4D, 0x28), (0x4E, 0x2B),
                  (0x50, 0x26), (0x5C, 0x2A), (0x5D, 0x29), (0x5E, 0x3B), (0x60, 0x2D),
                  (0x61, 0x2F), (0x6B, 0x2C), (0x6C, 0x25), (0x6D, 0x5F), (0x6E, 0x3E),
                  (0x6F, 0x3F), (0x7A, 0x3A), (0x7D, 0x27), (0x7E, 0x3D), (0x7F, 0x22)]
                 + [(0xC1 + i, 0x41 + i) for i in range(9)]
                 + [(0xD1 + i, 0x4A + i) for i in range(9)]
                 + [(0xE2 + i, 0x53 + i) for i in range(8)]
                 + [(0xF0 + i, 0x30 + i) for i in range(10)])

# Lower-case Latin at its EBCDIC codes (pages with a Latin single-byte set).
LOWER = dict([(0x81 + i, 0x61 + i) for i in range(9)] + [(0x91 + i, 0x6A + i) for i in range(9)]
             + [(0xA2 + i, 0x73 + i) for i in range(8)])

# Full-width forms of the non-ASCII characters of the single-byte sets
# (ASCII 0x21-0x7E: the value + 0xFEE0).
FULLWIDTH = {0x00A2: 0xFFE0, 0x00A3: 0xFFE1, 0x00AC: 0xFFE2, 0x203E: 0xFFE3, 0x00AF: 0xFFE3,
             0x00A6: 0xFFE4, 0x00A5: 0xFFE5}


def load_rules(path):
    rules = {}
    with open(path, encoding="ascii") as f:
        for n, line in enumerate(f, 1):
            words = line.split("#", 1)[0].split()
            if not words:
                continue
            vals = []
            for w in words[1:]:
                if w == "-":
                    vals.append(None)
                    continue
                try:
                    vals.append(int(w, 0))
                except ValueError:
                    vals.append(w)  # a name (a charset, a page)
            rules.setdefault(words[0], []).append(vals)
    return rules


def peer_table(page):
    """code -> tuple of values where both peers agree (double-byte codes as
    0x10000 | code), and the codes where they differ."""
    g = peerconv.GlibcDecoder(page)
    i = peerconv.Icu("ibm-%d" % page)
    table, differ = {}, []
    probes = [(c, bytes([c])) for c in range(0x100) if c not in (SO, SI)]
    probes += [(0x10000 | l << 8 | t, bytes([SO, l, t, SI]))
               for l in range(0x40, 0xFF) for t in range(0x40, 0xFF)]
    for code, data in probes:
        a, b = g.decode(data), i.decode(data)
        if a != b:
            differ.append((code, a, b))
        elif a is not None:
            table[code] = a
    return table, differ


def hx(code):
    return "0x%02X" % code if code <= 0xFF else "0x%04X" % (code & 0xFFFF)


def hv(vals):
    if vals is None:
        return "no row"
    if isinstance(vals, int):
        vals = (vals,)
    return "+".join("U+%04X" % v for v in vals)


def is_han(v):
    return 0x4E00 <= v <= 0x9FFF or 0x3400 <= v <= 0x4DBF or 0xF900 <= v <= 0xFAFF \
        or 0x20000 <= v <= 0x3FFFF


class Checker:
    def __init__(self, page, rules, table, verbose):
        self.page, self.r, self.t, self.verbose = page, rules, table, verbose
        self.results = []
        grid_lines = rules.get("grid", [])
        self.grid = [v for line in grid_lines for v in line]
        # Listed rows, keyed as the table is (double-byte codes 0x10000 | code).
        self.listed = {(line[0] if line[0] <= 0xFF else 0x10000 | line[0]): (line[1], tuple(line[2:]))
                       for line in rules.get("row", [])}
        seq = self.one("trail_sequence")
        self.trails = [t for a, b in zip(seq[::2], seq[1::2]) for t in range(a, b + 1)] \
            if seq else []

    def one(self, key):
        lines = self.r.get(key)
        return lines[0] if lines else None

    def report(self, name, diffs, total=None, note=""):
        ok = not diffs
        head = "%-8s %s" % ("ok" if ok else "DIFFERS", name)
        if total is not None:
            head += " (%d checked)" % total
        if note:
            head += ": " + note
        self.results.append(ok)
        print("  " + head)
        shown = diffs if self.verbose else diffs[:8]
        for d in shown:
            print("             " + d)
        if len(diffs) > len(shown):
            print("             ... %d more" % (len(diffs) - len(shown)))

    def value(self, code):
        v = self.t.get(code)
        return v[0] if v is not None and len(v) == 1 else v

    # --- single-byte rules ---------------------------------------------------
    def check_grid(self):
        if len(self.grid) != 256:
            self.report("grid", ["%d values, 256 expected" % len(self.grid)])
            return
        diffs = []
        for c in range(0x100):
            if c in (SO, SI):
                continue
            if self.value(c) != self.grid[c]:
                diffs.append("%s: rule %s, peers %s" % (hx(c), hv(self.grid[c]), hv(self.t.get(c))))
        self.report("grid", diffs, 254)
        diffs = ["%s: grid %s, EBCDIC control %s" % (hx(c), hv(self.grid[c]), hv(CONTROLS[c]))
                 for c in range(0x40) if self.grid[c] != CONTROLS[c]]
        self.report("grid: the EBCDIC control block 0x00-0x3F", diffs, 64)
        diffs = ["%s: grid %s, invariant %s" % (hx(c), hv(self.grid[c]), hv(v))
                 for c, v in sorted(INVARIANT.items()) if self.grid[c] != v]
        self.report("grid: the EBCDIC invariant characters", diffs, len(INVARIANT))
        if "lower_case" in self.r:
            diffs = ["%s: grid %s, a-z %s" % (hx(c), hv(self.grid[c]), hv(v))
                     for c, v in sorted(LOWER.items()) if self.grid[c] != v]
            self.report("grid: lower-case Latin at 0x81-0xA9", diffs, len(LOWER))

        if "halfwidth_katakana" in self.r:
            held = set(v for v in self.grid if v is not None)
            diffs = ["U+%04X is not in the grid" % v for v in range(0xFF61, 0xFFA0) if v not in held]
            self.report("grid: every half-width katakana U+FF61-U+FF9F", diffs, 63)

    def check_counts(self):
        rows = self.one("rows")
        if rows:
            have = len(self.t) + 2  # and the two shift rows
            self.report("rows %d" % rows[0], [] if have == rows[0] else
                        ["the peers give %d (with the shift rows)" % have])
        single = self.one("single_rows")
        if single:
            have = sum(1 for c in self.t if c <= 0xFF) + 2
            self.report("single_rows %d" % single[0], [] if have == single[0] else
                        ["the peers give %d (with the shift rows)" % have])
        per_lead = {}
        for c in self.t:
            if c > 0xFFFF:
                per_lead[c >> 8 & 0xFF] = per_lead.get(c >> 8 & 0xFF, 0) + 1
        named = set()
        diffs = []
        for lead, n in self.r.get("lead", []):
            named.add(lead)
            if per_lead.get(lead, 0) != n:
                diffs.append("lead 0x%02X: rule %d, peers %d" % (lead, n, per_lead.get(lead, 0)))
        for key in ("lead_range", "hanzi", "user_defined"):
            for line in self.r.get(key, []):
                first, last, n = line[0], line[1], line[2]
                named.update(range(first, last + 1))
                have = sum(per_lead.get(l, 0) for l in range(first, last + 1))
                if have != n:
                    diffs.append("%s 0x%02X-0x%02X: rule %d, peers %d" % (key, first, last, n, have))
        for lead in sorted(set(per_lead) - named):
            diffs.append("lead 0x%02X: named by no rule, the peers give %d rows"
                         % (lead, per_lead[lead]))
        self.report("rows of each lead byte", diffs, len(per_lead))
        tb = self.one("trail_bytes")
        if tb:
            bad = ["%s" % hx(c) for c in sorted(self.t)
                   if c > 0xFFFF and c & 0xFFFF != 0x4040 and not tb[0] <= (c & 0xFF) <= tb[1]]
            self.report("trail_bytes 0x%02X-0x%02X" % (tb[0], tb[1]),
                        ["codes outside: " + " ".join(bad)] if bad else [])

    # --- double-byte area rules ----------------------------------------------
    def fill(self, leads, count=None):
        """The codes of leads in the trail sequence, in order."""
        codes = [0x10000 | l << 8 | t for l in leads for t in self.trails]
        return codes if count is None else codes[:count]

    def check_hanzi(self):
        line = self.one("hanzi")
        if not line:
            return
        first, last, n = line
        ref = peerconv.Glibc("UTF-32LE", "EUC-CN")

        def gb(r, s):
            b = ref.convert(bytes([0xA0 + r, 0xA0 + s]))
            return struct.unpack("<I", b) if b and len(b) == 4 else None
        diffs = []
        for (r, s) in [(r, s) for r in range(16, 88) for s in range(1, 95)]:
            v = gb(r, s)
            lead = 0x40 + (r + 1) // 2
            trail = self.trails[s - 1] if r % 2 else self.trails[94 + s - 1]
            code = 0x10000 | lead << 8 | trail
            if self.t.get(code) != v:
                diffs.append("%s (GB 2312 %d-%d): rule %s, peers %s"
                             % (hx(code), r, s, hv(v), hv(self.t.get(code))))
        ref.close()
        self.report("hanzi: GB 2312 rows 16-87 at leads 0x%02X-0x%02X" % (first, last), diffs,
                    72 * 94)

    def check_user_defined(self):
        for first, last, n, v0 in self.r.get("user_defined", []):
            diffs = []
            codes = self.fill(range(first, last + 1))
            for i, code in enumerate(codes):
                want = v0 + i if i < n else None
                have = self.value(code)
                if code in self.listed:
                    continue
                if have != want:
                    diffs.append("%s: rule %s, peers %s" % (hx(code), hv(want), hv(self.t.get(code))))
            self.report("user_defined 0x%02X-0x%02X: %d codes from U+%04X" % (first, last, n, v0),
                        diffs, len(codes))

    def ref_sequence(self, charset, segments):
        """The Han characters of a glibc charset's two-byte codes, in code
        order, over segments of (first code, last code, first trail, last
        trail)."""
        ref = peerconv.Glibc("UTF-32LE", charset)
        out = []
        for first, last, tf, tl in segments:
            for lead in range(first >> 8, (last >> 8) + 1):
                for trail in range(tf, tl + 1):
                    code = lead << 8 | trail
                    if first <= code <= last:
                        b = ref.convert(bytes([lead, trail]))
                        if b and len(b) == 4:
                            v = struct.unpack("<I", b)[0]
                            if is_han(v):
                                out.append(v)
        ref.close()
        return out

    @staticmethod
    def segments(line):
        """charset, first lead, last lead, [(first, last, tf, tl)], rest."""
        charset, first, last = line[:3]
        body = line[3:]
        n = len(body) // 4 * 4
        segs = [tuple(body[i:i + 4]) for i in range(0, n, 4)]
        return charset, first, last, segs, body[n:]

    @staticmethod
    def seg_text(segs):
        return " ".join("0x%04X-0x%04X" % (a, b) for a, b, _, _ in segs)

    def page_han(self, first, last):
        return [(c, self.t[c][0]) for c in sorted(self.t)
                if c > 0xFFFF and first <= (c >> 8 & 0xFF) <= last and len(self.t[c]) == 1
                and is_han(self.t[c][0])]

    def check_ordered(self):
        for line in self.r.get("ordered", []):
            charset, first, last, segs, rest = self.segments(line)
            expected = rest[0] if rest else 0
            ref = self.ref_sequence(charset, segs)
            page = self.page_han(first, last)
            sm = difflib.SequenceMatcher(None, [v for _, v in page], ref, autojunk=False)
            off = []
            for op, i1, i2, j1, j2 in sm.get_opcodes():
                if op == "equal":
                    continue
                for i in range(i1, i2):
                    off.append("%s %s" % (hx(page[i][0]), hv(page[i][1])))
                for j in range(j1 + (i2 - i1), j2):
                    off.append("(%s %s not here)" % (charset, hv(ref[j])))
            in_order = sum(b.size for b in sm.get_matching_blocks())
            diffs = [] if len(off) == expected else \
                ["%d off the order, the rule says %d" % (len(off), expected)] + off
            self.report("ordered: %s %s at leads 0x%02X-0x%02X"
                        % (charset, self.seg_text(segs), first, last), diffs,
                        note="%d of %d Han rows in %s order (%d reference characters); off: %s"
                        % (in_order, len(page), charset, len(ref), ", ".join(off[:6])
                           + (" ..." if len(off) > 6 else "")))

    def check_covers(self):
        for line in self.r.get("covers", []):
            charset, first, last, segs, _ = self.segments(line)
            ref = self.ref_sequence(charset, segs)
            have = set(v for _, v in self.page_han(first, last))
            missing = ["%s has no row" % hv(v) for v in ref if v not in have]
            self.report("covers: %s %s at leads 0x%02X-0x%02X"
                        % (charset, self.seg_text(segs), first, last), missing, len(ref),
                        note="%d Han rows there, %d beyond the reference"
                        % (len(have), len(have - set(ref))))

    def check_unicode_runs(self):
        for first, last, v0, v1 in self.r.get("unicode_order", []):
            rows = [(c, self.t[c][0]) for c in sorted(self.t)
                    if c > 0xFFFF and first <= (c >> 8 & 0xFF) <= last and len(self.t[c]) == 1
                    and v0 <= self.t[c][0] <= v1]
            back = ["%s %s after %s" % (hx(c), hv(v), hv(p)) for (_, p), (c, v)
                    in zip(rows, rows[1:]) if v <= p]
            elsewhere = sum(1 for c, v in self.t.items() if len(v) == 1 and v0 <= v[0] <= v1
                            and not (c > 0xFFFF and first <= (c >> 8 & 0xFF) <= last))
            self.report("unicode_order U+%04X-U+%04X at leads 0x%02X-0x%02X"
                        % (v0, v1, first, last), back, len(rows),
                        note="%d of the %d values there in code order, %d at other codes"
                        % (len(rows), v1 - v0 + 1, elsewhere))

    def check_johab(self):
        for first, last in self.r.get("johab", []):
            ref = peerconv.Glibc("UTF-32LE", "JOHAB")
            diffs = []
            n = 0
            for c in sorted(self.t):
                if c > 0xFFFF and first <= (c >> 8 & 0xFF) <= last and c not in self.listed:
                    n += 1
                    b = ref.convert(bytes([c >> 8 & 0xFF, c & 0xFF]))
                    v = struct.unpack("<%dI" % (len(b) // 4), b) if b else None
                    if v != self.t[c]:
                        diffs.append("%s: JOHAB %s, peers %s" % (hx(c), hv(v), hv(self.t[c])))
            ref.close()
            self.report("johab leads 0x%02X-0x%02X: each row is the Johab character of its bytes"
                        % (first, last), diffs, n)

    def check_fullwidth(self):
        if "fullwidth_excluded" not in self.r:
            return
        excluded = set(self.one("fullwidth_excluded"))
        other = self.one("fullwidth_grid")
        grid = self.grid
        if other:
            grid = [v for line in load_rules(os.path.join(RULES_DIR, "%s_rules.txt" % other[0]))
                    ["grid"] for v in line]
        extra = {u: fw for u, fw in self.r.get("fullwidth", [])}
        diffs = []
        for t in range(0x41, 0xFF):
            code = 0x10000 | 0x4200 | t
            if code in self.listed:
                continue
            s = grid[t]
            want = None
            if s is not None and t not in excluded:
                want = s + 0xFEE0 if 0x21 <= s <= 0x7E else extra.get(s, FULLWIDTH.get(s))
            if self.value(code) != want:
                diffs.append("%s: rule %s, peers %s" % (hx(code), hv(want), hv(self.t.get(code))))
        self.report("row 0x42: full-width forms of the %s single-byte set"
                    % ("%s's" % other[0] if other else "page's"), diffs, 190)

    # --- listed rows and values ----------------------------------------------
    def check_listed(self):
        diffs = []
        for key, (v, nots) in sorted(self.listed.items()):
            if key in (SO, SI):
                continue
            have = self.t.get(key)
            want = None if v is None else (v,)
            if have != want:
                diffs.append("%s: rule %s, peers %s" % (hx(key), hv(want), hv(have)))
            for n in nots:
                if have == (n,):
                    diffs.append("%s: the peers give %s, which the rule excludes" % (hx(key), hv(n)))
        self.report("listed rows", diffs, len(self.listed))
        line = [c for ln in self.r.get("no_row", []) for c in ln]
        if line:
            diffs = ["%s: the peers give %s" % (hx(c), hv(self.t[0x10000 | c if c > 0xFF else c]))
                     for c in line if (0x10000 | c if c > 0xFF else c) in self.t]
            self.report("no_row", diffs, len(line))
        line = [v for ln in self.r.get("forbidden", []) for v in ln]
        if line:
            held = {}
            for c, v in self.t.items():
                for x in v:
                    held.setdefault(x, c)
            diffs = ["%s is the value of %s" % (hv(v), hx(held[v])) for v in line if v in held]
            self.report("forbidden values", diffs, len(line))
        for key, pred in (("sequences", lambda v: len(v) > 1),
                          ("astral", lambda v: any(x > 0xFFFF for x in v))):
            line = self.one(key)
            if line:
                codes = [c for c, v in self.t.items() if pred(v)]
                leads = sorted(set(c >> 8 & 0xFF for c in codes))
                self.report("%s %d" % (key, line[0]), [] if len(codes) == line[0] else
                            ["the peers give %d" % len(codes)],
                            note="leads %s" % " ".join("%02X" % l for l in leads))

    # --- the from-Unicode direction --------------------------------------------
    def encoders(self):
        if not hasattr(self, "_enc"):
            self._enc = (peerconv.GlibcEncoder(self.page), peerconv.Icu("ibm-%d" % self.page))
        return self._enc

    @staticmethod
    def code_of(out):
        if out is not None and len(out) == 1:
            return out[0]
        if out is not None and len(out) == 4 and out[0] == SO and out[3] == SI:
            return 0x10000 | out[1] << 8 | out[2]
        return None

    def check_encode(self):
        lines = self.r.get("encode", [])
        if lines:
            g, i = self.encoders()
            diffs = []
            for value, code in lines:
                want = code if code <= 0xFF else 0x10000 | code
                for name, enc in (("glibc", g), ("ICU", i)):
                    have = self.code_of(enc.encode(chr(value)))
                    if have != want:
                        diffs.append("%s: rule %s, %s %s" % (hv(value), hx(want), name,
                                                             "none" if have is None else hx(have)))
            self.report("encode: what both peers write", diffs, len(lines))
        lines = self.r.get("encode_choice", [])
        if lines:
            g, i = self.encoders()
            diffs, notes = [], []
            for value, code in lines:
                key = code if code <= 0xFF else 0x10000 | code
                if self.t.get(key) != (value,):
                    diffs.append("%s: %s is not its row (%s)" % (hv(value), hx(key),
                                                                 hv(self.t.get(key))))
                answers = [(name, self.code_of(enc.encode(chr(value)))) for name, enc
                           in (("glibc", g), ("ICU", i))]
                notes.append("%s -> %s (%s)" % (hv(value), hx(key), ", ".join(
                    "%s %s" % (n, "none" if c is None else hx(c)) for n, c in answers)))
            self.report("encode_choice: a round-trip row where the peers differ", diffs,
                        len(lines), note="; ".join(notes))
        pref = self.one("encode_prefer")
        if pref:
            g, i = self.encoders()
            codes = {}
            for c, v in self.t.items():
                if len(v) == 1:
                    codes.setdefault(v[0], []).append(c)
            several = {v: cs for v, cs in codes.items() if len(cs) > 1}
            diffs = []
            n = 0
            for v, cs in sorted(several.items()):
                inside = [c for c in cs if c > 0xFFFF and pref[0] <= (c >> 8 & 0xFF) <= pref[1]]
                if len(inside) != 1:
                    continue
                n += 1
                for name, enc in (("glibc", g), ("ICU", i)):
                    have = self.code_of(enc.encode(chr(v)))
                    if have != inside[0]:
                        diffs.append("%s (codes %s): rule %s, %s %s" % (
                            hv(v), "/".join(hx(c) for c in cs), hx(inside[0]), name,
                            "none" if have is None else hx(have)))
            self.report("encode_prefer leads 0x%02X-0x%02X" % tuple(pref), diffs, n,
                        note="%d values with several rows, %d with one of them there"
                        % (len(several), n))

    def run(self):
        self.check_grid()
        self.check_counts()
        self.check_hanzi()
        self.check_user_defined()
        self.check_ordered()
        self.check_covers()
        self.check_unicode_runs()
        self.check_johab()
        self.check_fullwidth()
        self.check_listed()
        self.check_encode()
        return all(self.results)


def main():
    ap = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    ap.add_argument("pages", nargs="*", type=int)
    ap.add_argument("-v", "--verbose", action="store_true")
    args = ap.parse_args()
    pages = args.pages or sorted(int(f[2:-10]) for f in os.listdir(RULES_DIR)
                                 if f.startswith("cp") and f.endswith("_rules.txt"))
    status = 0
    for page in pages:
        path = os.path.join(RULES_DIR, "cp%d_rules.txt" % page)
        try:
            table, differ = peer_table(page)
        except peerconv.Unavailable as e:
            print("cp%d: %s" % (page, e))
            status = SKIP
            continue
        print("cp%d: %s (%d rows both peers give; %d codes where they differ, left out)"
              % (page, os.path.relpath(path, ROOT), len(table), len(differ)))
        for code, a, b in differ[:4]:
            print("    %s: glibc %s, ICU %s" % (hx(code), hv(a), hv(b)))
        if not Checker(page, load_rules(path), table, args.verbose).run() and status == 0:
            status = 1
    return status


if __name__ == "__main__":
    sys.exit(main())
