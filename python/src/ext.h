// The parts of the _cp935 extension that both directions share: the
// loaded modules, the error handlers as behaviours, the per-thread
// converters and the argument and result conventions of the codec
// functions. decode.cpp and encode.cpp hold the directions, cp935_ext.cpp
// the module's initialisation and the functions of both.
#pragma once

#define PY_SSIZE_T_CLEAN
#include <Python.h>

#include <atomic>
#include <cerrno>
#include <memory>
#include <optional>
#include <string>

#include "codec_core.h"
#include "icvhost/host.h"

namespace cp935py {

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
extern std::atomic<unsigned> g_threads;
// kParallelBytes but in the tests (_set_parallel_bytes), which use small
// texts so that they stay quick under the sanitizers.
extern std::atomic<size_t> g_parallel_bytes;
extern std::atomic<unsigned long> g_parallel_texts;  // encoded so (for tests)

// The threads for converting `bytes` bytes at once: 1 below the threshold,
// else as set, at most one per quarter of the threshold.
unsigned parallel_threads(size_t bytes);

// The modules, loaded by load().
extern std::shared_ptr<const Module> g_decoder_module;
extern std::shared_ptr<const Module> g_encoder_module;
// What is missing when the module of a direction was not loaded.
const char* module_missing(bool encoder);

// ---------------------------------------------------------------- errors

enum class Handler { kStrict, kIgnore, kReplace, kHex, kOther };

Handler handler_of(const char* errors);
// Behaviour word of the decoding module for a handler it carries out itself.
int decode_bits(Handler h);
// Behaviour word of the encoding module. A character that code page 935
// lacks (a lone surrogate too) is non-identical to the module: replaced by
// 0x6F ("?", as Python's replace handler does), dropped or written in the
// hex form; the call's result counts such characters.
int encode_bits(Handler h);
// Handlers the encoding module carries out itself.
bool encode_native(Handler h);

void set_host_error(const icvhost::Error& e);

// ---------------------------------------------------------------- threads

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

ThreadState& thread_state();

// Borrows the thread's converter for one call, or a private one when the
// thread's is in use (a handler converting from inside a conversion).
class Lease {
  public:
    Lease(bool encoder, int bits) {
        ThreadState& ts = thread_state();
        ts_ = &ts;
        const auto& module = encoder ? g_encoder_module : g_decoder_module;
        if (!module) throw icvhost::Error(module_missing(encoder), ENOENT);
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

const char* encoding_name(bool lf);
// (str or bytes, consumed): what a codec's decode and encode functions return.
PyObject* codec_result(PyObject* value, Py_ssize_t consumed);
// The errors argument of a codec function: None or a str.
bool errors_arg(PyObject* const* args, Py_ssize_t nargs, int i, const char** errors);

// ---------------------------------------------------------------- incremental objects

// What the incremental Decoder and Encoder hold alike, at the head of
// their objects: a converter of their own, the handler's name and the
// module's behaviour word for it, the line-end variant, and a flag against
// two calls at once (a handler may call back into the object).
struct CodecObject {
    PyObject_HEAD Converter* conv;
    char* errors;
    int bits;
    bool lf;
    bool busy;
};

// The constructor's (errors='strict', lf=False) for the type named `type`:
// opens the direction's converter with the handler's behaviour word. 0, or
// -1 with a Python error set.
int codec_init(CodecObject& c, PyObject* args, PyObject* kwargs, const char* type, bool encoder,
               Handler* handler);
// Gives back what codec_init took.
void codec_clear(CodecObject& c);
// Frees the object itself (tp_dealloc's end).
void free_object(PyObject* self);
// Whether the object may convert now (initialised, not in a call); else a
// Python error is set.
bool codec_ready(const CodecObject& c, const char* type);

// Runs work() without the GIL; a failure of the host (icvhost::Error, out
// of memory) becomes the Python error. False when there was one.
template <typename Work>
bool without_gil(Work&& work) {
    std::string failure;
    int failure_err = 0;
    Py_BEGIN_ALLOW_THREADS;
    try {
        work();
    } catch (const icvhost::Error& e) {
        failure = e.what();
        failure_err = e.err();
    } catch (const std::bad_alloc&) {
        failure = "out of memory";
        failure_err = ENOMEM;
    }
    Py_END_ALLOW_THREADS;
    if (failure.empty()) return true;
    set_host_error(icvhost::Error(failure, failure_err));
    return false;
}

// ---------------------------------------------------------------- functions

// decode.cpp
PyObject* py_decode(PyObject*, PyObject* const* args, Py_ssize_t nargs);
PyObject* py_decode_lf(PyObject*, PyObject* const* args, Py_ssize_t nargs);
PyObject* py_guess_block_start(PyObject*, PyObject* args);
PyObject* py_host_cut(PyObject*, PyObject* args);
extern PyType_Spec decoder_spec;

// encode.cpp
constexpr size_t kChunkUnits = 16 * 1024;  // characters transcoded per module call
constexpr size_t kShortUnits = 128;        // texts of up to this many first try the short path
PyObject* py_encode(PyObject*, PyObject* const* args, Py_ssize_t nargs);
PyObject* py_encode_lf(PyObject*, PyObject* const* args, Py_ssize_t nargs);
PyObject* py_utf8(PyObject*, PyObject* args);
PyObject* py_utf8_impls(PyObject*, PyObject*);
PyObject* py_find_non_identical(PyObject*, PyObject* args);
PyObject* py_host_cut_utf8(PyObject*, PyObject* args);
extern PyType_Spec encoder_spec;

}  // namespace cp935py
