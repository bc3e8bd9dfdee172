"""The two peer converters of the EBCDIC double-byte pages, called as black
boxes through ctypes: the C library's iconv(3) and ICU's ucnv C API.

Both are used one code or one character at a time from the initial state
(fresh state for every call, flushed at the end), so an answer never
depends on what came before.  An answer is the bytes or the code points the
peer wrote, or None when it refused the input (any error, or input left
over).

Python 3 standard library only; ICU is found as libicuuc of any version.
"""

import ctypes
import ctypes.util
import glob
import os
import re
import struct

_SIZE_T_ERROR = ctypes.c_size_t(-1).value


class Unavailable(Exception):
    pass


# --- the C library's iconv --------------------------------------------------

_libc = ctypes.CDLL(ctypes.util.find_library("c") or "libc.so.6", use_errno=True)
_libc.iconv_open.restype = ctypes.c_void_p
_libc.iconv_open.argtypes = [ctypes.c_char_p, ctypes.c_char_p]
_libc.iconv.restype = ctypes.c_size_t
_libc.iconv.argtypes = [ctypes.c_void_p,
                        ctypes.POINTER(ctypes.c_void_p), ctypes.POINTER(ctypes.c_size_t),
                        ctypes.POINTER(ctypes.c_void_p), ctypes.POINTER(ctypes.c_size_t)]
_libc.iconv_close.argtypes = [ctypes.c_void_p]


class Glibc:
    """One iconv descriptor tocode <- fromcode, reset before each call."""

    def __init__(self, tocode, fromcode, out_size=1 << 12):
        cd = _libc.iconv_open(tocode.encode(), fromcode.encode())
        if cd is None or cd == _SIZE_T_ERROR:
            raise Unavailable("iconv_open(%s, %s): %s"
                              % (tocode, fromcode, os.strerror(ctypes.get_errno())))
        self.cd = cd
        self.name = fromcode if tocode.upper().startswith(("UTF", "UCS")) else tocode
        self._in = ctypes.create_string_buffer(64)
        self._out = ctypes.create_string_buffer(out_size)
        self._ip, self._op = ctypes.c_void_p(), ctypes.c_void_p()
        self._il, self._ol = ctypes.c_size_t(), ctypes.c_size_t()
        self._args = (ctypes.byref(self._ip), ctypes.byref(self._il),
                      ctypes.byref(self._op), ctypes.byref(self._ol))

    def convert(self, data):
        """bytes written for data (whole input, then the flush), or None."""
        if len(data) > len(self._in):
            self._in = ctypes.create_string_buffer(len(data))
        ctypes.memmove(self._in, data, len(data))
        _libc.iconv(self.cd, None, None, None, None)
        self._ip.value = ctypes.addressof(self._in)
        self._il.value = len(data)
        self._op.value = ctypes.addressof(self._out)
        self._ol.value = len(self._out)
        if _libc.iconv(self.cd, *self._args) == _SIZE_T_ERROR or self._il.value:
            return None
        if _libc.iconv(self.cd, None, None, self._args[2], self._args[3]) == _SIZE_T_ERROR:
            return None
        return self._out.raw[:len(self._out) - self._ol.value]

    def close(self):
        _libc.iconv_close(self.cd)


