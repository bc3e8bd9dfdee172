// Decoding (code page 935 -> str) through IBM-CP935%UTF-8: the codec
// functions, the error loop that calls Python's handlers at each illegal
// character with the span of its bytes (without the shift bytes in front
// of it, which the module's hex form names), the incremental Decoder, and
// the cuts of a code page 935 input for the block conversion.
#include <cerrno>
#include <cstring>
#include <new>
#include <string>

#include "ebcdic_bytes.h"
#include "ext.h"
#include "icvhost/split.h"

namespace cp935py {

namespace {

// Calls a decoding error handler for input[start..end). The exception is
// made once per call (it holds the whole input) and updated after that.
// Returns the replacement (new reference) and sets *newpos, or null.
PyObject* call_decode_handler(const char* encoding, PyObject*& exc, PyObject* errfn,
                              const char* input, Py_ssize_t len, Py_ssize_t start, Py_ssize_t end,
                              const char* reason, Py_ssize_t* newpos) {
    if (exc == nullptr) {
        exc = PyUnicodeDecodeError_Create(encoding, input, len, start, end, reason);
        if (exc == nullptr) return nullptr;
    } else if (PyUnicodeDecodeError_SetStart(exc, start) < 0 ||
               PyUnicodeDecodeError_SetEnd(exc, end) < 0 ||
               PyUnicodeDecodeError_SetReason(exc, reason) < 0) {
        return nullptr;
    }
    PyObject* res = PyObject_CallOneArg(errfn, exc);
    if (res == nullptr) return nullptr;
    PyObject* rep = nullptr;
    Py_ssize_t pos = 0;
    if (!PyTuple_Check(res) || PyTuple_GET_SIZE(res) != 2 ||
        !PyUnicode_Check(PyTuple_GET_ITEM(res, 0)) || !PyLong_Check(PyTuple_GET_ITEM(res, 1))) {
        Py_DECREF(res);
        PyErr_SetString(PyExc_TypeError, "decoding error handler must return (str, int) tuple");
        return nullptr;
    }
    rep = PyTuple_GET_ITEM(res, 0);
    pos = PyLong_AsSsize_t(PyTuple_GET_ITEM(res, 1));
    if (pos == -1 && PyErr_Occurred()) {
        Py_DECREF(res);
        return nullptr;
    }
    if (pos < 0) pos += len;
    if (pos < 0 || pos > len) {
        Py_DECREF(res);
        PyErr_Format(PyExc_IndexError, "position %zd from error handler out of bounds", pos);
        return nullptr;
    }
    Py_INCREF(rep);
    Py_DECREF(res);
    *newpos = pos;
    return rep;
}

// Appends a handler's replacement text as UTF-8; lone surrogates (from
// surrogateescape) in their three-byte form, decoded back at the end.
bool append_text_utf8(PyObject* text, Buf& out, bool* surrogates) {
    Py_ssize_t n = 0;
    const char* s = PyUnicode_AsUTF8AndSize(text, &n);
    if (s != nullptr) {
        out.append(s, static_cast<size_t>(n));
        return true;
    }
    PyErr_Clear();
    PyObject* b = PyUnicode_AsEncodedString(text, "utf-8", "surrogatepass");
    if (b == nullptr) return false;
    out.append(PyBytes_AS_STRING(b), static_cast<size_t>(PyBytes_GET_SIZE(b)));
    Py_DECREF(b);
    *surrogates = true;
    return true;
}

// ---------------------------------------------------------------- decoding

// A decoding converter in a known state, with what the decode loop needs.
struct DecodeJob {
    Converter* conv;
    int bits;  // behaviour word for the handler
    Handler handler;
    const char* errors;
    const char* encoding;
    bool lf;
    int start_state;  // reader state at input[0] (for moves of the handler)
};

// Converts with the GIL released when the input is large.
icvhost::Outcome run_maybe_nogil(Converter& conv, const unsigned char* in, size_t len, Buf& out,
                                 size_t hint) {
    if (len < kReleaseGil) return cp935py::run(conv, in, len, out, hint);
    icvhost::Outcome rr;
    bool oom = false;
    Py_BEGIN_ALLOW_THREADS;
    try {
        rr = cp935py::run(conv, in, len, out, hint);
    } catch (const std::bad_alloc&) { oom = true; }
    Py_END_ALLOW_THREADS;
    if (oom) throw std::bad_alloc();
    return rr;
}

// Decodes input[0..len) (the converter in job.start_state) into UTF-8 in
// out. Not final: a character cut at the end stays unconverted and *used
// tells how far the input was taken. Returns false with a Python error set.
bool decode_loop(DecodeJob& job, const unsigned char* input, size_t len, bool final, Buf& out,
                 Buf& scratch, size_t* used, bool* surrogates) {
    PyObject* exc = nullptr;
    PyObject* errfn = nullptr;
    bool ok = true;
    size_t pos = 0;
    for (;;) {
        const size_t from = out.size();
        icvhost::Outcome rr =
            run_maybe_nogil(*job.conv, input + pos, len - pos, out, (len - pos) * 3 / 2 + 16);
        if (job.lf) cp935py::swap_newlines_tail(out, from, scratch);
        pos += rr.consumed;
        if (rr.err == 0) break;
        size_t start = pos;
        size_t end;
        const char* reason;
        if (rr.err == EINVAL) {
            if (!final) break;
            end = len;
            reason = "incomplete multibyte sequence";
        } else if (rr.err == EILSEQ) {
            end = start + cp935py::illegal_span(*job.conv, job.bits, input + start, len - start);
            reason = "illegal multibyte sequence";
        } else {
            errno = rr.err;
            PyErr_SetFromErrno(PyExc_OSError);
            ok = false;
            break;
        }
        // The handler's span begins at the character itself: shift bytes read
        // in front of it only set the mode it is read in (its own bytes never
        // begin with one; a trail byte may be one). The package's hex form
        // (here for a character cut by the end) names them as the module's does.
        if (job.handler != Handler::kHex)
            while (end - start > 1 && (input[start] == ebcdic::SO || input[start] == ebcdic::SI))
                ++start;
        if (errfn == nullptr) {
            errfn = PyCodec_LookupError(job.errors);
            if (errfn == nullptr) {
                ok = false;
                break;
            }
        }
        Py_ssize_t newpos = 0;
        PyObject* rep =
            call_decode_handler(job.encoding, exc, errfn, reinterpret_cast<const char*>(input),
                                static_cast<Py_ssize_t>(len), static_cast<Py_ssize_t>(start),
                                static_cast<Py_ssize_t>(end), reason, &newpos);
        if (rep == nullptr) {
            ok = false;
            break;
        }
        ok = append_text_utf8(rep, out, surrogates);
        Py_DECREF(rep);
        if (!ok) break;
        if (rr.err == EINVAL) {
            // The cut character ends the input; a handler that moves back
            // makes the rest be read again from the state where it points.
            if (static_cast<size_t>(newpos) >= len) {
                pos = len;
                job.conv->reset();
                break;
            }
        }
        if (static_cast<size_t>(newpos) != end || rr.err == EINVAL) {
            // The handler moved elsewhere: the reader's state there is the one
            // a conversion of everything before it (illegal input discarded)
            // from this call's start reaches.
            job.conv->reset();
            job.conv->set_behavior(icvhost::kIllegalDiscard);
            icvhost::enter_reader_state(*job.conv, job.start_state);
            Buf dropped;
            cp935py::run(*job.conv, input, static_cast<size_t>(newpos), dropped, 64);
            job.conv->set_behavior(job.bits);
        }
        pos = static_cast<size_t>(newpos);
    }
    Py_XDECREF(exc);
    Py_XDECREF(errfn);
    *used = pos;
    return ok;
}

// The str of the UTF-8 in out (lone surrogates from handlers included),
// built directly: the module writes well-formed UTF-8, so one measuring
// pass and one widening pass replace the interpreter's full decoder.
PyObject* utf8_to_str(const Buf& out, bool surrogates) {
    const unsigned char* p = reinterpret_cast<const unsigned char*>(out.data());
    const size_t n = out.size();
    if (n == 0) return PyUnicode_New(0, 0);
    const cp935py::Utf8Measure m = cp935py::utf8_measure(p, n);
    if (m.valid) {
        PyObject* s = PyUnicode_New(static_cast<Py_ssize_t>(m.chars), m.max_char);
        if (s == nullptr) return nullptr;
        if (m.max_char == 0x7F) {
            std::memcpy(PyUnicode_DATA(s), p, n);
            return s;
        }
        const int unit = m.max_char == 0xFF ? 1 : m.max_char == 0xFFFF ? 2 : 4;
        void* dst = PyUnicode_DATA(s);
        if (n >= kReleaseGil) {
            Py_BEGIN_ALLOW_THREADS;
            cp935py::utf8_widen(p, n, dst, unit, m.chars);
            Py_END_ALLOW_THREADS;
        } else {
            cp935py::utf8_widen(p, n, dst, unit, m.chars);
        }
        return s;
    }
    return PyUnicode_DecodeUTF8(reinterpret_cast<const char*>(p), static_cast<Py_ssize_t>(n),
                                surrogates ? "surrogatepass" : nullptr);
}

}  // namespace

// decode(data, errors=None) and decode_lf(...) -> (str, consumed). Called
// for every bytes.decode("cp935"): positional arguments only, parsed by hand.
PyObject* decode_impl(PyObject* const* args, Py_ssize_t nargs, bool lf) {
    if (nargs < 1 || nargs > 2) {
        PyErr_SetString(PyExc_TypeError, "decode(data, errors=None)");
        return nullptr;
    }
    const char* errors = nullptr;
    if (!errors_arg(args, nargs, 1, &errors)) return nullptr;
    Py_buffer view;
    if (PyObject_GetBuffer(args[0], &view, PyBUF_SIMPLE) < 0) return nullptr;
    PyObject* result = nullptr;
    try {
        const Handler h = handler_of(errors);
        Lease lease(false, decode_bits(h));
        DecodeJob job{&lease.conv(),
                      decode_bits(h),
                      h,
                      errors ? errors : "strict",
                      encoding_name(lf),
                      lf,
                      icvhost::kReaderSingle};
        size_t used = 0;
        bool surrogates = false;
        if (decode_loop(job, static_cast<const unsigned char*>(view.buf),
                        static_cast<size_t>(view.len), true, lease.out(), lease.scratch(), &used,
                        &surrogates))
            result = codec_result(utf8_to_str(lease.out(), surrogates), view.len);
    } catch (const icvhost::Error& e) { set_host_error(e); } catch (const std::bad_alloc&) {
        PyErr_NoMemory();
    }
    PyBuffer_Release(&view);
    return result;
}

PyObject* py_decode(PyObject*, PyObject* const* args, Py_ssize_t nargs) {
    return decode_impl(args, nargs, false);
}

PyObject* py_decode_lf(PyObject*, PyObject* const* args, Py_ssize_t nargs) {
    return decode_impl(args, nargs, true);
}

namespace {

// ---------------------------------------------------------------- Decoder

// The incremental decoder: its own converter, the shift state in it and the
// bytes of a cut character kept for the next call.
struct DecoderObject {
    CodecObject codec;  // first: the object's head
    std::string* pending;
    Handler handler;
};

int decoder_init(DecoderObject* self, PyObject* args, PyObject* kwargs) {
    if (codec_init(self->codec, args, kwargs, "Decoder", false, &self->handler) < 0) return -1;
    delete self->pending;
    self->pending = new (std::nothrow) std::string();
    if (self->pending == nullptr) {
        PyErr_NoMemory();
        return -1;
    }
    return 0;
}

void decoder_dealloc(DecoderObject* self) {
    codec_clear(self->codec);
    delete self->pending;
    free_object(reinterpret_cast<PyObject*>(self));
}

// The mode of an incremental decoder's converter between calls (which
// never end right after shift bytes, so the mode is all its state), read
// through the probe and put back: icvhost::kReaderSingle or icvhost::kReaderDouble.
int read_mode(Converter& conv, int bits) {
    const int s = icvhost::read_reader_state(conv, bits);
    const int mode =
        s != icvhost::kReaderUnknown && (s & 1) ? icvhost::kReaderDouble : icvhost::kReaderSingle;
    icvhost::enter_reader_state(conv, mode);
    return mode;
}

bool decoder_ready(DecoderObject* self) { return codec_ready(self->codec, "Decoder"); }

PyObject* decoder_decode(DecoderObject* self, PyObject* args, PyObject* kwargs) {
    static const char* kwlist[] = {"input", "final", nullptr};
    Py_buffer view;
    int final = 0;
    if (!PyArg_ParseTupleAndKeywords(args, kwargs, "y*|p:decode", const_cast<char**>(kwlist), &view,
                                     &final))
        return nullptr;
    if (!decoder_ready(self)) {
        PyBuffer_Release(&view);
        return nullptr;
    }
    self->codec.busy = true;
    PyObject* result = nullptr;
    try {
        // The bytes of a cut character go in front of the new input.
        std::string joined;
        const unsigned char* in = static_cast<const unsigned char*>(view.buf);
        size_t len = static_cast<size_t>(view.len);
        if (!self->pending->empty()) {
            joined = *self->pending;
            joined.append(static_cast<const char*>(view.buf), static_cast<size_t>(view.len));
            in = reinterpret_cast<const unsigned char*>(joined.data());
            len = joined.size();
        }
        // Shift bytes at the end wait for what follows them: read together
        // with an illegal character they belong to its span and hex form.
        size_t held = 0;
        if (!final)
            while (held < len &&
                   (in[len - 1 - held] == ebcdic::SO || in[len - 1 - held] == ebcdic::SI))
                ++held;
        // A handler of its own may move the position back; it is then read
        // again from the state at this call's start, so find that state.
        int start_state = icvhost::kReaderSingle;
        if (self->handler == Handler::kOther)
            start_state = read_mode(*self->codec.conv, self->codec.bits);
        DecodeJob job{self->codec.conv,
                      self->codec.bits,
                      self->handler,
                      self->codec.errors,
                      encoding_name(self->codec.lf),
                      self->codec.lf,
                      start_state};
        Buf out;
        Buf scratch;
        size_t used = 0;
        bool surrogates = false;
        if (decode_loop(job, in, len - held, final != 0, out, scratch, &used, &surrogates)) {
            std::string rest(reinterpret_cast<const char*>(in) + used, len - used);
            *self->pending = std::move(rest);
            if (final) {
                self->pending->clear();
                self->codec.conv->reset();
            }
            result = utf8_to_str(out, surrogates);
        }
    } catch (const icvhost::Error& e) { set_host_error(e); } catch (const std::bad_alloc&) {
        PyErr_NoMemory();
    }
    self->codec.busy = false;
    PyBuffer_Release(&view);
    return result;
}

PyObject* decoder_getstate(DecoderObject* self, PyObject*) {
    if (!decoder_ready(self)) return nullptr;
    const int s = read_mode(*self->codec.conv, self->codec.bits);
    return Py_BuildValue("(y#i)", self->pending->data(),
                         static_cast<Py_ssize_t>(self->pending->size()),
                         s == icvhost::kReaderDouble ? 1 : 0);
}

PyObject* decoder_setstate(DecoderObject* self, PyObject* state) {
    if (!decoder_ready(self)) return nullptr;
    if (!PyTuple_Check(state)) {
        PyErr_Format(PyExc_TypeError, "decoder state must be a (bytes, int) tuple, not %.100s",
                     Py_TYPE(state)->tp_name);
        return nullptr;
    }
    const char* buf = nullptr;
    Py_ssize_t n = 0;
    PyObject* mode = nullptr;
    if (!PyArg_ParseTuple(state, "y#O!:setstate", &buf, &n, &PyLong_Type, &mode)) return nullptr;
    int overflow = 0;
    const long s = PyLong_AsLongAndOverflow(mode, &overflow);
    if (s == -1 && PyErr_Occurred()) return nullptr;
    if (overflow != 0 || s < 0 || s > 1) {
        PyErr_Format(PyExc_ValueError, "invalid decoder state: shift state %R is not 0 or 1", mode);
        return nullptr;
    }
    self->codec.conv->reset();
    icvhost::enter_reader_state(*self->codec.conv,
                                s == 1 ? icvhost::kReaderDouble : icvhost::kReaderSingle);
    self->pending->assign(buf, static_cast<size_t>(n));
    Py_RETURN_NONE;
}

PyObject* decoder_reset(DecoderObject* self, PyObject*) {
    if (!decoder_ready(self)) return nullptr;
    self->codec.conv->reset();
    self->pending->clear();
    Py_RETURN_NONE;
}

PyMethodDef decoder_methods[] = {
    {"decode", reinterpret_cast<PyCFunction>(reinterpret_cast<void (*)()>(decoder_decode)),
     METH_VARARGS | METH_KEYWORDS, "decode(input, final=False) -> str"},
    {"getstate", reinterpret_cast<PyCFunction>(decoder_getstate), METH_NOARGS,
     "getstate() -> (pending bytes, shift state)"},
    {"setstate", reinterpret_cast<PyCFunction>(decoder_setstate), METH_O,
     "setstate((pending bytes, shift state))"},
    {"reset", reinterpret_cast<PyCFunction>(decoder_reset), METH_NOARGS, "reset()"},
    {nullptr, nullptr, 0, nullptr}};

PyType_Slot decoder_slots[] = {
    {Py_tp_doc, const_cast<char*>("Incremental cp935 decoder: Decoder(errors='strict', lf=False)")},
    {Py_tp_new, reinterpret_cast<void*>(PyType_GenericNew)},
    {Py_tp_init, reinterpret_cast<void*>(decoder_init)},
    {Py_tp_dealloc, reinterpret_cast<void*>(decoder_dealloc)},
    {Py_tp_methods, decoder_methods},
    {0, nullptr}};

}  // namespace

PyType_Spec decoder_spec = {"cp935._cp935.Decoder", sizeof(DecoderObject), 0, Py_TPFLAGS_DEFAULT,
                            decoder_slots};

// guess_block_start(data, cut, lookback) -> (cut, state)
PyObject* py_guess_block_start(PyObject*, PyObject* args) {
    Py_buffer view;
    Py_ssize_t cut = 0;
    Py_ssize_t lookback = 0;
    if (!PyArg_ParseTuple(args, "y*nn:guess_block_start", &view, &cut, &lookback)) return nullptr;
    if (cut < 0 || cut > view.len || lookback < 0) {
        PyBuffer_Release(&view);
        PyErr_SetString(PyExc_ValueError, "cut outside the data");
        return nullptr;
    }
    cp935py::BlockStart bs =
        cp935py::guess_block_start(static_cast<const unsigned char*>(view.buf),
                                   static_cast<size_t>(cut), static_cast<size_t>(lookback));
    PyBuffer_Release(&view);
    return Py_BuildValue("(ni)", static_cast<Py_ssize_t>(bs.cut), bs.state);
}

// host_cut(data, first_shift, from, limit) -> the host splitter's first cut
// in [from, limit) (limit when there is none): a place where a converter in
// its initial state reads on exactly as one call does.
PyObject* py_host_cut(PyObject*, PyObject* args) {
    Py_buffer view;
    Py_ssize_t first_shift = 0;
    Py_ssize_t from = 0;
    Py_ssize_t limit = 0;
    if (!PyArg_ParseTuple(args, "y*nnn:host_cut", &view, &first_shift, &from, &limit))
        return nullptr;
    if (first_shift < 0 || from < 0 || limit < from || limit > view.len) {
        PyBuffer_Release(&view);
        PyErr_SetString(PyExc_ValueError, "range outside the data");
        return nullptr;
    }
    const size_t cut = icvhost::split_next_cut(
        static_cast<const unsigned char*>(view.buf), static_cast<size_t>(view.len),
        static_cast<size_t>(first_shift), static_cast<size_t>(from), static_cast<size_t>(limit));
    PyBuffer_Release(&view);
    return PyLong_FromSize_t(cut);
}

// host_cut_utf8(data, from, limit) -> the host splitter's first cut of UTF-8

}  // namespace cp935py
