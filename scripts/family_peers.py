#!/usr/bin/env python3
"""Compare the two peers of each EBCDIC double-byte page, both ways.

For each page N the C library's IBMN converter and ICU's ibm-N converter are
used as black boxes (scripts/peerconv.py), one code or one character at a
time from the initial state:

  decode  every single-byte code (but SO 0x0E and SI 0x0F) on its own, and
          every double-byte code lead/trail 0x00-0xFF (but SO, SI) between SO
          and SI; the answers are compared, codes that stand for two or more
          characters and codes above U+FFFF are listed;
  encode  every Unicode scalar value from Unicode through both (ICU with its
          default from-Unicode behaviour, and again with fallbacks on), the
          answers compared and each classed against the decode table: the
          round-trip code, a code that decodes to another value (a
          fallback), a code no decode row has (a substitution), nothing
          written, or refused;
  many    the values that several decode rows give (so that the encoder has
          to choose) and what each peer writes for them;
  compose the code-point sequences of the codes that stand for several
          characters, encoded whole through both peers.

Writes scripts/family/cpN.json (everything, machine-readable),
scripts/family/cpN_encode.tsv (every value the peers do not answer alike, or
answer with other than its round-trip code), scripts/family/cpN_decode.tsv
(the decode rows both peers give) and scripts/family/summary.txt (the
summary printed).

  python3 scripts/family_peers.py                 all pages
  python3 scripts/family_peers.py 1388 937        some pages
  python3 scripts/family_peers.py --jobs 4        processes (default 8)

Exit status 0; 77 when a peer lacks one of the pages asked for.
"""

import argparse
import json
import os
import unicodedata
import sys
from multiprocessing import Pool

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import peerconv  # noqa: E402

ROOT = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))
OUT_DIR = os.path.join(ROOT, "scripts", "family")
PAGES = (1388, 937, 933, 930, 939, 1364, 1371, 1390, 1399)
SO, SI = 0x0E, 0x0F
# The double-byte codes the issue counts: lead and trail 0x40-0xFE.
DB_RANGE = range(0x40, 0xFF)
SKIP = 77
DB = 0x10000


def hexcode(code):
    """Single-byte codes are keys 0x00-0xFF, double-byte codes DB | code
    (a double-byte code with lead byte 0x00 is not a single-byte code)."""
    return "%02X" % code if code <= 0xFF else "%04X" % (code & 0xFFFF)


def hexvals(vals):
    if vals is None:
        return "none"
    return "+".join("U+%04X" % v for v in vals) if vals else "nothing"


def probes():
    """(code, bytes) of every code asked about."""
    for c in range(0x100):
        if c not in (SO, SI):
            yield c, bytes([c])
    for lead in range(0x100):
        for trail in range(0x100):
            if lead not in (SO, SI) and trail not in (SO, SI):
                yield DB | lead << 8 | trail, bytes([SO, lead, trail, SI])


def code_of(out):
    """A peer's bytes for one character as a code: ("code", int) for one
    single-byte code or SO + one double-byte code + SI, else ("bytes", hex)."""
    if out is None:
        return None
    if len(out) == 1 and out[0] not in (SO, SI):
        return out[0]
    if len(out) == 4 and out[0] == SO and out[3] == SI:
        return DB | out[1] << 8 | out[2]
    return "bytes:" + out.hex().upper()


def describe_out(out):
    if out is None:
        return "none"
    if out == b"":
        return "nothing"
    c = code_of(out)
    return hexcode(c) if isinstance(c, int) else c


