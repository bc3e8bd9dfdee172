// _cp935: the native part of the cp935 Python codec. Converts through the
// project's converter modules, loaded by the host library: decoding with
// IBM-CP935%UTF-8, encoding with UTF-8%IBM-CP935.
//
// Each thread keeps one converter per direction open and resets it after
// every call (opening one costs far more than a short conversion). Error
// handlers that the module has as behaviours (strict, ignore, replace and
// the package's hex form) run inside the module; any other handler is
// called at each illegal character with the span of its bytes (without the
// shift bytes in front of it, which the module's hex form names).
#define PY_SSIZE_T_CLEAN
#include <Python.h>

#include <pthread.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "codec_core.h"
#include "icvhost/host.h"
#include "str_utf8.h"
#if __has_include("icvhost/split.h")
// The host's block splitter (iconv935 -j): where it may cut an input.
#include "icvhost/split.h"
#define CP935_HOST_SPLITTER 1
#endif

namespace {

using cp935py::Buf;
using icvhost::Converter;
using icvhost::Module;

constexpr size_t kReleaseGil = 64 * 1024;  // inputs at least this long convert without the GIL
constexpr size_t kKeepBuffer = 4 * 1024 * 1024;  // per-thread buffers kept between calls
constexpr const char* kHexHandler = "cp935-hex";

// Whole texts of at least this many bytes (of the str's storage) are
// encoded on several threads (set_threads; 0 is the default: one per core,
// up to 8).
constexpr size_t kParallelBytes = 1 << 20;
constexpr unsigned kDefaultMaxThreads = 8;
std::atomic<unsigned> g_threads{0};
// kParallelBytes but in the tests (_set_parallel_bytes), which use small
// texts so that they stay quick under the sanitizers.
std::atomic<size_t> g_parallel_bytes{kParallelBytes};
std::atomic<unsigned long> g_parallel_texts{0};  // encoded so (for tests)

// The threads for converting `bytes` bytes at once: 1 below the threshold,
// else as set, at most one per quarter of the threshold.
unsigned parallel_threads(size_t bytes) {
    const size_t from = g_parallel_bytes.load(std::memory_order_relaxed);
    if (bytes < from) return 1;
    unsigned t = g_threads.load(std::memory_order_relaxed);
    if (t == 0) t = std::min(kDefaultMaxThreads, std::max(1u, std::thread::hardware_concurrency()));
    return static_cast<unsigned>(std::min<size_t>(t, bytes / std::max<size_t>(1, from / 4)));
}

std::shared_ptr<const Module> g_decoder_module;
std::shared_ptr<const Module> g_encoder_module;

// ---------------------------------------------------------------- errors

enum class Handler { kStrict, kIgnore, kReplace, kHex, kOther };

Handler handler_of(const char* errors) {
    if (errors == nullptr || std::strcmp(errors, "strict") == 0) return Handler::kStrict;
    if (std::strcmp(errors, "ignore") == 0) return Handler::kIgnore;
    if (std::strcmp(errors, "replace") == 0) return Handler::kReplace;
    if (std::strcmp(errors, kHexHandler) == 0) return Handler::kHex;
    return Handler::kOther;
}

// The host's policy of a handler the module carries out itself ("ignore"
// omits, "replace" substitutes); encoding, the hex handler also restores the
// escapes that decoding wrote.
icvhost::Policy handler_policy(Handler h, icvhost::Direction d) {
    icvhost::Policy p;
    p.on_error = h == Handler::kIgnore    ? icvhost::OnError::kOmit
                 : h == Handler::kReplace ? icvhost::OnError::kSubstitute
                 : h == Handler::kHex     ? icvhost::OnError::kHex
                                          : icvhost::OnError::kStop;
    p.restore = h == Handler::kHex && d == icvhost::Direction::kEncode;
    return p;
}

// Behaviour word of the decoding module for a handler it carries out itself.
int decode_bits(Handler h) {
    return icvhost::behavior_word(icvhost::Direction::kDecode,
                                  handler_policy(h, icvhost::Direction::kDecode));
}

// Behaviour word of the encoding module. A character that code page 935
// lacks (a lone surrogate too) is non-identical to the module: replaced by
// 0x6F ("?", as Python's replace handler does), dropped or written in the
// hex form; the call's result counts such characters.
int encode_bits(Handler h) {
    return icvhost::behavior_word(icvhost::Direction::kEncode,
                                  handler_policy(h, icvhost::Direction::kEncode));
}

// Handlers the encoding module carries out itself.
bool encode_native(Handler h) {
    return h == Handler::kIgnore || h == Handler::kReplace || h == Handler::kHex;
}

void set_host_error(const icvhost::Error& e) {
    PyErr_SetString(e.err() == ENOMEM ? PyExc_MemoryError : PyExc_OSError, e.what());
}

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
cp935py::RunResult run_maybe_nogil(Converter& conv, const unsigned char* in, size_t len, Buf& out,
                                   size_t hint) {
    if (len < kReleaseGil) return cp935py::run(conv, in, len, out, hint);
    cp935py::RunResult rr;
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
        cp935py::RunResult rr =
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
            while (end - start > 1 && (input[start] == 0x0E || input[start] == 0x0F)) ++start;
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
            cp935py::enter_state(*job.conv, job.start_state);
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

// The per-thread converters and buffers.
struct ThreadState {
    std::optional<Converter> dec;
    std::optional<Converter> enc;
    int dec_bits = 0;
    int enc_bits = 0;
    bool busy = false;  // an error handler may call the codec again
    Buf out;
    Buf scratch;
    Buf chunk;  // UTF-8 of a chunk of a str being encoded (no Python code runs meanwhile)
};
// Made at a thread's first conversion and deleted when the thread ends
// (through a thread-specific key: the thread-local pointer itself has no
// destructor, so nothing runs on the thread's TLS block as it goes away).
pthread_key_t g_state_key;
thread_local ThreadState* t_state = nullptr;

void delete_thread_state(void* p) { delete static_cast<ThreadState*>(p); }

ThreadState& thread_state() {
    if (t_state == nullptr) {
        ThreadState* ts = new ThreadState();
        if (pthread_setspecific(g_state_key, ts) != 0) {
            delete ts;
            throw std::bad_alloc();
        }
        t_state = ts;
    }
    return *t_state;
}

// Borrows the thread's converter for one call, or a private one when the
// thread's is in use (a handler converting from inside a conversion).
class Lease {
  public:
    Lease(bool encoder, int bits) {
        ThreadState& ts = thread_state();
        ts_ = &ts;
        const auto& module = encoder ? g_encoder_module : g_decoder_module;
        if (!module)
            throw icvhost::Error(encoder ? "the encoding module UTF-8%IBM-CP935.so was not found"
                                         : "the decoding module IBM-CP935%UTF-8.so was not found",
                                 ENOENT);
        if (ts.busy) {
            own_.emplace(Converter::open(module, bits));
            conv_ = &*own_;
            out_ = &own_out_;
            scratch_ = &own_scratch_;
            return;
        }
        std::optional<Converter>& slot = encoder ? ts.enc : ts.dec;
        int& cur = encoder ? ts.enc_bits : ts.dec_bits;
        if (!slot || &slot->module() != module.get()) {
            slot.reset();
            slot.emplace(Converter::open(module, bits));
            cur = bits;
        } else if (cur != bits) {
            slot->set_behavior(bits);
            cur = bits;
        }
        ts.busy = true;
        shared_ = true;
        conv_ = &*slot;
        out_ = &ts.out;
        scratch_ = &ts.scratch;
        out_->clear();
    }
    ~Lease() {
        if (!initial_) conv_->reset();
        if (shared_) {
            // (The loops set back any behaviour word they change.)
            ts_->out.trim(kKeepBuffer);
            ts_->scratch.trim(kKeepBuffer);
            ts_->busy = false;
        }
    }
    Converter& conv() { return *conv_; }
    Buf& out() { return *out_; }
    Buf& scratch() { return *scratch_; }
    // The thread's buffer of the encode fast path (no Python code runs while
    // it is in use, so a nested call's lease shares it).
    Buf& chunk() { return ts_->chunk; }
    // The call left the converter in its initial state: no reset needed.
    void keep_state() { initial_ = true; }

  private:
    ThreadState* ts_ = nullptr;
    bool shared_ = false;
    bool initial_ = false;
    Converter* conv_ = nullptr;
    Buf* out_ = nullptr;
    Buf* scratch_ = nullptr;
    std::optional<Converter> own_;
    Buf own_out_;
    Buf own_scratch_;
};

const char* encoding_name(bool lf) { return lf ? "cp935-lf" : "cp935"; }

// (str or bytes, consumed): what a codec's decode and encode functions return.
PyObject* codec_result(PyObject* value, Py_ssize_t consumed) {
    if (value == nullptr) return nullptr;
    PyObject* n = PyLong_FromSsize_t(consumed);
    PyObject* t = n != nullptr ? PyTuple_New(2) : nullptr;
    if (t == nullptr) {
        Py_DECREF(value);
        Py_XDECREF(n);
        return nullptr;
    }
    PyTuple_SET_ITEM(t, 0, value);
    PyTuple_SET_ITEM(t, 1, n);
    return t;
}

// The errors argument of a codec function: None or a str.
bool errors_arg(PyObject* const* args, Py_ssize_t nargs, int i, const char** errors) {
    *errors = nullptr;
    if (nargs <= i || args[i] == Py_None) return true;
    if (!PyUnicode_Check(args[i])) {
        PyErr_SetString(PyExc_TypeError, "errors must be a str or None");
        return false;
    }
    *errors = PyUnicode_AsUTF8(args[i]);
    return *errors != nullptr;
}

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
                      cp935py::kStateSingle};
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

// ---------------------------------------------------------------- Decoder

// The incremental decoder: its own converter, the shift state in it and the
// bytes of a cut character kept for the next call.
struct DecoderObject {
    PyObject_HEAD Converter* conv;
    std::string* pending;
    char* errors;
    int bits;
    Handler handler;
    bool lf;
    bool busy;
};

int decoder_init(DecoderObject* self, PyObject* args, PyObject* kwargs) {
    static const char* kwlist[] = {"errors", "lf", nullptr};
    const char* errors = "strict";
    int lf = 0;
    if (!PyArg_ParseTupleAndKeywords(args, kwargs, "|zp:Decoder", const_cast<char**>(kwlist),
                                     &errors, &lf))
        return -1;
    if (errors == nullptr) errors = "strict";
    if (!g_decoder_module) {
        PyErr_SetString(PyExc_OSError, "the decoding module IBM-CP935%UTF-8.so was not found");
        return -1;
    }
    self->handler = handler_of(errors);
    self->bits = decode_bits(self->handler);
    self->lf = lf != 0;
    try {
        Converter c = Converter::open(g_decoder_module, self->bits);
        delete self->conv;
        self->conv = new Converter(std::move(c));
        delete self->pending;
        self->pending = new std::string();
    } catch (const icvhost::Error& e) {
        set_host_error(e);
        return -1;
    }
    PyMem_Free(self->errors);
    self->errors = static_cast<char*>(PyMem_Malloc(std::strlen(errors) + 1));
    if (self->errors == nullptr) {
        PyErr_NoMemory();
        return -1;
    }
    std::strcpy(self->errors, errors);
    return 0;
}

void decoder_dealloc(DecoderObject* self) {
    delete self->conv;
    delete self->pending;
    PyMem_Free(self->errors);
    PyTypeObject* type = Py_TYPE(self);
    type->tp_free(reinterpret_cast<PyObject*>(self));
    Py_DECREF(type);
}

// The mode of an incremental decoder's converter between calls (which
// never end right after shift bytes, so the mode is all its state), read
// through the probe and put back: kStateSingle or kStateDouble.
int read_mode(Converter& conv, int bits) {
    const int s = cp935py::probe_state(conv, bits);
    const int mode =
        s != cp935py::kStateUnknown && (s & 1) ? cp935py::kStateDouble : cp935py::kStateSingle;
    cp935py::enter_state(conv, mode);
    return mode;
}

bool decoder_ready(DecoderObject* self) {
    if (self->conv == nullptr) {
        PyErr_SetString(PyExc_ValueError, "Decoder not initialised");
        return false;
    }
    if (self->busy) {
        PyErr_SetString(PyExc_RuntimeError, "Decoder used by two calls at once");
        return false;
    }
    return true;
}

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
    self->busy = true;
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
            while (held < len && (in[len - 1 - held] == 0x0E || in[len - 1 - held] == 0x0F)) ++held;
        // A handler of its own may move the position back; it is then read
        // again from the state at this call's start, so find that state.
        int start_state = cp935py::kStateSingle;
        if (self->handler == Handler::kOther) start_state = read_mode(*self->conv, self->bits);
        DecodeJob job{self->conv, self->bits, self->handler, self->errors, encoding_name(self->lf),
                      self->lf,   start_state};
        Buf out;
        Buf scratch;
        size_t used = 0;
        bool surrogates = false;
        if (decode_loop(job, in, len - held, final != 0, out, scratch, &used, &surrogates)) {
            std::string rest(reinterpret_cast<const char*>(in) + used, len - used);
            *self->pending = std::move(rest);
            if (final) {
                self->pending->clear();
                self->conv->reset();
            }
            result = utf8_to_str(out, surrogates);
        }
    } catch (const icvhost::Error& e) { set_host_error(e); } catch (const std::bad_alloc&) {
        PyErr_NoMemory();
    }
    self->busy = false;
    PyBuffer_Release(&view);
    return result;
}

