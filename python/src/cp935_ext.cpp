// _cp935: the native part of the cp935 Python codec. Converts through the
// project's converter modules, loaded by the host library: decoding with
// IBM-CP935%UTF-8 (decode.cpp), encoding with UTF-8%IBM-CP935 (encode.cpp).
// Here: what both share, the block conversion of either direction, and the
// module's initialisation with its types.
//
// Each thread keeps one converter per direction open and resets it after
// every call (opening one costs far more than a short conversion). Error
// handlers that the module has as behaviours (strict, ignore, replace and
// the package's hex form) run inside the module; any other handler is
// called at each illegal character.
#include <pthread.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <string>
#include <string_view>
#include <thread>

#include "ext.h"

namespace cp935py {

std::atomic<unsigned> g_threads{0};
std::atomic<size_t> g_parallel_bytes{kParallelBytes};
std::atomic<unsigned long> g_parallel_texts{0};
std::shared_ptr<const Module> g_decoder_module;
std::shared_ptr<const Module> g_encoder_module;

const char* module_missing(bool encoder) {
    return encoder ? "the encoding module UTF-8%IBM-CP935.so was not found"
                   : "the decoding module IBM-CP935%UTF-8.so was not found";
}

unsigned parallel_threads(size_t bytes) {
    const size_t from = g_parallel_bytes.load(std::memory_order_relaxed);
    if (bytes < from) return 1;
    unsigned t = g_threads.load(std::memory_order_relaxed);
    if (t == 0) t = std::min(kDefaultMaxThreads, std::max(1u, std::thread::hardware_concurrency()));
    return static_cast<unsigned>(std::min<size_t>(t, bytes / std::max<size_t>(1, from / 4)));
}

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

int codec_init(CodecObject& c, PyObject* args, PyObject* kwargs, const char* type, bool encoder,
               Handler* handler) {
    static const char* kwlist[] = {"errors", "lf", nullptr};
    const char* errors = "strict";
    int lf = 0;
    const std::string format = std::string("|zp:") + type;
    if (!PyArg_ParseTupleAndKeywords(args, kwargs, format.c_str(), const_cast<char**>(kwlist),
                                     &errors, &lf))
        return -1;
    if (errors == nullptr) errors = "strict";
    const auto& module = encoder ? g_encoder_module : g_decoder_module;
    if (!module) {
        PyErr_SetString(PyExc_OSError, module_missing(encoder));
        return -1;
    }
    *handler = handler_of(errors);
    c.bits = encoder ? encode_bits(*handler) : decode_bits(*handler);
    c.lf = lf != 0;
    try {
        Converter conv = Converter::open(module, c.bits);
        delete c.conv;
        c.conv = new Converter(std::move(conv));
    } catch (const icvhost::Error& e) {
        set_host_error(e);
        return -1;
    }
    PyMem_Free(c.errors);
    c.errors = static_cast<char*>(PyMem_Malloc(std::strlen(errors) + 1));
    if (c.errors == nullptr) {
        PyErr_NoMemory();
        return -1;
    }
    std::strcpy(c.errors, errors);
    return 0;
}

void codec_clear(CodecObject& c) {
    delete c.conv;
    c.conv = nullptr;
    PyMem_Free(c.errors);
    c.errors = nullptr;
}

void free_object(PyObject* self) {
    PyTypeObject* type = Py_TYPE(self);
    type->tp_free(self);
    Py_DECREF(type);
}

bool codec_ready(const CodecObject& c, const char* type) {
    if (c.conv == nullptr) {
        PyErr_Format(PyExc_ValueError, "%s not initialised", type);
        return false;
    }
    if (c.busy) {
        PyErr_Format(PyExc_RuntimeError, "%s used by two calls at once", type);
        return false;
    }
    return true;
}

void set_host_error(const icvhost::Error& e) {
    PyErr_SetString(e.err() == ENOMEM ? PyExc_MemoryError : PyExc_OSError, e.what());
}

// Made at a thread's first conversion and deleted when the thread ends
// (through a thread-specific key: the thread-local pointer itself has no
// destructor, so nothing runs on the thread's TLS block as it goes away).
namespace {
pthread_key_t g_state_key;
thread_local ThreadState* t_state = nullptr;

void delete_thread_state(void* p) { delete static_cast<ThreadState*>(p); }
}  // namespace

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


namespace {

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
        PyErr_SetString(PyExc_OSError, module_missing(encode != 0));
        PyBuffer_Release(&view);
        return nullptr;
    }
    Buf out;
    cp935py::BlockResult br;
    cp935py::OmittedPlaces places;
    const bool ok = without_gil([&] {
        const auto* in = static_cast<const unsigned char*>(view.buf);
        const auto len = static_cast<size_t>(view.len);
        auto* pl = count ? &places : nullptr;
        br = encode ? cp935py::encode_block(module, behavior, lf != 0, state, in, len, last != 0,
                                            out, pl)
                    : cp935py::convert_block(module, behavior, lf != 0, state, in, len, last != 0,
                                             out, pl);
    });
    PyBuffer_Release(&view);
    if (!ok) return nullptr;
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

// load(decoder_module_path, encoder_module_path)
PyObject* py_load(PyObject*, PyObject* args) {
    const char* dec = nullptr;
    const char* enc = nullptr;
    if (!PyArg_ParseTuple(args, "ss:load", &dec, &enc)) return nullptr;
    try {
        g_decoder_module = Module::load(dec);
        g_encoder_module = Module::load(enc);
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

// The names the host (and so iconv935) takes for code page 935.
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
    {"load", py_load, METH_VARARGS, "load(decoder_path, encoder_path)"},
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
    {"host_cut", py_host_cut, METH_VARARGS,
     "host_cut(data, first_shift, from, limit) -> the host splitter's cut"},
    {"host_cut_utf8", py_host_cut_utf8, METH_VARARGS,
     "host_cut_utf8(data, from, limit) -> the host splitter's cut of UTF-8 input"},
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


}  // namespace cp935py

// PyMODINIT_FUNC declares the entry point extern "C" with default visibility.
PyMODINIT_FUNC PyInit__cp935() {
    using namespace cp935py;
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

