#!/usr/bin/env python3
"""Make the real-text fixture and the shipped sample.

Outputs (paths relative to the repository root):
  tests/data/zh_text.utf8     Simplified Chinese lines taken from the zh_CN
                              message catalogues installed on this machine
  tests/data/zh_text.cp935    the same text in code page 935, by glibc iconv
  tests/data/zh_text.sources  the catalogues read, with their SHA-256
  examples/sample.utf8        a short original text (embedded below)
  examples/sample.cp935       the same text in code page 935, by glibc iconv

Only lines that glibc's IBM935 converter turns into code page 935 and back
into the same UTF-8 are kept.  Selection is deterministic: catalogues are
read in sorted order, each in the order msgunfmt prints it, and messages
are taken round-robin, one per catalogue in turn, until the text reaches the
target size.  The same catalogues give the same bytes.

Needs: Python 3 (stdlib), msgunfmt (gettext) and iconv (glibc).

  python3 scripts/make_fixture.py           # write the files
  python3 scripts/make_fixture.py --check   # regenerate and compare only
"""

import argparse
import ctypes
import ctypes.util
import hashlib
import os
import subprocess
import sys
from pathlib import Path

CATALOGUE_DIR = Path("/usr/share/locale/zh_CN/LC_MESSAGES")
TARGET_BYTES = 300 * 1024

# A short original text for users, about what the converter does.
SAMPLE_TEXT = """\
代码页 935 转换器示例
====================

本文件用代码页 935（IBM EBCDIC 简体中文）编码，配套的 sample.utf8 是同一段
文字的 UTF-8 形式。转换器把代码页 935 的字节流逐段转换成 UTF-8：单字节部分
是 EBCDIC 的拉丁字母、数字、标点和控制字符，双字节部分是 GB 2312 范围内的
汉字和符号，以及少量扩展字符。

移入字节 SO（0x0E）开始双字节模式，移出字节 SI（0x0F）回到单字节模式。换行
符在单字节模式下写作 0x25，对应 UTF-8 的 LF（0x0A）；字节 0x15 是 EBCDIC 的
NEL，对应 U+0085。一行中可以多次切换，例如 "ABC 中文 123 汉字 xyz"，每一段
中文前面有一个 SO，后面有一个 SI。双字节模式中的 0x4040 是全角空格（U+3000）。

检查方法：把 sample.cp935 转换成 UTF-8，再与 sample.utf8 逐字节比较，两者应当
完全相同。

    <转换命令> sample.cp935 > out.utf8
    cmp out.utf8 sample.utf8 && echo "转换结果一致"

常见问题：
1. 输入在双字节模式中结束（缺少 SI）时，转换器不会丢弃状态，而是报告输入
   不完整，调用者可以在读到更多数据后继续转换。
2. 遇到未定义的双字节编码时，转换器报告非法输入序列，并停在出错的字节上，
   之前已经转换的部分照常输出。
3. 输出缓冲区不足时，转换器返回 E2BIG，调用者扩大缓冲区后可以继续转换，
   已经转换的部分不会丢失，移位状态也会保留。
4. 一个双字节字符可能被分在两次调用之间：第一个字节留在输入中，等下一块
   数据到来后再一起转换。

测试数据来自本机安装的简体中文消息目录，共约 300 KiB，包含菜单、错误信息、
帮助文本和说明文字，例如“文件不存在”、“权限不够”、“正在下载 3/10 个
文件……”和“请稍候，正在更新软件包列表”。

一段普通的中文短文：
春天来了，校园里的柳树发出了新芽，湖面上的冰也慢慢融化了。早上七点半，
同学们陆续走进教室，有的在读英语，有的在做数学题，还有几个人围在一起讨论
昨天的足球比赛。老师走进来，笑着说：“今天我们学习第 12 课，请大家打开课本
第 45 页。”窗外的阳光照在黑板上，一切都显得那么安静而美好。

数字与符号：0123456789，+-*/=<>()[]{}，@#$%&_，全角标点：，。、；：？！
"""


# --- glibc iconv(3) through ctypes, used to test single lines quickly ------

_libc = ctypes.CDLL(ctypes.util.find_library("c") or "libc.so.6", use_errno=True)
_libc.iconv_open.restype = ctypes.c_void_p
_libc.iconv_open.argtypes = [ctypes.c_char_p, ctypes.c_char_p]
_libc.iconv.restype = ctypes.c_size_t
_libc.iconv.argtypes = [
    ctypes.c_void_p,
    ctypes.POINTER(ctypes.c_char_p), ctypes.POINTER(ctypes.c_size_t),
    ctypes.POINTER(ctypes.c_char_p), ctypes.POINTER(ctypes.c_size_t),
]
_libc.iconv_close.argtypes = [ctypes.c_void_p]
_ICONV_ERROR = ctypes.c_size_t(-1).value