def decode_page(page, g, i):
    """Both peers' decode answers; returns (table, stats, differences)."""
    table = {}  # code -> tuple of code points, where both peers agree
    diffs = []
    stats = {"single": {"agree": 0, "both_refuse": 0, "differ": 0},
             "double": {"agree": 0, "both_refuse": 0, "differ": 0},
             "double_outside_40_FE": {"agree": 0, "differ": 0}}
    for code, data in probes():
        a, b = g.decode(data), i.decode(data)
        kind = "single" if code <= 0xFF else "double"
        inside = code <= 0xFF or ((code >> 8 & 0xFF) in DB_RANGE and (code & 0xFF) in DB_RANGE)
        if a == b:
            if a is None:
                stats[kind]["both_refuse"] += 1
                continue
            table[code] = a
            stats[kind if inside else "double_outside_40_FE"]["agree"] += 1
        else:
            stats[kind]["differ"] += 1
            if not inside:
                stats["double_outside_40_FE"]["differ"] += 1
            diffs.append({"code": hexcode(code), "glibc": hexvals(a), "icu": hexvals(b)})
    return table, stats, diffs


def classify(u, out, table, codes_of):
    """What a peer's answer for value u is, against the decode table."""
    if out is None:
        return "refused"
    if out == b"":
        return "nothing"
    c = code_of(out)
    if not isinstance(c, int):
        return "other bytes"
    have = table.get(c)
    if have == (u,):
        return "round trip" if len(codes_of.get(u, ())) <= 1 else "one of several codes"
    if have is None:
        return "code without a decode row"
    if have == (0x1A,):
        return "substitution 3F"
    return "fallback"


def choose(u, a, b, ka, kb, table):
    """The code a table built from these peers would write for value u (None:
    none, the value is refused) and why: a code both peers write, else the
    round-trip code one of them writes, else none."""
    def decodes(out):
        c = code_of(out)
        return hexvals(table[c]) if isinstance(c, int) and c in table else "no row"
    if a == b and a:
        return describe_out(a), "both peers write it"
    if a == b:
        return "none", ("both peers write nothing" if a == b"" else "both peers refuse")
    for name, out, k, other, ko in (("ICU", b, kb, a, ka), ("glibc", a, ka, b, kb)):
        if k in ("round trip", "one of several codes"):
            return describe_out(out), "the round-trip row; the other peer %s" % (
                "refuses" if other is None else "writes nothing" if other == b"" else
                "writes %s (%s)" % (describe_out(other), decodes(other)))
    if ka == "substitution 3F":
        return "none", "only glibc writes a code: the control 0x3F (SUB)"
    if ka == "fallback":
        return "none", "only glibc writes a code: %s, whose row is %s" % (describe_out(a), decodes(a))
    if kb == "nothing" and ka == "refused":
        return "none", "ICU writes nothing, glibc refuses"
    return "none", "the peers differ (glibc %s, ICU %s)" % (ka, kb)


