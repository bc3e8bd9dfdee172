// Encoding (str -> code page 935) through UTF-8%IBM-CP935. The text goes
// to the module as UTF-8 (lone surrogates in their three-byte form, which
// the module rejects as invalid input); module offsets are turned into
// character positions for the error handlers.
#include <algorithm>
#include <cerrno>
#include <cstring>
#include <thread>
#include <vector>

#include "ebcdic_bytes.h"
#include "ext.h"
#include "icvhost/split.h"
#include "str_utf8.h"

namespace cp935py {

namespace {

// Characters in utf8[0..n): bytes that are not continuation bytes.
Py_ssize_t count_chars(const char* utf8, size_t n) {
    Py_ssize_t c = 0;
    for (size_t i = 0; i < n; ++i) c += (static_cast<unsigned char>(utf8[i]) & 0xC0) != 0x80;
    return c;
}

// Byte offset of character index `ch` in utf8[0..n).
size_t char_to_byte(const char* utf8, size_t n, Py_ssize_t ch) {
    size_t i = 0;
    for (Py_ssize_t c = 0; i < n; ++i) {
        if ((static_cast<unsigned char>(utf8[i]) & 0xC0) != 0x80) {
            if (c == ch) return i;
            ++c;
        }
    }
    return n;
}

// The text as UTF-8: borrowed from the str's cache when it has no lone
// surrogates, else encoded with them into *holder.
const char* text_utf8(PyObject* text, Py_ssize_t* n, PyObject** holder) {
    *holder = nullptr;
    const char* s = PyUnicode_AsUTF8AndSize(text, n);
    if (s != nullptr) return s;
    PyErr_Clear();
    *holder = PyUnicode_AsEncodedString(text, "utf-8", "surrogatepass");
    if (*holder == nullptr) return nullptr;
    *n = PyBytes_GET_SIZE(*holder);
    return PyBytes_AS_STRING(*holder);
}

struct EncodeJob {
    Converter* conv;
    int bits;
    bool native;  // the module handles every character itself
    bool dbcs;    // the writer is in double-byte mode at the start
    const char* errors;
    const char* encoding;
    bool lf;
};

// Calls an encoding error handler for text[start..end); the replacement is
// a str (encoded through the module) or bytes (written as they are).
PyObject* call_encode_handler(const char* encoding, PyObject*& exc, PyObject* errfn, PyObject* text,
                              Py_ssize_t start, Py_ssize_t end, const char* reason,
                              Py_ssize_t* newpos) {
    if (exc == nullptr) {
        exc = PyObject_CallFunction(PyExc_UnicodeEncodeError, "sOnns", encoding, text, start, end,
                                    reason);
        if (exc == nullptr) return nullptr;
    } else if (PyUnicodeEncodeError_SetStart(exc, start) < 0 ||
               PyUnicodeEncodeError_SetEnd(exc, end) < 0 ||
               PyUnicodeEncodeError_SetReason(exc, reason) < 0) {
        return nullptr;
    }
    PyObject* res = PyObject_CallOneArg(errfn, exc);
    if (res == nullptr) return nullptr;
    if (!PyTuple_Check(res) || PyTuple_GET_SIZE(res) != 2 ||
        !(PyUnicode_Check(PyTuple_GET_ITEM(res, 0)) || PyBytes_Check(PyTuple_GET_ITEM(res, 0))) ||
        !PyLong_Check(PyTuple_GET_ITEM(res, 1))) {
        Py_DECREF(res);
        PyErr_SetString(PyExc_TypeError,
                        "encoding error handler must return (str/bytes, int) tuple");
        return nullptr;
    }
    PyObject* rep = PyTuple_GET_ITEM(res, 0);
    Py_ssize_t pos = PyLong_AsSsize_t(PyTuple_GET_ITEM(res, 1));
    if (pos == -1 && PyErr_Occurred()) {
        Py_DECREF(res);
        return nullptr;
    }
    const Py_ssize_t len = PyUnicode_GET_LENGTH(text);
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

// The writer's state of an encoding converter as the incremental encoder
// tells it: kWriterInDouble in double-byte mode, with kWriterOpenPair too
// when a restored lead byte left a pair open. Read by flushing and put back.
constexpr int kWriterInDouble = 1;
constexpr int kWriterOpenPair = 2;
int writer_mode(Converter& conv) {
    const icvhost::WriterState w = icvhost::read_writer_state(conv);
    if (!w.double_byte) return 0;
    icvhost::enter_double_byte(conv, w.open_pair);
    return kWriterInDouble | (w.open_pair ? kWriterOpenPair : 0);
}

// One call over in[0..len) with room for any output: true when it took
// everything and converted nothing non-identically.
bool clean_call(Converter& conv, const unsigned char* in, size_t len, Buf& out, bool* failed) {
    out.reserve(2 * len + 16);
    const char* p = reinterpret_cast<const char*>(in);
    size_t left = len;
    char* o = out.tail();
    size_t oleft = out.room();
    icvhost::Result r = conv.convert(p, left, o, oleft);
    out.advance(r.written);
    *failed = !r.ok();
    return r.ok() && r.ret == 0 && left == 0;
}

// Start of the character after utf8[i] (i at a character start).
size_t next_char(const char* utf8, size_t n, size_t i) {
    ++i;
    while (i < n && (static_cast<unsigned char>(utf8[i]) & 0xC0) == 0x80) ++i;
    return i;
}

// A character boundary at or after i.
size_t char_boundary(const char* utf8, size_t n, size_t i) {
    while (i < n && (static_cast<unsigned char>(utf8[i]) & 0xC0) == 0x80) ++i;
    return i;
}

// Encodes utf8[0..n) (the characters of `text`) into out with a handler
// the module does not carry out itself. final: write the return to
// single-byte mode at the end.
//
// The characters that the module converts non-identically must be found:
// the text goes through in chunks, each in one call whose result says
// whether it had such a character; a chunk that had one is converted again
// from the state before it in smaller chunks, down to single characters,
// and the handler is called for each one.
bool encode_loop(EncodeJob& job, PyObject* text, const char* utf8, size_t n, bool final, Buf& out) {
    const unsigned char* in = reinterpret_cast<const unsigned char*>(utf8);
    PyObject* exc = nullptr;
    PyObject* errfn = nullptr;
    bool ok = true;
    static const size_t kChunks[] = {256 * 1024, 1024, 32, 1};
    // Stack of ranges still to convert, each with the chunk level to use.
    struct Range {
        size_t from, to;
        int level;
    };
    std::vector<Range> todo{{0, n, 0}};
    bool mode_known = true;  // the writer's mode before the next chunk is known...
    bool dbcs = job.dbcs;    // ...and this one
    while (ok && !todo.empty()) {
        Range r = todo.back();
        todo.pop_back();
        size_t pos = r.from;
        while (ok && pos < r.to) {
            const size_t step = kChunks[r.level];
            size_t end = step == 1 ? next_char(utf8, r.to, pos)
                                   : char_boundary(utf8, r.to, std::min(r.to, pos + step));
            if (end == pos) end = next_char(utf8, r.to, pos);
            if (!mode_known) dbcs = writer_mode(*job.conv) != 0;
            const size_t mark = out.size();
            bool failed = false;
            bool clean;
            if (end - pos >= kReleaseGil) {
                Py_BEGIN_ALLOW_THREADS;
                clean = clean_call(*job.conv, in + pos, end - pos, out, &failed);
                Py_END_ALLOW_THREADS;
            } else {
                clean = clean_call(*job.conv, in + pos, end - pos, out, &failed);
            }
            mode_known = false;
            if (clean) {
                pos = end;
                continue;
            }
            // Back to the state before the chunk.
            out.resize(mark);
            job.conv->reset();
            if (dbcs) icvhost::enter_double_byte(*job.conv);
            mode_known = true;
            if (step != 1) {
                // The rest of this range after the chunk, then the chunk finer.
                if (end < r.to) todo.push_back({end, r.to, r.level});
                todo.push_back({pos, end, r.level + 1});
                break;
            }
            // The offending character.
            const Py_ssize_t start = count_chars(utf8, pos);
            if (errfn == nullptr) {
                errfn = PyCodec_LookupError(job.errors);
                if (errfn == nullptr) {
                    ok = false;
                    break;
                }
            }
            Py_ssize_t newpos = 0;
            PyObject* rep = call_encode_handler(
                job.encoding, exc, errfn, text, start, start + 1,
                failed ? "invalid character" : "character maps to <undefined>", &newpos);
            if (rep == nullptr) {
                ok = false;
                break;
            }
            if (PyBytes_Check(rep)) {
                // Bytes (surrogateescape's) are written in single-byte mode,
                // as a reader that rejected them there reads them back: SI
                // first when a double-byte run is open, and the writer goes
                // on in single-byte mode.
                if (dbcs) {
                    const char si = static_cast<char>(ebcdic::SI);
                    out.append(&si, 1);
                    job.conv->reset();
                    dbcs = false;
                }
                out.append(PyBytes_AS_STRING(rep), static_cast<size_t>(PyBytes_GET_SIZE(rep)));
            } else {
                // A replacement text goes through the module in the same state,
                // and must convert identically.
                Py_ssize_t rn = 0;
                PyObject* holder = nullptr;
                const char* r8 = text_utf8(rep, &rn, &holder);
                bool bad = false;
                if (r8 == nullptr ||
                    !clean_call(*job.conv, reinterpret_cast<const unsigned char*>(r8),
                                static_cast<size_t>(rn), out, &bad)) {
                    if (r8 != nullptr) PyErr_SetObject(PyExceptionInstance_Class(exc), exc);
                    ok = false;
                }
                mode_known = false;
                Py_XDECREF(holder);
            }
            Py_DECREF(rep);
            if (!ok) break;
            // Go on where the handler says: the rest of the text, from scratch.
            todo.clear();
            todo.push_back({char_to_byte(utf8, n, newpos), n, 0});
            break;
        }
    }
    if (ok && final) {
        const int err = cp935py::flush(*job.conv, out);
        if (err != 0) {
            errno = err;
            PyErr_SetFromErrno(PyExc_OSError);
            ok = false;
        }
    }
    Py_XDECREF(exc);
    Py_XDECREF(errfn);
    return ok;
}

// ---- The way of a str to the module: its characters are read from the
// str's own storage and written as UTF-8 a chunk at a time into a buffer
// that stays in cache, each chunk converted straight into the bytes object
// returned (which grows with the output, so it is written once). The str's
// UTF-8 is used as it is when the str has it (ASCII text, or UTF-8 the
// interpreter made before); none is made for it, which would stay with the
// str.

constexpr size_t kCarry = 64;      // room for bytes a call leaves for the next chunk
constexpr size_t kSmallOut = 512;  // outputs up to this size are built on the stack

// The characters of a str as its code units, and its UTF-8 if at hand.
struct TextUnits {
    const void* data = nullptr;
    int unit = 1;  // bytes per code unit
    size_t len = 0;
    const char* utf8 = nullptr;
    size_t utf8_len = 0;
};

bool text_units(PyObject* text, TextUnits* tu) {
#if PY_VERSION_HEX < 0x030C0000
    if (PyUnicode_READY(text) < 0) return false;
#endif
    tu->data = PyUnicode_DATA(text);
    tu->unit = PyUnicode_KIND(text);
    tu->len = static_cast<size_t>(PyUnicode_GET_LENGTH(text));
    if (PyUnicode_IS_ASCII(text)) {
        tu->utf8 = static_cast<const char*>(tu->data);
        tu->utf8_len = tu->len;
    } else {
#if PY_VERSION_HEX < 0x030F0000
        const PyCompactUnicodeObject* cu = reinterpret_cast<const PyCompactUnicodeObject*>(text);
        if (cu->utf8 != nullptr) {
            tu->utf8 = cu->utf8;
            tu->utf8_len = static_cast<size_t>(cu->utf8_length);
        }
#endif
    }
    return true;
}

// The whole text as UTF-8 for the module (the str's own, or written into
// holder), line ends swapped for the -lf variant.
const char* whole_utf8(const TextUnits& tu, bool lf, Buf& holder, size_t* n) {
    if (tu.utf8 != nullptr && !lf) {
        *n = tu.utf8_len;
        return tu.utf8;
    }
    holder.clear();
    holder.reserve(tu.len * cp935py::utf8_max_per_unit(tu.unit) + cp935py::kUtf8Slack);
    *n = cp935py::units_to_utf8(tu.data, tu.unit, tu.len, lf,
                                reinterpret_cast<unsigned char*>(holder.data()));
    return holder.data();
}

// Most bytes the module writes for n characters when no handler writes
// escapes: two per character and a shift byte in front, the SI at the end.
// The output is given room for this a chunk at a time.
size_t encode_bound(size_t n) { return 3 * n + 16; }

// The bytes of one encode call, written in place: on the stack for short
// texts, else in a bytes object that grows with the output and is shrunk
// to it at the end.
class EncodeOut {
  public:
    EncodeOut() = default;
    EncodeOut(const EncodeOut&) = delete;
    EncodeOut& operator=(const EncodeOut&) = delete;
    ~EncodeOut() { Py_XDECREF(bytes_); }

    // With the GIL. False with a Python error set.
    bool init(size_t cap) {
        if (cap <= kSmallOut) {
            p_ = small_;
            cap_ = kSmallOut;
            return true;
        }
        return grow_to(cap);
    }
    char* tail() { return p_ + n_; }
    size_t room() const { return cap_ - n_; }
    size_t size() const { return n_; }
    void advance(size_t k) { n_ += k; }
    void rewind() { n_ = 0; }
    // More room (doubling); with the GIL.
    bool grow() { return grow_to(cap_ * 2 > n_ + 64 ? cap_ * 2 : n_ + 64); }
    // Room for cap bytes in all; with the GIL.
    bool reserve(size_t cap) { return cap <= cap_ || grow_to(cap); }
    // The bytes object of the output (new reference) or null.
    PyObject* finish() {
        if (bytes_ == nullptr)
            return PyBytes_FromStringAndSize(small_, static_cast<Py_ssize_t>(n_));
        if (_PyBytes_Resize(&bytes_, static_cast<Py_ssize_t>(n_)) < 0) return nullptr;
        PyObject* b = bytes_;
        bytes_ = nullptr;
        return b;
    }

  private:
    bool grow_to(size_t cap) {
        if (bytes_ == nullptr) {
            bytes_ = PyBytes_FromStringAndSize(nullptr, static_cast<Py_ssize_t>(cap));
            if (bytes_ == nullptr) return false;
            if (n_ != 0) std::memcpy(PyBytes_AS_STRING(bytes_), p_, n_);
        } else if (_PyBytes_Resize(&bytes_, static_cast<Py_ssize_t>(cap)) < 0) {
            return false;
        }
        p_ = PyBytes_AS_STRING(bytes_);
        cap_ = cap;
        return true;
    }

    PyObject* bytes_ = nullptr;
    char* p_ = small_;
    size_t cap_ = kSmallOut;
    size_t n_ = 0;
    char small_[kSmallOut];
};

// Module calls of the fast path, which runs without the GIL for large
// texts (taken back only to grow the output).
class FastFeed {
  public:
    FastFeed(EncodeJob& job, EncodeOut& out, bool nogil)
        : iconv_(job.conv->module().entry().iconv),
          cd_(job.conv->handle()),
          native_(job.native),
          out_(out) {
        if (nogil) saved_ = PyEval_SaveThread();
    }
    ~FastFeed() { with_gil(); }
    void with_gil() {
        if (saved_ != nullptr) PyEval_RestoreThread(saved_);
        saved_ = nullptr;
    }

    // Converts p[0..left); returns 0 when all was taken, else the errno
    // (with p and left where the module stopped), or -1 with a Python error.
    // A character converted non-identically is recorded in nonid(). The
    // module's entry point is called directly: this runs for every short
    // text, where the call's own cost counts.
    int feed(const char*& p, size_t& left) {
        for (;;) {
            char* o = out_.tail();
            size_t oleft = out_.room();
            const size_t room = oleft;
            errno = 0;
            const size_t ret = iconv_(cd_, &p, &left, &o, &oleft);
            out_.advance(room - oleft);
            if (ret != kFailed) {
                nonid_ = nonid_ || ret != 0;
                return 0;
            }
            const int err = errno != 0 ? errno : EIO;
            // The count of non-identical characters is lost with a failed
            // call: for a handler of Python that is not a clean call.
            if (err != E2BIG || !native_) return err;
            if (!grow()) return -1;
        }
    }
    int flush() {
        for (;;) {
            char* o = out_.tail();
            size_t oleft = out_.room();
            const size_t room = oleft;
            errno = 0;
            const size_t ret = iconv_(cd_, nullptr, nullptr, &o, &oleft);
            out_.advance(room - oleft);
            if (ret != kFailed) return 0;
            const int err = errno != 0 ? errno : EIO;
            if (err != E2BIG) return err;
            if (!grow()) return -1;
        }
    }
    bool nonid() const { return nonid_; }

    // Room for `need` bytes before the next call, which converts the input
    // from `done` to `done + next` of `total`: when the output must grow it
    // grows to what the rest needs at the rate so far, so that it grows once
    // or twice and ends close to its size.
    bool room_for(size_t need, size_t done, size_t next, size_t total) {
        if (out_.room() >= need) return true;
        size_t cap = out_.size() + need;
        if (done > 0)
            cap +=
                static_cast<size_t>(static_cast<double>(out_.size()) / static_cast<double>(done) *
                                    static_cast<double>(total - done - next));
        cap = std::max(cap, out_.size() + out_.room() + (out_.size() + out_.room()) / 8);
        return reserve(cap);
    }

  private:
    bool reserve(size_t cap) {
        PyThreadState* s = saved_;
        if (s != nullptr) PyEval_RestoreThread(s);
        const bool ok = out_.reserve(cap);
        if (s != nullptr) saved_ = PyEval_SaveThread();
        return ok;
    }
    bool grow() {
        PyThreadState* s = saved_;
        if (s != nullptr) PyEval_RestoreThread(s);
        const bool ok = out_.grow();
        if (s != nullptr) saved_ = PyEval_SaveThread();
        return ok;
    }

    static constexpr size_t kFailed = static_cast<size_t>(-1);
    icvhost::EntryPoints::IconvFn iconv_;
    conv_state* cd_;
    bool native_;
    EncodeOut& out_;
    PyThreadState* saved_ = nullptr;
    bool nonid_ = false;
};

// The fast path: the whole text through the module, nothing but the
// module deciding about its characters. kRedo: a character needs the
// Python handler (the output is then incomplete and the converter moved).
enum class Fast { kDone, kRedo, kError };

Fast encode_fast(EncodeJob& job, const TextUnits& tu, bool final, EncodeOut& out, Buf& chunk) {
    const bool direct = tu.utf8 != nullptr && !job.lf;
    const size_t per = cp935py::utf8_max_per_unit(tu.unit);
    if (!direct) chunk.reserve(kCarry + kChunkUnits * per + cp935py::kUtf8Slack);
    FastFeed ff(job, out, tu.len >= kReleaseGil);
    int err = 0;
    unsigned char* buf = reinterpret_cast<unsigned char*>(chunk.data());
    const char* units = static_cast<const char*>(tu.data);
    // Pieces of the str's UTF-8 (bytes) or of its code units (characters).
    const size_t total = direct ? tu.utf8_len : tu.len;
    size_t carry = 0;
    for (size_t i = 0; i < total && err == 0 && (job.native || !ff.nonid());) {
        size_t k = std::min(kChunkUnits, total - i);
        const char* p;
        size_t left;
        if (direct) {
            while (i + k < total && (static_cast<unsigned char>(tu.utf8[i + k]) & 0xC0) == 0x80)
                --k;
            p = tu.utf8 + i;
            left = k;
        } else {
            left = carry + cp935py::units_to_utf8(units + i * static_cast<size_t>(tu.unit), tu.unit,
                                                  k, job.lf, buf + carry);
            p = reinterpret_cast<const char*>(buf);
        }
        // At most as many characters as bytes or units: room for them
        // before the call, so that a clean call is never cut by the room.
        if (!ff.room_for(encode_bound(k + carry), i, k, total)) {
            err = -1;
            break;
        }
        i += k;
        err = ff.feed(p, left);
        carry = 0;
        // Bytes of a form the module reads on in the next call.
        if (!direct && err == EINVAL && i < total && left <= kCarry) {
            std::memmove(buf, p, left);
            carry = left;
            err = 0;
        }
    }
    if (err == 0 && final && (job.native || !ff.nonid())) err = ff.flush();
    ff.with_gil();
    if (err == -1) return Fast::kError;
    if (!job.native && (err != 0 || ff.nonid())) return Fast::kRedo;
    if (err != 0) {
        errno = err;
        PyErr_SetFromErrno(PyExc_OSError);
        return Fast::kError;
    }
    return Fast::kDone;
}

// Encodes text with job's converter in the state job describes (for a
// handler of Python the writer's mode must be known); the bytes or null.
// chunk: the thread's buffer of the fast path. *initial: the converter was
// left in its initial state.
PyObject* encode_text(EncodeJob& job, PyObject* text, bool final, Buf& chunk, bool* initial) {
    *initial = false;
    TextUnits tu;
    if (!text_units(text, &tu)) return nullptr;
    EncodeOut out;
    if (!out.init(encode_bound(std::min(tu.len, kChunkUnits)))) return nullptr;
    const Fast f = encode_fast(job, tu, final, out, chunk);
    if (f == Fast::kDone) {
        *initial = final;
        return out.finish();
    }
    if (f == Fast::kError) return nullptr;
    // From the start again, character by character where needed.
    job.conv->reset();
    if (job.dbcs) icvhost::enter_double_byte(*job.conv);
    Buf holder;
    Buf slow;
    size_t n = 0;
    const char* utf8 = whole_utf8(tu, job.lf, holder, &n);
    if (!encode_loop(job, text, utf8, n, final, slow)) return nullptr;
    return PyBytes_FromStringAndSize(slow.data() == nullptr ? "" : slow.data(),
                                     static_cast<Py_ssize_t>(slow.size()));
}

// The short path of a whole-text encode from the converter's initial
// state: the text's UTF-8 and the output on the stack, one module call and
// the flush. Null (no Python error set) when the text needs more than that
// (an illegal character, one a handler of Python must see, no room); the
// converter is then in some state, and the caller resets it.
PyObject* encode_short(Converter& conv, const TextUnits& tu, bool native, bool lf) {
    unsigned char utf8[kShortUnits * cp935py::utf8_max_per_unit(4) + cp935py::kUtf8Slack];
    const char* in;
    size_t left;
    if (tu.utf8 != nullptr && !lf) {
        in = tu.utf8;
        left = tu.utf8_len;
    } else {
        left = cp935py::units_to_utf8(tu.data, tu.unit, tu.len, lf, utf8);
        in = reinterpret_cast<const char*>(utf8);
    }
    // At most as many characters as bytes: room for all of them and SI.
    char out[encode_bound(kShortUnits * cp935py::utf8_max_per_unit(4))];
    char* o = out;
    size_t oleft = sizeof out;
    const auto iconv = conv.module().entry().iconv;
    conv_state* const cd = conv.handle();
    constexpr size_t kFailed = static_cast<size_t>(-1);
    if (left != 0) {
        const size_t ret = iconv(cd, &in, &left, &o, &oleft);
        if (ret == kFailed || left != 0 || (!native && ret != 0)) return nullptr;
    }
    if (iconv(cd, nullptr, nullptr, &o, &oleft) == kFailed) return nullptr;
    return PyBytes_FromStringAndSize(out, static_cast<Py_ssize_t>(o - out));
}

// ---- A large whole text on several threads. It is cut into pieces, each
// right after an ASCII character where the host's splitter cuts UTF-8 input
// (iconv935 -j): after such a character the writer of one call is in
// single-byte mode with nothing pending, the state a new converter starts
// in. Each piece is transcoded and converted by a thread with a converter of
// its own. When every piece converts cleanly (no error, nothing for a
// handler of Python, and no piece but the last with anything left for the
// flush) the pieces joined are the bytes of one call and the flush; else
// the caller converts the text as usual, from the start.

// Units [a, b) of the text, or bytes of its UTF-8 when it is used as it is.
struct Piece {
    size_t a = 0;
    size_t b = 0;
    Buf out;
    bool clean = false;
    size_t at = 0;  // where its output goes in the joined bytes
};

// The first cut at or after unit `from` (>= 1) and before `limit`, else
// limit: the host's rule over the UTF-8 the module gets, a window at a time.
size_t unit_cut(const TextUnits& tu, bool lf, size_t from, size_t limit) {
    constexpr size_t kWindow = 256;
    unsigned char buf[(kWindow + 1) * cp935py::utf8_max_per_unit(4) + cp935py::kUtf8Slack];
    const char* units = static_cast<const char*>(tu.data);
    for (size_t at = from; at < limit; at += kWindow) {
        // From the character in front of `at`: a cut comes after one.
        const size_t start = at - 1;
        const size_t k = std::min(kWindow, limit - at) + 1;
        const size_t n = cp935py::units_to_utf8(units + start * static_cast<size_t>(tu.unit),
                                                tu.unit, k, lf, buf);
        const size_t c = icvhost::split_next_cut_utf8(buf, n, 1, n);
        if (c < n)
            return start + static_cast<size_t>(count_chars(reinterpret_cast<const char*>(buf), c));
    }
    return limit;
}

// Converts one piece with a converter of its own, without the GIL.
void convert_piece(const EncodeJob& job, const TextUnits& tu, bool direct, bool last, Piece& pc) {
    try {
        Converter conv = Converter::open(g_encoder_module, job.bits);
        // One module call over p[0..left), growing the output on E2BIG;
        // false when not clean. A failed call's count of non-identical
        // characters is lost: for a handler of Python that is not clean (as
        // on the one-thread way).
        auto call = [&](const char* p, size_t left, size_t need) {
            for (;;) {
                pc.out.reserve(need);
                char* o = pc.out.tail();
                size_t oleft = pc.out.room();
                const icvhost::Result r = conv.convert(p, left, o, oleft);
                pc.out.advance(r.written);
                if (r.ok()) return job.native || r.ret == 0;
                if (r.err != E2BIG || !job.native) return false;
                need = 2 * pc.out.capacity();
            }
        };
        Buf chunk;
        const char* units = static_cast<const char*>(tu.data);
        if (!direct)
            chunk.reserve(kChunkUnits * cp935py::utf8_max_per_unit(tu.unit) + cp935py::kUtf8Slack);
        for (size_t i = pc.a; i < pc.b;) {
            size_t k = std::min(kChunkUnits, pc.b - i);
            const char* p;
            size_t left;
            if (direct) {
                while (i + k < pc.b && (static_cast<unsigned char>(tu.utf8[i + k]) & 0xC0) == 0x80)
                    --k;
                p = tu.utf8 + i;
                left = k;
            } else {
                left =
                    cp935py::units_to_utf8(units + i * static_cast<size_t>(tu.unit), tu.unit, k,
                                           job.lf, reinterpret_cast<unsigned char*>(chunk.data()));
                p = chunk.data();
            }
            if (!call(p, left, encode_bound(k))) return;
            i += k;
        }
        const size_t before = pc.out.size();
        if (flush(conv, pc.out) != 0) return;
        pc.clean = last || pc.out.size() == before;
    } catch (...) {
        // Not clean: the usual path meets the same trouble and reports it.
    }
}

PyObject* encode_parallel(const EncodeJob& job, const TextUnits& tu, unsigned threads) {
    const bool direct = tu.utf8 != nullptr && !job.lf;
    const size_t total = direct ? tu.utf8_len : tu.len;
    std::vector<Piece> pieces(threads);
    PyThreadState* saved = PyEval_SaveThread();
    size_t at = 0;
    for (unsigned t = 0; t < threads; ++t) {
        Piece& pc = pieces[t];
        pc.a = at;
        const size_t target = std::max(at + 1, total / threads * (t + 1));
        if (t + 1 == threads || target >= total) pc.b = total;
        else
            pc.b = direct
                       ? icvhost::split_next_cut_utf8(
                             reinterpret_cast<const unsigned char*>(tu.utf8), total, target, total)
                       : unit_cut(tu, job.lf, target, total);
        at = pc.b;
    }
    // Each piece on a thread (the first on this one), then each copied to
    // its place in the bytes object, again on all of them.
    // A piece whose thread cannot be had is done here instead (nothing may
    // throw out of here: the GIL is not held).
    auto on_threads = [&](auto&& work) {
        std::vector<std::thread> pool;
        try {
            pool.reserve(threads);
        } catch (...) {}
        for (unsigned t = 1; t < threads; ++t) {
            if (pieces[t].a == pieces[t].b) continue;
            bool started = false;
            if (pool.size() < pool.capacity()) {
                try {
                    pool.emplace_back(work, t);
                    started = true;
                } catch (...) {}
            }
            if (!started) work(t);
        }
        work(0u);
        for (auto& th : pool) th.join();
    };
    on_threads(
        [&](unsigned t) { convert_piece(job, tu, direct, pieces[t].b == total, pieces[t]); });
    bool clean = true;
    size_t size = 0;
    for (unsigned t = 0; t < threads; ++t) {
        Piece& pc = pieces[t];
        if (pc.a < pc.b) clean = clean && pc.clean;
        pc.at = size;
        size += pc.out.size();
    }
    PyEval_RestoreThread(saved);
    if (!clean) return nullptr;
    PyObject* bytes = PyBytes_FromStringAndSize(nullptr, static_cast<Py_ssize_t>(size));
    if (bytes == nullptr) return nullptr;
    char* const dst = PyBytes_AS_STRING(bytes);
    saved = PyEval_SaveThread();
    auto copy = [&](unsigned t) {
        if (pieces[t].out.size() != 0)
            std::memcpy(dst + pieces[t].at, pieces[t].out.data(), pieces[t].out.size());
    };
    on_threads(copy);
    PyEval_RestoreThread(saved);
    return bytes;
}

}  // namespace

// encode(text, errors=None) and encode_lf(...) -> (bytes, consumed)
PyObject* encode_impl(PyObject* const* args, Py_ssize_t nargs, bool lf) {
    if (nargs < 1 || nargs > 2) {
        PyErr_SetString(PyExc_TypeError, "encode(text, errors=None)");
        return nullptr;
    }
    PyObject* text = args[0];
    if (!PyUnicode_Check(text)) {
        PyErr_Format(PyExc_TypeError, "encode() argument must be str, not %.100s",
                     Py_TYPE(text)->tp_name);
        return nullptr;
    }
    const char* errors = nullptr;
    if (!errors_arg(args, nargs, 1, &errors)) return nullptr;
    PyObject* result = nullptr;
    try {
        const Handler h = handler_of(errors);
        Lease lease(true, encode_bits(h));
        EncodeJob job{&lease.conv(),
                      encode_bits(h),
                      encode_native(h),
                      false,
                      errors ? errors : "strict",
                      encoding_name(lf),
                      lf};
        TextUnits tu;
        if (!text_units(text, &tu)) return nullptr;
        if (tu.len <= kShortUnits) {
            if (PyObject* b = encode_short(lease.conv(), tu, job.native, lf)) {
                lease.keep_state();
                return codec_result(b, static_cast<Py_ssize_t>(tu.len));
            }
            if (PyErr_Occurred()) return nullptr;
            lease.conv().reset();
        }
        const unsigned threads = parallel_threads(tu.len * static_cast<size_t>(tu.unit));
        if (threads > 1) {
            if (PyObject* b = encode_parallel(job, tu, threads)) {
                lease.keep_state();  // its converter was not used
                g_parallel_texts.fetch_add(1, std::memory_order_relaxed);
                return codec_result(b, static_cast<Py_ssize_t>(tu.len));
            }
            if (PyErr_Occurred()) return nullptr;
        }
        bool initial = false;
        result = codec_result(encode_text(job, text, true, lease.chunk(), &initial),
                              PyUnicode_GET_LENGTH(text));
        if (initial) lease.keep_state();
    } catch (const icvhost::Error& e) { set_host_error(e); } catch (const std::bad_alloc&) {
        PyErr_NoMemory();
    }
    return result;
}

// _utf8(text, impl, lf) -> the UTF-8 the encoder gives the module for text,
// written by the transcoder impl (a name of _utf8_impls()): for tests.
PyObject* py_utf8(PyObject*, PyObject* args) {
    PyObject* text = nullptr;
    const char* name = nullptr;
    int lf = 0;
    if (!PyArg_ParseTuple(args, "Us|p:_utf8", &text, &name, &lf)) return nullptr;
    cp935py::Utf8Impl impl = cp935py::Utf8Impl::kScalar;
    for (int i = 0; i < cp935py::kUtf8Impls; ++i)
        if (std::strcmp(name, cp935py::utf8_impl_name(static_cast<cp935py::Utf8Impl>(i))) == 0)
            impl = static_cast<cp935py::Utf8Impl>(i);
    if (std::strcmp(name, cp935py::utf8_impl_name(impl)) != 0 ||
        !cp935py::utf8_impl_available(impl)) {
        PyErr_Format(PyExc_ValueError, "no transcoder %s here", name);
        return nullptr;
    }
    TextUnits tu;
    if (!text_units(text, &tu)) return nullptr;
    const size_t cap = tu.len * cp935py::utf8_max_per_unit(tu.unit) + cp935py::kUtf8Slack;
    PyObject* b = PyBytes_FromStringAndSize(nullptr, static_cast<Py_ssize_t>(cap));
    if (b == nullptr) return nullptr;
    const size_t n =
        cp935py::units_to_utf8_with(impl, tu.data, tu.unit, tu.len, lf != 0,
                                    reinterpret_cast<unsigned char*>(PyBytes_AS_STRING(b)));
    if (_PyBytes_Resize(&b, static_cast<Py_ssize_t>(n)) < 0) return nullptr;
    return b;
}

// _utf8_impls() -> the transcoders this CPU has, the one in use first.
PyObject* py_utf8_impls(PyObject*, PyObject*) {
    PyObject* l = PyList_New(0);
    if (l == nullptr) return nullptr;
    const cp935py::Utf8Impl best = cp935py::utf8_best_impl();
    for (int i = -1; i < cp935py::kUtf8Impls; ++i) {
        const auto impl = i < 0 ? best : static_cast<cp935py::Utf8Impl>(i);
        if ((i >= 0 && impl == best) || !cp935py::utf8_impl_available(impl)) continue;
        PyObject* name = PyUnicode_FromString(cp935py::utf8_impl_name(impl));
        if (name == nullptr || PyList_Append(l, name) < 0) {
            Py_XDECREF(name);
            Py_DECREF(l);
            return nullptr;
        }
        Py_DECREF(name);
    }
    return l;
}

PyObject* py_encode(PyObject*, PyObject* const* args, Py_ssize_t nargs) {
    return encode_impl(args, nargs, false);
}

PyObject* py_encode_lf(PyObject*, PyObject* const* args, Py_ssize_t nargs) {
    return encode_impl(args, nargs, true);
}

// ---------------------------------------------------------------- Encoder

namespace {

struct EncoderObject {
    CodecObject codec;  // first: the object's head
    bool native;        // the module carries out the handler itself
};

int encoder_init(EncoderObject* self, PyObject* args, PyObject* kwargs) {
    Handler handler = Handler::kStrict;
    if (codec_init(self->codec, args, kwargs, "Encoder", true, &handler) < 0) return -1;
    self->native = encode_native(handler);
    return 0;
}

void encoder_dealloc(EncoderObject* self) {
    codec_clear(self->codec);
    free_object(reinterpret_cast<PyObject*>(self));
}

bool encoder_ready(EncoderObject* self) { return codec_ready(self->codec, "Encoder"); }

PyObject* encoder_encode(EncoderObject* self, PyObject* args, PyObject* kwargs) {
    static const char* kwlist[] = {"input", "final", nullptr};
    PyObject* text = nullptr;
    int final = 0;
    if (!PyArg_ParseTupleAndKeywords(args, kwargs, "U|p:encode", const_cast<char**>(kwlist), &text,
                                     &final))
        return nullptr;
    if (!encoder_ready(self)) return nullptr;
    self->codec.busy = true;
    PyObject* result = nullptr;
    try {
        // A handler of Python may need the conversion again from the
        // writer's mode at the start.
        const bool dbcs = !self->native && writer_mode(*self->codec.conv) != 0;
        EncodeJob job{self->codec.conv,   self->codec.bits,
                      self->native,       dbcs,
                      self->codec.errors, encoding_name(self->codec.lf),
                      self->codec.lf};
        bool initial = false;
        result = encode_text(job, text, final != 0, thread_state().chunk, &initial);
    } catch (const icvhost::Error& e) { set_host_error(e); } catch (const std::bad_alloc&) {
        PyErr_NoMemory();
    }
    self->codec.busy = false;
    return result;
}

// The state is the writer's mode: 1 after a double-byte character (the
// next single-byte one is preceded by SI), 3 when a restored lead byte left
// a pair open after it too (what comes next is preceded by SI as its trail
// byte), 0 otherwise.
PyObject* encoder_getstate(EncoderObject* self, PyObject*) {
    if (!encoder_ready(self)) return nullptr;
    return PyLong_FromLong(writer_mode(*self->codec.conv));
}

PyObject* encoder_setstate(EncoderObject* self, PyObject* state) {
    if (!encoder_ready(self)) return nullptr;
    long s = PyLong_AsLong(state);
    if (s == -1 && PyErr_Occurred()) return nullptr;
    // Only an encoder that restores escapes leaves a pair open.
    const bool restores = (self->codec.bits & icvhost::kIllegalRestore) != 0;
    if (s != 0 && s != 1 && !(s == (kWriterInDouble | kWriterOpenPair) && restores)) {
        PyErr_Format(PyExc_ValueError, "invalid encoder state %ld", s);
        return nullptr;
    }
    self->codec.conv->reset();
    if (s != 0) icvhost::enter_double_byte(*self->codec.conv, (s & kWriterOpenPair) != 0);
    Py_RETURN_NONE;
}

PyObject* encoder_reset(EncoderObject* self, PyObject*) {
    if (!encoder_ready(self)) return nullptr;
    self->codec.conv->reset();
    Py_RETURN_NONE;
}

PyMethodDef encoder_methods[] = {
    {"encode", reinterpret_cast<PyCFunction>(reinterpret_cast<void (*)()>(encoder_encode)),
     METH_VARARGS | METH_KEYWORDS, "encode(input, final=False) -> bytes"},
    {"getstate", reinterpret_cast<PyCFunction>(encoder_getstate), METH_NOARGS, "getstate() -> int"},
    {"setstate", reinterpret_cast<PyCFunction>(encoder_setstate), METH_O, "setstate(int)"},
    {"reset", reinterpret_cast<PyCFunction>(encoder_reset), METH_NOARGS, "reset()"},
    {nullptr, nullptr, 0, nullptr}};

PyType_Slot encoder_slots[] = {
    {Py_tp_doc, const_cast<char*>("Incremental cp935 encoder: Encoder(errors='strict', lf=False)")},
    {Py_tp_new, reinterpret_cast<void*>(PyType_GenericNew)},
    {Py_tp_init, reinterpret_cast<void*>(encoder_init)},
    {Py_tp_dealloc, reinterpret_cast<void*>(encoder_dealloc)},
    {Py_tp_methods, encoder_methods},
    {0, nullptr}};
}  // namespace

PyType_Spec encoder_spec = {"cp935._cp935.Encoder", sizeof(EncoderObject), 0, Py_TPFLAGS_DEFAULT,
                            encoder_slots};

// find_non_identical(data, all) -> (count, first, first_len): characters of
// UTF-8 data that code page 935 lacks (first -1 when there is none)
PyObject* py_find_non_identical(PyObject*, PyObject* args) {
    Py_buffer view;
    int all = 0;
    if (!PyArg_ParseTuple(args, "y*p:find_non_identical", &view, &all)) return nullptr;
    if (!g_encoder_module) {
        PyBuffer_Release(&view);
        PyErr_SetString(PyExc_OSError, module_missing(true));
        return nullptr;
    }
    cp935py::NonIdentical found;
    const bool ok = without_gil([&] {
        found = cp935py::find_non_identical(g_encoder_module,
                                            static_cast<const unsigned char*>(view.buf),
                                            static_cast<size_t>(view.len), all != 0);
    });
    PyBuffer_Release(&view);
    if (!ok) return nullptr;
    return Py_BuildValue("(Knn)", static_cast<unsigned long long>(found.count),
                         found.count ? static_cast<Py_ssize_t>(found.first) : Py_ssize_t(-1),
                         static_cast<Py_ssize_t>(found.first_len));
}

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

}  // namespace cp935py