class Converter:
    """One glibc iconv descriptor, reset before each conversion."""

    def __init__(self, tocode, fromcode):
        cd = _libc.iconv_open(tocode.encode(), fromcode.encode())
        if cd is None or cd == _ICONV_ERROR:
            raise OSError(ctypes.get_errno(), f"iconv_open {fromcode} -> {tocode}")
        self.cd = cd

    def convert(self, data):
        """Whole-buffer conversion with final flush; None on any error."""
        # Reset shift state.
        _libc.iconv(self.cd, None, None, None, None)
        cap = 4 * len(data) + 16
        outbuf = ctypes.create_string_buffer(cap)
        inbuf = ctypes.create_string_buffer(data, len(data))
        inp = ctypes.c_char_p(ctypes.addressof(inbuf))
        inleft = ctypes.c_size_t(len(data))
        outp = ctypes.c_char_p(ctypes.addressof(outbuf))
        outleft = ctypes.c_size_t(cap)
        if _libc.iconv(self.cd, ctypes.byref(inp), ctypes.byref(inleft),
                       ctypes.byref(outp), ctypes.byref(outleft)) == _ICONV_ERROR:
            return None
        if inleft.value != 0:
            return None
        # Flush: return to the initial shift state (emits SI if needed).
        if _libc.iconv(self.cd, None, None,
                       ctypes.byref(outp), ctypes.byref(outleft)) == _ICONV_ERROR:
            return None
        return outbuf.raw[:cap - outleft.value]


# --- msgunfmt output (PO syntax) -------------------------------------------

_ESCAPES = {"n": "\n", "t": "\t", "r": "\r", '"': '"', "\\": "\\",
            "a": "\a", "b": "\b", "f": "\f", "v": "\v"}


def _unquote(s):
    s = s.strip()
    assert s.startswith('"') and s.endswith('"'), s
    s = s[1:-1]
    out = []
    i = 0
    while i < len(s):
        c = s[i]
        if c == "\\" and i + 1 < len(s):
            n = s[i + 1]
            if n in _ESCAPES:
                out.append(_ESCAPES[n])
                i += 2
                continue
            if n in "01234567":
                j = i + 1
                while j < len(s) and j < i + 4 and s[j] in "01234567":
                    j += 1
                out.append(chr(int(s[i + 1:j], 8)))
                i = j
                continue
        out.append(c)
        i += 1
    return "".join(out)


def read_catalogue(path):
    """Return the msgstr strings of one .mo file, in msgunfmt's order."""
    po = subprocess.run(["msgunfmt", "--no-wrap", str(path)], check=True,
                        capture_output=True).stdout.decode("utf-8")
    strings = []
    entry = {}    # keyword ("msgid", "msgstr[0]", ...) -> joined string
    keyword = None

    def finish():
        # The header entry has an empty msgid; it is metadata, not text.
        if entry.get("msgid", "") != "":
            strings.extend(v for k, v in entry.items() if k.startswith("msgstr"))
        entry.clear()

    for line in po.splitlines():
        if not line.strip() or line.startswith("#"):
            continue
        if line.startswith('"'):
            entry[keyword] += _unquote(line)
            continue
        keyword, _, rest = line.partition(" ")
        if keyword in ("msgid", "msgctxt") and any(
                k.startswith("msgstr") for k in entry):
            finish()
        if not (keyword in ("msgid", "msgctxt", "msgid_plural")
                or keyword.startswith("msgstr")):
            raise ValueError(f"{path}: unexpected line {line!r}")
        entry[keyword] = _unquote(rest)
    finish()
    return strings


# --- line selection --------------------------------------------------------

def is_han(ch):
    o = ord(ch)
    return 0x4E00 <= o <= 0x9FFF or 0x3400 <= o <= 0x4DBF


def usable_line(line):
    if not any(is_han(c) for c in line):
        return False
    # Tabs stay; other C0/C1 controls and DEL do not belong in prose.
    return not any((ord(c) < 0x20 and c != "\t") or 0x7F <= ord(c) <= 0x9F
                   for c in line)