PyObject* decoder_getstate(DecoderObject* self, PyObject*) {
    if (!decoder_ready(self)) return nullptr;
    const int s = read_mode(*self->conv, self->bits);
    return Py_BuildValue("(y#i)", self->pending->data(),
                         static_cast<Py_ssize_t>(self->pending->size()),
                         s == cp935py::kStateDouble ? 1 : 0);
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
    self->conv->reset();
    cp935py::enter_state(*self->conv, s == 1 ? cp935py::kStateDouble : cp935py::kStateSingle);
    self->pending->assign(buf, static_cast<size_t>(n));
    Py_RETURN_NONE;
}

PyObject* decoder_reset(DecoderObject* self, PyObject*) {
    if (!decoder_ready(self)) return nullptr;
    self->conv->reset();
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
PyType_Spec decoder_spec = {"cp935._cp935.Decoder", sizeof(DecoderObject), 0, Py_TPFLAGS_DEFAULT,
                            decoder_slots};

// ---------------------------------------------------------------- encoding
//
// Filled in with the encoding module (see encode.inc).
#include "encode.inc"

// ---------------------------------------------------------------- blocks

// convert_block(data, state, behavior, lf, last, encode=False, count=False)
//   -> (bytes, consumed, end_state, err, err_offset, places)
// encode: UTF-8 to code page 935; count: with the omitting behaviour, count
// the places omitted: places is then (count, first, first_pos, last_end,
// out_first, out_last_end) (-1 for offsets not known; out_*: the block's
// output in front of the first place and of the last place's end), else None.
PyObject* py_convert_block(PyObject*, PyObject* args) {
    Py_buffer view;
    int state = 0;
    int behavior = 0;
    int lf = 0;
    int last = 0;
    int encode = 0;
    int count = 0;
    if (!PyArg_ParseTuple(args, "y*iipp|pp:convert_block", &view, &state, &behavior, &lf, &last,
                          &encode, &count))
        return nullptr;
    PyObject* result = nullptr;
    const auto& module = encode ? g_encoder_module : g_decoder_module;
    if (!module) {
        PyErr_SetString(PyExc_OSError,
                        encode ? "the encoding module UTF-8%IBM-CP935.so was not found"
                               : "the decoding module IBM-CP935%UTF-8.so was not found");
        PyBuffer_Release(&view);
        return nullptr;
    }
    Buf out;
    cp935py::BlockResult br;
    cp935py::OmittedPlaces places;
    std::string failure;
    int failure_err = 0;
    Py_BEGIN_ALLOW_THREADS;
    try {
        const auto* in = static_cast<const unsigned char*>(view.buf);
        const auto len = static_cast<size_t>(view.len);
        auto* pl = count ? &places : nullptr;
        br = encode ? cp935py::encode_block(module, behavior, lf != 0, state, in, len, last != 0,
                                            out, pl)
                    : cp935py::convert_block(module, behavior, lf != 0, state, in, len, last != 0,
                                             out, pl);
    } catch (const icvhost::Error& e) {
        failure = e.what();
        failure_err = e.err();
    } catch (const std::bad_alloc&) {
        failure = "out of memory";
        failure_err = ENOMEM;
    }
    Py_END_ALLOW_THREADS;
    PyBuffer_Release(&view);
    if (!failure.empty()) {
        set_host_error(icvhost::Error(failure, failure_err));
        return nullptr;
    }
    PyObject* bytes = PyBytes_FromStringAndSize(out.data() == nullptr ? "" : out.data(),
                                                static_cast<Py_ssize_t>(out.size()));
    if (bytes == nullptr) return nullptr;
    auto offset = [](size_t v) { return v == SIZE_MAX ? Py_ssize_t(-1) : Py_ssize_t(v); };
    PyObject* pl = Py_None;
    Py_INCREF(Py_None);
    if (count) {
        Py_DECREF(Py_None);
        pl = Py_BuildValue("(Knnnnn)", static_cast<unsigned long long>(places.count),
                           offset(places.first), offset(places.first_pos), offset(places.last_end),
                           offset(places.out_first), offset(places.out_last_end));
        if (pl == nullptr) {
            Py_DECREF(bytes);
            return nullptr;
        }
    }
    result = Py_BuildValue("(NniinN)", bytes, static_cast<Py_ssize_t>(br.consumed), br.end_state,
                           br.err, static_cast<Py_ssize_t>(br.err_offset), pl);
    return result;
}

// find_non_identical(data, all) -> (count, first, first_len): characters of
// UTF-8 data that code page 935 lacks (first -1 when there is none)
PyObject* py_find_non_identical(PyObject*, PyObject* args) {
    Py_buffer view;
    int all = 0;
    if (!PyArg_ParseTuple(args, "y*p:find_non_identical", &view, &all)) return nullptr;
    if (!g_encoder_module) {
        PyBuffer_Release(&view);
        PyErr_SetString(PyExc_OSError, "the encoding module UTF-8%IBM-CP935.so was not found");
        return nullptr;
    }
    cp935py::NonIdentical found;
    std::string failure;
    int failure_err = 0;
    Py_BEGIN_ALLOW_THREADS;
    try {
        found = cp935py::find_non_identical(g_encoder_module,
                                            static_cast<const unsigned char*>(view.buf),
                                            static_cast<size_t>(view.len), all != 0);
    } catch (const icvhost::Error& e) {
        failure = e.what();
        failure_err = e.err();
    } catch (const std::bad_alloc&) {
        failure = "out of memory";
        failure_err = ENOMEM;
    }
    Py_END_ALLOW_THREADS;
    PyBuffer_Release(&view);
    if (!failure.empty()) {
        set_host_error(icvhost::Error(failure, failure_err));
        return nullptr;
    }
    return Py_BuildValue("(Knn)", static_cast<unsigned long long>(found.count),
                         found.count ? static_cast<Py_ssize_t>(found.first) : Py_ssize_t(-1),
                         static_cast<Py_ssize_t>(found.first_len));
}

// count_line_ends(data, kind) -> line ends in data as iconv935 counts them
// (kind 0 code page 935, 1 code page 935 with --newline=lf, 2 UTF-8)
PyObject* py_count_line_ends(PyObject*, PyObject* args) {
    Py_buffer view;
    int kind = 0;
    if (!PyArg_ParseTuple(args, "y*i:count_line_ends", &view, &kind)) return nullptr;
    uint64_t n = 0;
    Py_BEGIN_ALLOW_THREADS;
    n = cp935py::count_line_ends(static_cast<const unsigned char*>(view.buf),
                                 static_cast<size_t>(view.len), kind);
    Py_END_ALLOW_THREADS;
    PyBuffer_Release(&view);
    return PyLong_FromUnsignedLongLong(n);
}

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

#ifdef CP935_HOST_SPLITTER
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
// input in [from, limit) (limit when there is none)
PyObject* py_host_cut_utf8(PyObject*, PyObject* args) {
    Py_buffer view;
    Py_ssize_t from = 0;
    Py_ssize_t limit = 0;
    if (!PyArg_ParseTuple(args, "y*nn:host_cut_utf8", &view, &from, &limit)) return nullptr;
    if (from < 0 || limit < from || limit > view.len) {
        PyBuffer_Release(&view);
        PyErr_SetString(PyExc_ValueError, "range outside the data");
        return nullptr;
    }
    const size_t cut = icvhost::split_next_cut_utf8(
        static_cast<const unsigned char*>(view.buf), static_cast<size_t>(view.len),
        static_cast<size_t>(from), static_cast<size_t>(limit));
    PyBuffer_Release(&view);
    return PyLong_FromSize_t(cut);
}
#endif

// set_threads(n) -> the number before: threads for encoding a large whole
// text at once (0: one per core, up to 8; 1: only the calling one).
PyObject* py_set_threads(PyObject*, PyObject* arg) {
    const long n = PyLong_AsLong(arg);
    if (n == -1 && PyErr_Occurred()) return nullptr;
    if (n < 0 || n > 1024) {
        PyErr_SetString(PyExc_ValueError, "set_threads(n): n from 0 to 1024");
        return nullptr;
    }
    return PyLong_FromUnsignedLong(g_threads.exchange(static_cast<unsigned>(n)));
}

// _set_parallel_bytes(n) -> the threshold before: texts of at least n
// bytes of storage are encoded on several threads (for tests)
PyObject* py_set_parallel_bytes(PyObject*, PyObject* arg) {
    const Py_ssize_t n = PyLong_AsSsize_t(arg);
    if (n == -1 && PyErr_Occurred()) return nullptr;
    if (n < 1) {
        PyErr_SetString(PyExc_ValueError, "_set_parallel_bytes(n): n from 1");
        return nullptr;
    }
    return PyLong_FromSize_t(g_parallel_bytes.exchange(static_cast<size_t>(n)));
}

// _parallel_count() -> how many texts were encoded on several threads
PyObject* py_parallel_count(PyObject*, PyObject*) {
    return PyLong_FromUnsignedLong(g_parallel_texts.load());
}

// ---------------------------------------------------------------- module

// load(decoder_module_path, encoder_module_path or None)
PyObject* py_load(PyObject*, PyObject* args) {
    const char* dec = nullptr;
    const char* enc = nullptr;
    if (!PyArg_ParseTuple(args, "s|z:load", &dec, &enc)) return nullptr;
    try {
        g_decoder_module = Module::load(dec);
        g_encoder_module = enc != nullptr ? Module::load(enc) : nullptr;
    } catch (const icvhost::Error& e) {
        set_host_error(e);
        return nullptr;
    }
    Py_RETURN_NONE;
}

PyObject* py_modules(PyObject*, PyObject*) {
    return Py_BuildValue("(zz)", g_decoder_module ? g_decoder_module->path().c_str() : nullptr,
                         g_encoder_module ? g_encoder_module->path().c_str() : nullptr);
}

// The names the host (and so iconv935) takes for code page 935.
// behavior(errors, restore, encode) -> the behaviour word of iconv935's
// policy, errors one of "strict", "omit", "substitute" and "hex".
PyObject* py_behavior(PyObject*, PyObject* args) {
    const char* errors = nullptr;
    int restore = 0;
    int encode = 0;
    if (!PyArg_ParseTuple(args, "spp:behavior", &errors, &restore, &encode)) return nullptr;
    icvhost::Policy p;
    const std::string_view e = errors;
    if (e == "omit") {
        p.on_error = icvhost::OnError::kOmit;
    } else if (e == "substitute") {
        p.on_error = icvhost::OnError::kSubstitute;
    } else if (e == "hex") {
        p.on_error = icvhost::OnError::kHex;
    } else if (e != "strict") {
        return PyErr_Format(PyExc_ValueError, "unknown error policy '%s'", errors);
    }
    p.restore = restore != 0;
    return PyLong_FromLong(icvhost::behavior_word(
        encode ? icvhost::Direction::kEncode : icvhost::Direction::kDecode, p));
}

PyObject* py_source_aliases(PyObject*, PyObject*) {
    const auto& names = icvhost::source_aliases();
    PyObject* t = PyTuple_New(static_cast<Py_ssize_t>(names.size()));
    if (t == nullptr) return nullptr;
    for (size_t i = 0; i < names.size(); ++i) {
        PyObject* s = PyUnicode_FromStringAndSize(names[i].data(),
                                                  static_cast<Py_ssize_t>(names[i].size()));
        if (s == nullptr) {
            Py_DECREF(t);
            return nullptr;
        }
        PyTuple_SET_ITEM(t, static_cast<Py_ssize_t>(i), s);
    }
    return t;
}

PyMethodDef module_methods[] = {
    {"load", py_load, METH_VARARGS, "load(decoder_path, encoder_path=None)"},
    {"modules", py_modules, METH_NOARGS, "paths of the loaded modules"},
    {"behavior", py_behavior, METH_VARARGS,
     "behavior(errors, restore, encode) -> the behaviour word of iconv935's policy"},
    {"source_aliases", py_source_aliases, METH_NOARGS,
     "the names of code page 935 that the host library takes"},
    {"set_threads", py_set_threads, METH_O,
     "set_threads(n) -> the number before: threads for encoding a large whole text (0: default)"},
    {"_set_parallel_bytes", py_set_parallel_bytes, METH_O,
     "_set_parallel_bytes(n) -> the size before from which texts are encoded on threads"},
    {"_parallel_count", py_parallel_count, METH_NOARGS,
     "_parallel_count() -> texts encoded on several threads so far"},
    {"decode", reinterpret_cast<PyCFunction>(reinterpret_cast<void (*)()>(py_decode)),
     METH_FASTCALL, "decode(data, errors=None) -> (str, consumed)"},
    {"decode_lf", reinterpret_cast<PyCFunction>(reinterpret_cast<void (*)()>(py_decode_lf)),
     METH_FASTCALL, "decode_lf(data, errors=None) -> (str, consumed), line ends swapped"},
    {"encode", reinterpret_cast<PyCFunction>(reinterpret_cast<void (*)()>(py_encode)),
     METH_FASTCALL, "encode(text, errors=None) -> (bytes, consumed)"},
    {"encode_lf", reinterpret_cast<PyCFunction>(reinterpret_cast<void (*)()>(py_encode_lf)),
     METH_FASTCALL, "encode_lf(text, errors=None) -> (bytes, consumed), line ends swapped"},
    {"convert_block", py_convert_block, METH_VARARGS,
     "convert_block(data, state, behavior, lf, last, encode=False, count=False) -> (bytes, "
     "consumed, end_state, err, err_offset, places)"},
    {"_utf8", py_utf8, METH_VARARGS,
     "_utf8(text, impl, lf=False) -> the UTF-8 given to the module"},
    {"_utf8_impls", py_utf8_impls, METH_NOARGS, "_utf8_impls() -> transcoders of this CPU"},
    {"find_non_identical", py_find_non_identical, METH_VARARGS,
     "find_non_identical(data, all) -> (count, first, first_len): characters code page 935 "
     "lacks"},
    {"count_line_ends", py_count_line_ends, METH_VARARGS,
     "count_line_ends(data, kind) -> line ends as iconv935 counts them"},
    {"guess_block_start", py_guess_block_start, METH_VARARGS,
     "guess_block_start(data, cut, lookback) -> (cut, state)"},
#ifdef CP935_HOST_SPLITTER
    {"host_cut", py_host_cut, METH_VARARGS,
     "host_cut(data, first_shift, from, limit) -> the host splitter's cut"},
    {"host_cut_utf8", py_host_cut_utf8, METH_VARARGS,
     "host_cut_utf8(data, from, limit) -> the host splitter's cut of UTF-8 input"},
#endif
    {nullptr, nullptr, 0, nullptr}};

bool add_type(PyObject* m, const char* name, PyType_Spec* spec) {
    PyObject* type = PyType_FromSpec(spec);
    if (type == nullptr) return false;
    if (PyModule_AddObject(m, name, type) < 0) {
        Py_DECREF(type);
        return false;
    }
    return true;
}

PyModuleDef module_def = {PyModuleDef_HEAD_INIT,
                          "_cp935",
                          "cp935 converters (native part)",
                          -1,
                          module_methods,
                          nullptr,
                          nullptr,
                          nullptr,
                          nullptr};

}  // namespace