def encode_page(page, table):
    g = peerconv.GlibcEncoder(page)
    i = peerconv.Icu("ibm-%d" % page)
    ifb = peerconv.Icu("ibm-%d" % page, fallback=True)
    codes_of = {}
    for code in sorted(table):
        vals = table[code]
        if len(vals) == 1:
            codes_of.setdefault(vals[0], []).append(code)
    rows = []  # values answered otherwise than by one shared round-trip code
    kinds = {}
    agree_rt = 0
    fb_only = {"icu_fallback_adds": 0, "of_which_glibc_agrees": 0}
    for u in range(0x110000):
        if 0xD800 <= u <= 0xDFFF:
            continue
        ch = chr(u)
        a, b, bf = g.encode(ch), i.encode(ch), ifb.encode(ch)
        if bf != b:
            fb_only["icu_fallback_adds"] += 1
            if bf == a:
                fb_only["of_which_glibc_agrees"] += 1
        ka = classify(u, a, table, codes_of)
        kb = classify(u, b, table, codes_of)
        if a == b and ka == "round trip":
            agree_rt += 1
            continue
        if a == b and ka == "refused":
            key = "both refuse"
        elif a == b:
            key = "both: " + ka
        else:
            key = "glibc: %s / ICU: %s" % (ka, kb)
        k = kinds.setdefault(key, {"count": 0, "examples": []})
        k["count"] += 1
        if key == "both refuse":
            continue
        choice, why = choose(u, a, b, ka, kb, table)
        row = {"value": "U+%04X" % u, "glibc": describe_out(a), "icu": describe_out(b),
               "icu_fallback": describe_out(bf), "kind": key,
               "codes": [hexcode(c) for c in codes_of.get(u, [])], "choice": choice, "why": why}
        # Counted by the kind of reason, without the codes it names.
        cls = ("none: " if choice == "none" else "a code: ") + why.split(";")[0].split(":")[0]
        k.setdefault("choices", {})
        k["choices"][cls] = k["choices"].get(cls, 0) + 1
        for name, out in (("glibc", a), ("icu", b)):
            c = code_of(out)
            if isinstance(c, int) and table.get(c, (u,)) != (u,):
                row[name + "_decodes_to"] = hexvals(table[c])
        if len(k["examples"]) < 6:
            k["examples"].append(row)
        rows.append(row)
    many = []
    for u, codes in sorted(codes_of.items()):
        if len(codes) > 1:
            a, b, bf = g.encode(chr(u)), i.encode(chr(u)), ifb.encode(chr(u))
            many.append({"value": "U+%04X" % u, "codes": [hexcode(c) for c in codes],
                         "glibc": describe_out(a), "icu": describe_out(b),
                         "icu_fallback": describe_out(bf)})
    compose = []
    for code in sorted(table):
        vals = table[code]
        if len(vals) > 1:
            s = "".join(chr(v) for v in vals)
            twice = s + chr(vals[-1])
            compose.append({"code": hexcode(code), "values": hexvals(vals),
                            "glibc": describe_out(g.encode(s)), "icu": describe_out(i.encode(s)),
                            "icu_fallback": describe_out(ifb.encode(s)),
                            # each part alone, and the sequence with its last part again
                            "parts_glibc": [describe_out(g.encode(chr(v))) for v in vals],
                            "parts_icu": [describe_out(i.encode(chr(v))) for v in vals],
                            "last_twice_glibc": describe_out(g.encode(twice)),
                            "last_twice_icu": describe_out(i.encode(twice))})
    # Values with a row whose canonical decomposition is two or more
    # characters: does either peer compose the decomposed form?
    nfd = {"values": 0, "glibc_composes": 0, "icu_composes": 0, "examples": []}
    for u in sorted(codes_of):
        d = unicodedata.normalize("NFD", chr(u))
        if len(d) < 2 or len(codes_of[u]) != 1:
            continue
        nfd["values"] += 1
        want = codes_of[u][0]
        a, b = code_of(g.encode(d)), code_of(i.encode(d))
        nfd["glibc_composes"] += a == want
        nfd["icu_composes"] += b == want
        if len(nfd["examples"]) < 4:
            nfd["examples"].append({"value": "U+%04X" % u, "nfd": hexvals([ord(c) for c in d]),
                                    "glibc": describe_out(g.encode(d)),
                                    "icu": describe_out(i.encode(d))})
    for c in (g.conv, i, ifb):
        c.close()
    return {"alike_round_trip": agree_rt, "kinds": kinds, "icu_fallback": fb_only,
            "rows": rows, "several_codes": many, "compose": compose, "decomposed": nfd}