def take_round_robin(queues, to935, from935, stats, target=TARGET_BYTES):
    """Lines from the queues in turn, one group (a message, a paragraph) of
    each at a time, until target bytes: new lines only, and only those that
    glibc turns into code page 935 and back into the same UTF-8."""
    seen = set()
    out = []
    size = 0
    pos = [0] * len(queues)
    while size < target:
        progressed = False
        for qi, q in enumerate(queues):
            if pos[qi] >= len(q):
                continue
            progressed = True
            group = q[pos[qi]]
            pos[qi] += 1
            for ln in group:
                if ln in seen:
                    stats["duplicate"] += 1
                    continue
                seen.add(ln)
                raw = ln.encode("utf-8")
                enc = to935.convert(raw)
                if enc is None:
                    stats["unconvertible"] += 1
                    continue
                if from935.convert(enc) != raw:
                    stats["no_round_trip"] += 1
                    continue
                out.append(ln)
                size += len(raw) + 1
                stats["kept"] += 1
            if size >= target:
                break
        if not progressed:
            break
    return out


def select_lines(catalogues, to935, from935, stats):
    """Round-robin over catalogues, one message's usable lines at a time."""
    queues = []
    for path in catalogues:
        msgs = []
        for text in read_catalogue(path):
            lines = [ln.rstrip(" ") for ln in text.split("\n")]
            msgs.append([ln for ln in lines if ln and usable_line(ln)])
        queues.append([m for m in msgs if m])
    return take_round_robin(queues, to935, from935, stats)


def iconv_file(data, fromcode, tocode):
    return subprocess.run(["iconv", "-f", fromcode, "-t", tocode], input=data,
                          check=True, capture_output=True).stdout


def build():
    """Return {relative path: bytes} of every output."""
    catalogues = sorted(CATALOGUE_DIR.glob("*.mo"))
    if not catalogues:
        sys.exit(f"no catalogues in {CATALOGUE_DIR}")
    to935 = Converter("IBM935", "UTF-8")
    from935 = Converter("UTF-8", "IBM935")
    stats = {"kept": 0, "duplicate": 0, "unconvertible": 0, "no_round_trip": 0}
    lines = select_lines(catalogues, to935, from935, stats)
    text = ("\n".join(lines) + "\n").encode("utf-8")
    sources = "".join(
        f"{hashlib.sha256(p.read_bytes()).hexdigest()}  {p.name}\n"
        for p in catalogues).encode()
    sample = SAMPLE_TEXT.encode("utf-8")
    outputs = {
        "tests/data/zh_text.utf8": text,
        "tests/data/zh_text.cp935": iconv_file(text, "UTF-8", "IBM935"),
        "tests/data/zh_text.sources": sources,
        "examples/sample.utf8": sample,
        "examples/sample.cp935": iconv_file(sample, "UTF-8", "IBM935"),
    }
    # Both texts must come back unchanged through glibc's decoder.
    for name in ("tests/data/zh_text", "examples/sample"):
        back = iconv_file(outputs[name + ".cp935"], "IBM935", "UTF-8")
        if back != outputs[name + ".utf8"]:
            sys.exit(f"{name}: glibc IBM935 -> UTF-8 does not give the text back")
    print(f"lines kept {stats['kept']}, duplicates skipped {stats['duplicate']}, "
          f"unconvertible {stats['unconvertible']}, "
          f"not round-tripping {stats['no_round_trip']}; "
          f"{len(text)} bytes UTF-8, {len(outputs['tests/data/zh_text.cp935'])} "
          f"bytes cp935", file=sys.stderr)
    return outputs


def main():
    ap = argparse.ArgumentParser(description=__doc__.split("\n")[0])
    ap.add_argument("--check", action="store_true",
                    help="compare with the files on disk instead of writing")
    ap.add_argument("--root", type=Path,
                    default=Path(__file__).resolve().parent.parent)
    args = ap.parse_args()
    return write_or_check(build(), args.root, args.check)


def write_or_check(outputs, root, check):
    """Writes {relative path: bytes} under root, each file replaced at once;
    with check, compares instead and returns 1 if any differs."""
    bad = 0
    for rel, data in outputs.items():
        path = root / rel
        if check:
            if not path.exists() or path.read_bytes() != data:
                print(f"differs: {rel}", file=sys.stderr)
                bad += 1
        else:
            path.parent.mkdir(parents=True, exist_ok=True)
            tmp = path.with_suffix(path.suffix + ".tmp")
            tmp.write_bytes(data)
            os.replace(tmp, path)
    return 1 if bad else 0

if __name__ == "__main__":
    sys.exit(main())