class GlibcDecoder:
    """Code page bytes -> tuple of code points through glibc."""

    def __init__(self, page):
        self.conv = Glibc("UTF-32LE", "IBM%d" % page)

    def decode(self, data):
        out = self.conv.convert(data)
        if out is None:
            return None
        return struct.unpack("<%dI" % (len(out) // 4), out)


class GlibcEncoder:
    """Code points -> code page bytes through glibc (from UTF-8)."""

    def __init__(self, page):
        self.conv = Glibc("IBM%d" % page, "UTF-8")

    def encode(self, text):
        return self.conv.convert(text.encode("utf-8", "surrogatepass"))


# --- ICU's ucnv ---------------------------------------------------------------

def _load_icu():
    paths = sorted(glob.glob("/usr/lib/*/libicuuc.so.*") + glob.glob("/usr/lib/libicuuc.so.*")
                   + glob.glob("/usr/local/lib/libicuuc.so.*"))
    found = ctypes.util.find_library("icuuc")
    for path in ([found] if found else []) + paths:
        try:
            lib = ctypes.CDLL(path)
        except OSError:
            continue
        m = re.search(r"\.so\.(\d+)", os.path.realpath(path))
        for suffix in (["_" + m.group(1)] if m else []) + [""]:
            if hasattr(lib, "ucnv_open" + suffix):
                return lib, suffix
    raise Unavailable("no libicuuc with ucnv_open")


_icu = None


def _icu_lib():
    global _icu
    if _icu is None:
        lib, sfx = _load_icu()
        f = {}
        for name, res, args in (
                ("ucnv_open", ctypes.c_void_p, [ctypes.c_char_p, ctypes.POINTER(ctypes.c_int)]),
                ("ucnv_close", None, [ctypes.c_void_p]),
                ("ucnv_getName", ctypes.c_char_p, [ctypes.c_void_p, ctypes.POINTER(ctypes.c_int)]),
                ("ucnv_setFallback", None, [ctypes.c_void_p, ctypes.c_byte]),
                ("ucnv_setToUCallBack", None, [ctypes.c_void_p, ctypes.c_void_p, ctypes.c_void_p,
                                               ctypes.c_void_p, ctypes.c_void_p,
                                               ctypes.POINTER(ctypes.c_int)]),
                ("ucnv_setFromUCallBack", None, [ctypes.c_void_p, ctypes.c_void_p, ctypes.c_void_p,
                                                 ctypes.c_void_p, ctypes.c_void_p,
                                                 ctypes.POINTER(ctypes.c_int)]),
                ("ucnv_toUChars", ctypes.c_int32, [ctypes.c_void_p, ctypes.c_void_p, ctypes.c_int32,
                                                   ctypes.c_void_p, ctypes.c_int32,
                                                   ctypes.POINTER(ctypes.c_int)]),
                ("ucnv_fromUChars", ctypes.c_int32, [ctypes.c_void_p, ctypes.c_void_p,
                                                     ctypes.c_int32, ctypes.c_void_p,
                                                     ctypes.c_int32, ctypes.POINTER(ctypes.c_int)]),
                ("ucnv_convertEx", None, [ctypes.c_void_p, ctypes.c_void_p,
                                          ctypes.POINTER(ctypes.c_void_p), ctypes.c_void_p,
                                          ctypes.POINTER(ctypes.c_void_p), ctypes.c_void_p,
                                          ctypes.c_void_p, ctypes.POINTER(ctypes.c_void_p),
                                          ctypes.POINTER(ctypes.c_void_p), ctypes.c_void_p,
                                          ctypes.c_byte, ctypes.c_byte,
                                          ctypes.POINTER(ctypes.c_int)]),
                ("ucnv_toAlgorithmic", ctypes.c_int32, [ctypes.c_int, ctypes.c_void_p,
                                                        ctypes.c_void_p, ctypes.c_int32,
                                                        ctypes.c_void_p, ctypes.c_int32,
                                                        ctypes.POINTER(ctypes.c_int)]),
                ("ucnv_fromAlgorithmic", ctypes.c_int32, [ctypes.c_void_p, ctypes.c_int,
                                                          ctypes.c_void_p, ctypes.c_int32,
                                                          ctypes.c_void_p, ctypes.c_int32,
                                                          ctypes.POINTER(ctypes.c_int)]),
                ("u_getVersion", None, [ctypes.c_void_p])):
            fn = getattr(lib, name + sfx)
            fn.restype, fn.argtypes = res, args
            f[name] = fn
        f["to_stop"] = ctypes.cast(getattr(lib, "UCNV_TO_U_CALLBACK_STOP" + sfx), ctypes.c_void_p)
        f["from_stop"] = ctypes.cast(getattr(lib, "UCNV_FROM_U_CALLBACK_STOP" + sfx),
                                     ctypes.c_void_p)
        _icu = f
    return _icu


def icu_version():
    f = _icu_lib()
    v = (ctypes.c_uint8 * 4)()
    f["u_getVersion"](v)
    return ".".join(str(x) for x in v[:3])


class Icu:
    """One ICU converter with stop callbacks both ways (an unmapped or
    illegal input is an error, not a substitution).  fallback: whether
    from-Unicode uses the converter's fallback mappings (ICU's default is
    not to)."""

    def __init__(self, name, fallback=False, out_units=1 << 12):
        self.f = f = _icu_lib()
        err = ctypes.c_int(0)
        self.cnv = f["ucnv_open"](name.encode(), ctypes.byref(err))
        if err.value > 0 or not self.cnv:
            raise Unavailable("ucnv_open(%s): error %d" % (name, err.value))
        self.name = f["ucnv_getName"](self.cnv, ctypes.byref(err)).decode()
        f["ucnv_setToUCallBack"](self.cnv, f["to_stop"], None, None, None, ctypes.byref(err))
        f["ucnv_setFromUCallBack"](self.cnv, f["from_stop"], None, None, None, ctypes.byref(err))
        f["ucnv_setFallback"](self.cnv, 1 if fallback else 0)
        if err.value > 0:
            raise Unavailable("%s: callbacks: error %d" % (name, err.value))
        self._err = ctypes.c_int(0)
        self._u = (ctypes.c_uint16 * out_units)()
        self._b = ctypes.create_string_buffer(out_units)
        self._in = ctypes.create_string_buffer(64)

    def decode(self, data):
        """bytes -> tuple of code points, or None."""
        if len(data) > len(self._in):
            self._in = ctypes.create_string_buffer(len(data))
        ctypes.memmove(self._in, data, len(data))
        self._err.value = 0
        n = self.f["ucnv_toUChars"](self.cnv, self._u, len(self._u), self._in, len(data),
                                    ctypes.byref(self._err))
        if self._err.value > 0:
            return None
        s = struct.pack("<%dH" % n, *self._u[:n]).decode("utf-16-le", "surrogatepass")
        return tuple(ord(c) for c in s)

    def encode(self, text):
        """str -> bytes, or None."""
        units = text.encode("utf-16-le", "surrogatepass")
        if len(units) > len(self._in):
            self._in = ctypes.create_string_buffer(len(units))
        ctypes.memmove(self._in, units, len(units))
        self._err.value = 0
        n = self.f["ucnv_fromUChars"](self.cnv, self._b, len(self._b), self._in,
                                      len(units) // 2, ctypes.byref(self._err))
        if self._err.value > 0:
            return None
        return self._b.raw[:n]

    def close(self):
        self.f["ucnv_close"](self.cnv)