def run_page(page):
    try:
        g = peerconv.GlibcDecoder(page)
        i = peerconv.Icu("ibm-%d" % page)
    except peerconv.Unavailable as e:
        return {"page": page, "unavailable": str(e)}
    table, stats, diffs = decode_page(page, g, i)
    icu_name = i.name
    g.conv.close()
    i.close()
    multi = [{"code": hexcode(c), "values": hexvals(v)} for c, v in sorted(table.items())
             if len(v) > 1]
    astral = [{"code": hexcode(c), "values": hexvals(v)} for c, v in sorted(table.items())
              if any(x > 0xFFFF for x in v)]
    per_lead = {}
    for c in table:
        if c > 0xFF:
            per_lead[c >> 8 & 0xFF] = per_lead.get(c >> 8 & 0xFF, 0) + 1
    enc = encode_page(page, table)
    return {"page": page, "glibc": "IBM%d" % page, "icu": icu_name,
            "icu_version": peerconv.icu_version(),
            "decode": stats, "decode_differences": diffs,
            "rows_single": sum(1 for c in table if c <= 0xFF),
            "rows_double": sum(1 for c in table if c > 0xFF),
            "rows_per_lead": {"%02X" % k: n for k, n in sorted(per_lead.items())},
            "multi_codepoint": multi, "astral": astral,
            "encode": enc, "_table": {hexcode(c): hexvals(v) for c, v in sorted(table.items())}}


def summary(r):
    p = r["page"]
    if "unavailable" in r:
        return ["cp%d: %s" % (p, r["unavailable"])]
    d = r["decode"]
    e = r["encode"]
    out = ["cp%d  (glibc IBM%d, ICU %s %s)" % (p, p, r["icu"], r["icu_version"]),
           "  decode single-byte: %d codes alike, %d refused by both, %d differ"
           % (d["single"]["agree"], d["single"]["both_refuse"], d["single"]["differ"]),
           "  decode double-byte (lead, trail 0x40-0xFE): %d codes alike, %d differ;"
           " outside that range %d alike"
           % (d["double"]["agree"], d["double"]["differ"], d["double_outside_40_FE"]["agree"]),
           "  rows: %d single-byte, %d double-byte, %d lead bytes"
           % (r["rows_single"], r["rows_double"], len(r["rows_per_lead"])),
           "  codes standing for several characters: %d; codes above U+FFFF: %d"
           % (len(r["multi_codepoint"]), len(r["astral"])),
           "  encode: %d values alike by their one round-trip code" % e["alike_round_trip"]]
    for key, k in sorted(e["kinds"].items(), key=lambda kv: -kv[1]["count"]):
        ex = ", ".join("%s g=%s i=%s" % (x["value"], x["glibc"], x["icu"])
                       for x in k["examples"][:3])
        out.append("    %7d  %s%s" % (k["count"], key, (" (" + ex + ")") if ex else ""))
    coded = {}
    for k in e["kinds"].values():
        for why, n in k.get("choices", {}).items():
            coded[why] = coded.get(why, 0) + n
    for why, n in sorted(coded.items(), key=lambda kv: -kv[1]):
        out.append("    choice %7d  %s" % (n, why))
    out.append("  ICU with fallbacks on answers %d values otherwise (glibc agrees with %d)"
               % (e["icu_fallback"]["icu_fallback_adds"],
                  e["icu_fallback"]["of_which_glibc_agrees"]))
    many = e["several_codes"]
    split = sum(1 for m in many if m["glibc"] != m["icu"])
    out.append("  values with several decode rows: %d (peers choose differently for %d)"
               % (len(many), split))
    for m in many[:4]:
        out.append("    %s codes %s: glibc %s, ICU %s" % (m["value"], "/".join(m["codes"]),
                                                        m["glibc"], m["icu"]))
    nfd = e["decomposed"]
    out.append("  values with a row given decomposed (NFD): %d; composed back by glibc %d, by ICU %d"
               % (nfd["values"], nfd["glibc_composes"], nfd["icu_composes"]))
    comp = e["compose"]
    if comp:
        ok_g = sum(1 for c in comp if c["glibc"] == c["code"])
        ok_i = sum(1 for c in comp if c["icu"] == c["code"])
        out.append("  sequences composed back to their code: glibc %d of %d, ICU %d of %d"
                   % (ok_g, len(comp), ok_i, len(comp)))
        alone = sum(1 for c in comp for x in c["parts_glibc"] + c["parts_icu"] if x == "none")
        greedy = sum(1 for c in comp for t in (c["last_twice_glibc"], c["last_twice_icu"])
                     if t == "none" or t.startswith("bytes:0E" + c["code"]))
        out.append("  their parts alone: %d of %d answers refused; with the last part again: "
                   "%d of %d answers the sequence's code first (or refused)"
                   % (alone, 4 * len(comp), greedy, 2 * len(comp)))
    return out