// PyMODINIT_FUNC declares the entry point extern "C" with default visibility.
PyMODINIT_FUNC PyInit__cp935() {
    static const int key_err = pthread_key_create(&g_state_key, delete_thread_state);
    if (key_err != 0) {
        errno = key_err;
        return PyErr_SetFromErrno(PyExc_OSError);
    }
    PyObject* m = PyModule_Create(&module_def);
    if (m == nullptr) return nullptr;
    if (!add_type(m, "Decoder", &decoder_spec) || !add_type(m, "Encoder", &encoder_spec) ||
        PyModule_AddIntConstant(m, "ILLEGAL_DISCARD", icvhost::kIllegalDiscard) < 0 ||
        PyModule_AddIntConstant(m, "SUBSTITUTE_INVALID", icvhost::kSubstituteInvalid) < 0 ||
        PyModule_AddIntConstant(m, "ILLEGAL_HEX", icvhost::kIllegalHex) < 0 ||
        PyModule_AddIntConstant(m, "ILLEGAL_RESTORE", icvhost::kIllegalRestore) < 0 ||
        PyModule_AddIntConstant(m, "NON_ID_RESTORE", icvhost::kNonIdRestore) < 0 ||
        PyModule_AddIntConstant(m, "NON_ID_DISCARD", icvhost::kNonIdDiscard) < 0 ||
        PyModule_AddIntConstant(m, "NON_ID_HEX", icvhost::kNonIdHex) < 0 ||
        PyModule_AddStringConstant(m, "HEX_HANDLER", kHexHandler) < 0 ||
        PyModule_AddIntConstant(m, "ENCODE_CHUNK", static_cast<long>(kChunkUnits)) < 0 ||
        PyModule_AddIntConstant(m, "ENCODE_SHORT", static_cast<long>(kShortUnits)) < 0 ||
        PyModule_AddIntConstant(m, "PARALLEL_BYTES", static_cast<long>(kParallelBytes)) < 0) {
        Py_DECREF(m);
        return nullptr;
    }
    return m;
}