def merge_ranges(rows):
    """The encode rows for the TSV: codes joined by "/", the codes a peer
    writes that decode to another value noted, and runs of consecutive
    values without codes that the peers answer alike made one range row."""
    out = []
    for row in rows:
        r = {"value": row["value"], "glibc": row["glibc"], "icu": row["icu"],
             "icu_fallback": row["icu_fallback"], "kind": row["kind"],
             "choice": row["choice"], "why": row["why"],
             "codes": "/".join(row["codes"]) or "-",
             "note": "; ".join("%s's code decodes to %s" % (n, row[n + "_decodes_to"])
                               for n in ("glibc", "icu") if n + "_decodes_to" in row) or "-"}
        u = int(row["value"][2:], 16)
        if out and r["codes"] == "-" and r["note"] == "-":
            last = out[-1]
            first, _, end = last["value"].partition("..")
            end_u = int((end or first)[2:], 16)
            same = all(last[k] == r[k] for k in ("glibc", "icu", "icu_fallback", "kind",
                                                 "codes", "note", "choice", "why"))
            if same and (u == end_u + 1 or (end_u == 0xD7FF and u == 0xE000)):
                last["value"] = "%s..U+%04X" % (first, u)
                continue
        out.append(r)
    return out


def write(r):
    p = r["page"]
    table = r.pop("_table")
    with open(os.path.join(OUT_DIR, "cp%d_decode.tsv" % p), "w", encoding="ascii") as f:
        f.write("# code\tvalues: the decode rows glibc IBM%d and ICU %s both give\n"
                % (p, r["icu"]))
        for code, vals in table.items():
            f.write("%s\t%s\n" % (code, vals))
    with open(os.path.join(OUT_DIR, "cp%d_encode.tsv" % p), "w", encoding="ascii") as f:
        cols = ("value", "glibc", "icu", "icu_fallback", "codes", "kind", "note", "choice", "why")
        f.write("# " + "\t".join(cols) + "\n")
        f.write("# value: U+X or U+X..U+Y (values in a row answered alike, none with a code)\n")
        f.write("# choice: what a table built from these peers writes (a code both write, else\n"
                "# the round-trip code one writes, else none), and why\n")
        for row in merge_ranges(r["encode"]["rows"]):
            f.write("\t".join(row[c] for c in cols) + "\n")
    slim = dict(r)
    slim["encode"] = {k: v for k, v in r["encode"].items() if k != "rows"}
    with open(os.path.join(OUT_DIR, "cp%d.json" % p), "w", encoding="ascii") as f:
        json.dump(slim, f, indent=1, sort_keys=True)
        f.write("\n")


def main():
    ap = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    ap.add_argument("pages", nargs="*", type=int, default=list(PAGES))
    ap.add_argument("--jobs", type=int, default=8)
    args = ap.parse_args()
    os.makedirs(OUT_DIR, exist_ok=True)
    with Pool(min(args.jobs, len(args.pages))) as pool:
        results = pool.map(run_page, args.pages)
    lines = []
    status = 0
    for r in results:
        if "unavailable" in r:
            status = SKIP
        else:
            write(r)
        lines += summary(r) + [""]
    text = "\n".join(lines)
    print(text)
    if set(args.pages) == set(PAGES):
        with open(os.path.join(OUT_DIR, "summary.txt"), "w", encoding="ascii") as f:
            f.write(text)
    return status


if __name__ == "__main__":
    sys.exit(main())
