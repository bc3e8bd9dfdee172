// Reliability drivers shared by the fuzz targets (fuzz/) and the unit tests
// that replay their inputs (tests/reliability_*_test.cpp).
//
// Each driver feeds a converter the way a careful caller drives iconv:
// input in pieces, each call given an exact-size heap copy of its input and
// an exact-size heap output buffer (so AddressSanitizer sees any overrun),
// unconsumed input fed again after E2BIG and EINVAL, a flush at the end, and
// after EILSEQ either a stop or one byte skipped. Every call is checked
// against the iconv contract; the first broken rule is returned as text
// (empty: no fault). Nothing here aborts: the fuzz targets abort on a fault,
// the tests report it.
#pragma once

#include <cerrno>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "IBM-CP935.h"
#include "UTF-8.h"
#include "descriptor_loop.h"
#include "encoding_common.h"
#include "generic_iconv.h"
#include "iconv_common_impl.h"
#include "test_core.h"

namespace rel {

using call_fn = size_t (*)(conv_state*, const char**, size_t*, char**, size_t*);

enum class source_kind { cp935, utf8, utf8_wchar };
enum class target_kind { utf8, cp935 };

constexpr uint32_t RESTORE_BITS = BHV_ILLEGAL_RESTORE | BHV_NON_ID_RESTORE;
// Room in which any single character's output fits (the longest staged
// form is 128 values, each at most 6 UTF-8 bytes).
constexpr size_t ROOM_FOR_ANY_CHAR = 1024;

// How one run cuts its input and sizes its output.
struct plan {
    uint32_t behavior = 0;
    bool skip_on_eilseq = false;       // skip one byte after EILSEQ instead of stopping
    std::vector<size_t> pieces{0};     // input piece sizes, cyclic; 0 = all the rest
    std::vector<size_t> rooms{65536};  // output room of each call, cyclic
};

struct outcome {
    std::string out;              // every byte written, flush included
    int final_err = 0;            // 0, EILSEQ (stop mode) or EINVAL at the true end
    size_t err_offset = 0;        // where final_err was reported, offset in the whole input
    std::vector<size_t> skipped;  // offsets skipped after EILSEQ (skip mode)
    size_t calls = 0;
    std::string fault;  // first broken rule, empty if none
};

inline std::string hex_of(const unsigned char* p, size_t n) {
    return test_core::hex(std::string_view(reinterpret_cast<const char*>(p), n));
}

// Length of the UTF-8 form (1 to 6 bytes) that lead byte b starts; 0 when
// b starts none.
inline size_t utf8_form_length(unsigned b) {
    return b < 0x80   ? 1
           : b < 0xC0 ? 0
           : b < 0xE0 ? 2
           : b < 0xF0 ? 3
           : b < 0xF8 ? 4
           : b < 0xFC ? 5
           : b < 0xFE ? 6
                      : 0;
}

// True when p[0..n) is a run of whole UTF-8 forms (the 1- to 6-byte forms
// the writer produces): no character cut at either end.
inline bool whole_utf8_chars(const unsigned char* p, size_t n) {
    size_t i = 0;
    while (i < n) {
        const size_t len = utf8_form_length(p[i]);
        if (len == 0 || i + len > n) return false;
        for (size_t k = 1; k < len; ++k)
            if ((p[i + k] & 0xC0) != 0x80) return false;
        i += len;
    }
    return true;
}

// True when rest (what the converter left after EINVAL) can be the start
// of one character cut off by the end of the buffer.
inline bool is_incomplete_char(source_kind src, const unsigned char* rest, size_t n) {
    if (n == 0) return false;
    switch (src) {
        case source_kind::cp935: {
            // Shift bytes, then a lead byte of a double-byte character.
            for (size_t i = 0; i + 1 < n; ++i)
                if (rest[i] != 0x0E && rest[i] != 0x0F) return false;
            return rest[n - 1] >= 0x40 && rest[n - 1] <= 0xFE;
        }
        case source_kind::utf8: {
            // C0 and C1 start only overlong forms, which the reader refuses.
            const size_t len = rest[0] < 0xC2 ? 0 : utf8_form_length(rest[0]);
            if (len == 0 || n >= len) return false;
            for (size_t k = 1; k < n; ++k)
                if ((rest[k] & 0xC0) != 0x80) return false;
            return true;
        }
        case source_kind::utf8_wchar: return n < 4;
    }
    return false;
}

// One checked call (test_core::checked_call, with the rules of these
// drivers added). in/in_len: the exact-size input copy (in == nullptr:
// flush). room: exact size of the fresh output buffer. Appends what was
// written to o.out and counts the call in o.calls.
inline test_core::Call checked_call(conv_state* cd, call_fn call, source_kind src, target_kind dst,
                                    const unsigned char* in, size_t in_len, size_t room,
                                    uint32_t behavior, outcome& o) {
    ++o.calls;
    // No guard bytes: an exact-size output buffer, for AddressSanitizer.
    test_core::Call r =
        test_core::checked_call(call, cd, reinterpret_cast<const char*>(in), in_len, room, 0);

    auto fault = [&](const std::string& what) {
        if (o.fault.empty())
            o.fault = what + " (call " + std::to_string(o.calls) + ", input " +
                      (in ? hex_of(in, in_len) : std::string("none: flush")) + ", room " +
                      std::to_string(room) + ", behaviour " + std::to_string(behavior) + ")";
    };
    if (!r.fault.empty()) {
        fault(r.fault);
        return r;
    }
    o.out += r.out;
    if (r.ret == test_core::kFailed) {
        if (cd->_errno != r.err) {
            fault("record error " + std::to_string(cd->_errno) + " but errno " +
                  std::to_string(r.err));
            return r;
        }
        const size_t left = in_len - r.consumed;
        if (in && r.err == EINVAL && !is_incomplete_char(src, in + r.consumed, left)) {
            fault("EINVAL but what is left is no cut-off character: " +
                  hex_of(in + r.consumed, left));
            return r;
        }
    }
    // Without restoration every write is whole characters of the target:
    // nothing of a character that failed (or did not fit) is written.
    if (dst == target_kind::utf8 && !(behavior & RESTORE_BITS) &&
        !whole_utf8_chars(reinterpret_cast<const unsigned char*>(r.out.data()), r.written))
        fault("output is not whole characters: " + test_core::hex(r.out));
    // Code page 935: a shift byte is written only with the character after
    // it, so no conversion call ends in one.
    if (dst == target_kind::cp935 && in && !(behavior & RESTORE_BITS) && !r.out.empty() &&
        (r.out.back() == '\x0E' || r.out.back() == '\x0F'))
        fault("output ends in a shift byte: " + test_core::hex(r.out));
    return r;
}

// Drives one converter over the whole input per plan p.
inline outcome drive(conv_state* cd, call_fn call, source_kind src, target_kind dst,
                     const unsigned char* data, size_t n, const plan& p) {
    outcome o;
    const size_t np = p.pieces.empty() ? 1 : p.pieces.size();
    const size_t nr = p.rooms.empty() ? 1 : p.rooms.size();
    size_t piece_i = 0, room_i = 0;
    auto next_room = [&](bool force_big) {
        const size_t r = p.rooms.empty() ? ROOM_FOR_ANY_CHAR : p.rooms[room_i++ % nr];
        return force_big ? (r > ROOM_FOR_ANY_CHAR ? r : ROOM_FOR_ANY_CHAR) : r;
    };
    const size_t max_calls = 8 * n + 64;

    std::vector<unsigned char> buf;  // what the next call is given
    size_t buf_off = 0;              // offset of buf[0] in the whole input
    size_t pos = 0;                  // first byte of the input not yet given
    bool stop = false;
    while (!stop && (pos < n || !buf.empty())) {
        // Append the next piece to the tail carried over.
        size_t take = p.pieces.empty() ? 0 : p.pieces[piece_i++ % np];
        if (take == 0 || take > n - pos) take = n - pos;
        if (buf.empty()) buf_off = pos;
        buf.insert(buf.end(), data + pos, data + pos + take);
        pos += take;
        const bool at_end = pos == n;

        bool force_big = false;
        while (!buf.empty()) {
            if (o.calls > max_calls) {
                o.fault = "no progress after " + std::to_string(o.calls) + " calls";
                return o;
            }
            std::unique_ptr<unsigned char[]> in(new unsigned char[buf.size()]);
            std::memcpy(in.get(), buf.data(), buf.size());
            const size_t room = next_room(force_big);
            const test_core::Call r =
                checked_call(cd, call, src, dst, in.get(), buf.size(), room, p.behavior, o);
            if (!o.fault.empty()) return o;
            buf.erase(buf.begin(), buf.begin() + static_cast<std::ptrdiff_t>(r.consumed));
            buf_off += r.consumed;
            if (r.ret != static_cast<size_t>(-1)) break;
            if (r.err == E2BIG) {
                const bool progress = r.consumed > 0 || r.written > 0;
                if (!progress && force_big) {
                    o.fault = "E2BIG with no progress in " + std::to_string(room) +
                              " bytes of room, input " + hex_of(buf.data(), buf.size());
                    return o;
                }
                force_big = !progress;
                continue;
            }
            force_big = false;
            if (r.err == EINVAL) {
                if (!at_end) break;  // the rest of the character comes with the next piece
                o.final_err = EINVAL;
                o.err_offset = buf_off;
                stop = true;
                break;
            }
            // EILSEQ
            if (!p.skip_on_eilseq) {
                o.final_err = EILSEQ;
                o.err_offset = buf_off;
                stop = true;
                break;
            }
            o.skipped.push_back(buf_off);
            buf.erase(buf.begin());
            ++buf_off;
        }
    }

    // Flush: bring the output back to its initial state.
    bool force_big = false;
    for (int tries = 0;; ++tries) {
        if (tries > 64) {
            o.fault = "flush makes no progress";
            return o;
        }
        const test_core::Call r =
            checked_call(cd, call, src, dst, nullptr, 0, next_room(force_big), p.behavior, o);
        if (!o.fault.empty()) return o;
        if (r.ret != static_cast<size_t>(-1)) break;
        force_big = r.written == 0;
    }
    return o;
}

// ---- Converters -----------------------------------------------------------

// The module's converter, opened through its entry points.
struct module_converter {
    conv_state* cd = nullptr;
    module_converter(uint32_t behavior, bool via_ctl) {
        if (via_ctl) {
            cd = _icv_open();
            if (cd != reinterpret_cast<conv_state*>(-1)) {
                int v = static_cast<int>(behavior);
                if (_icv_iconvctl(cd, CTL_SET_BEHAVIOR, &v) != 0) {
                    _icv_close(cd);
                    cd = reinterpret_cast<conv_state*>(-1);
                }
            }
        } else {
            cd = _icv_open_attr(static_cast<int>(behavior), nullptr);
        }
        if (cd == reinterpret_cast<conv_state*>(-1)) cd = nullptr;
    }
    ~module_converter() {
        if (cd) _icv_close(cd);
    }
    module_converter(const module_converter&) = delete;
    module_converter& operator=(const module_converter&) = delete;
};

// A converter the engine builds from two descriptors, opened and closed by
// hand the way a module glue does; conversions go through _generic_iconv on
// the descriptor loop (descriptor_loop.h), also for the module's pairing.
struct paired_converter {
    conv_state* st = nullptr;
    paired_converter(const encoding_desc* from, const encoding_desc* to, uint32_t behavior,
                     bool from_wchar) {
        st = static_cast<conv_state*>(std::calloc(1, sizeof(conv_state)));
        if (!st) return;
        st->from_enc = descriptor_loop::source(from);
        st->to_enc = descriptor_loop::target(to);
        st->from_wchar = from_wchar ? 1 : 0;
        st->behavior = behavior;
        if (!_generic_iconv_open(st)) {
            _generic_iconv_close(st);
            std::free(st);
            st = nullptr;
        }
    }
    ~paired_converter() {
        if (st) {
            _generic_iconv_close(st);
            std::free(st);
        }
    }
    paired_converter(const paired_converter&) = delete;
    paired_converter& operator=(const paired_converter&) = delete;
};

// ---- Fuzz input layout ----------------------------------------------------
// A fixed header, then the text to convert:
//   [0..1]  behaviour word (little-endian)
//   [2]     mode bits (per target)
//   [3..6]  input piece sizes (0: all the rest)
//   [7..10] output room of each call (255: 65536)
constexpr size_t HEADER_LEN = 11;

struct fuzz_case {
    plan p;
    uint8_t mode = 0;
    const unsigned char* text = nullptr;
    size_t text_len = 0;
};

inline fuzz_case parse_case(const uint8_t* data, size_t size) {
    uint8_t h[HEADER_LEN] = {};
    std::memcpy(h, data, size < HEADER_LEN ? size : HEADER_LEN);
    fuzz_case c;
    c.p.behavior = static_cast<uint32_t>(h[0]) | static_cast<uint32_t>(h[1]) << 8;
    c.mode = h[2];
    c.p.skip_on_eilseq = h[2] & 1;
    c.p.pieces.assign(h + 3, h + 7);
    c.p.rooms.clear();
    for (int i = 7; i < 11; ++i) c.p.rooms.push_back(h[i] == 255 ? 65536 : h[i]);
    c.text = data + (size < HEADER_LEN ? size : HEADER_LEN);
    c.text_len = size < HEADER_LEN ? 0 : size - HEADER_LEN;
    return c;
}

// ---- The properties, one per fuzz target ------------------------------------

// fuzz_convert: the module converter under the per-call rules, and the
// same pairing built from the two descriptors and run by the descriptor
// loop, which must give the same outcome call for call.
// mode bit 0: skip after EILSEQ; bit 1: behaviour set through iconvctl.
inline std::string check_convert(const uint8_t* data, size_t size) {
    const fuzz_case c = parse_case(data, size);
    module_converter conv(c.p.behavior, c.mode & 2);
    paired_converter generic(&cp935_desc, &utf8_desc, c.p.behavior, false);
    if (!conv.cd || !generic.st) return "open failed";
    const outcome m =
        drive(conv.cd, _icv_iconv, source_kind::cp935, target_kind::utf8, c.text, c.text_len, c.p);
    if (!m.fault.empty()) return m.fault;
    const outcome g = drive(generic.st, _generic_iconv, source_kind::cp935, target_kind::utf8,
                            c.text, c.text_len, c.p);
    if (!g.fault.empty()) return "descriptor loop: " + g.fault;
    if (m.out != g.out || m.final_err != g.final_err || m.err_offset != g.err_offset ||
        m.skipped != g.skipped || m.calls != g.calls)
        return "module and descriptor loop differ: output " +
               hex_of(reinterpret_cast<const unsigned char*>(m.out.data()), m.out.size()) + " / " +
               hex_of(reinterpret_cast<const unsigned char*>(g.out.data()), g.out.size()) +
               ", error " + std::to_string(m.final_err) + "@" + std::to_string(m.err_offset) +
               " / " + std::to_string(g.final_err) + "@" + std::to_string(g.err_offset) +
               ", calls " + std::to_string(m.calls) + " / " + std::to_string(g.calls) +
               " (behaviour " + std::to_string(c.p.behavior) + ", text " +
               hex_of(c.text, c.text_len) + ")";
    return {};
}

// First non-shift byte at or after off: shift bytes that the converter took
// with an earlier piece are no part of the offending character.
inline size_t past_shift_bytes(const unsigned char* text, size_t n, size_t off) {
    while (off < n && (text[off] == 0x0E || text[off] == 0x0F)) ++off;
    return off;
}

// fuzz_split: the bytes written and the final error and its offset do not
// depend on how the input was cut or how much room each call had, with
// restoration too. The run per plan (stopping at EILSEQ) is compared with
// one call given everything.
inline std::string check_split(const uint8_t* data, size_t size) {
    fuzz_case c = parse_case(data, size);
    c.p.skip_on_eilseq = false;
    plan whole;
    whole.behavior = c.p.behavior;
    whole.pieces = {0};
    whole.rooms = {8 * c.text_len + ROOM_FOR_ANY_CHAR};

    module_converter a(c.p.behavior, false), b(c.p.behavior, c.mode & 2);
    if (!a.cd || !b.cd) return "open failed";
    const outcome ref =
        drive(a.cd, _icv_iconv, source_kind::cp935, target_kind::utf8, c.text, c.text_len, whole);
    if (!ref.fault.empty()) return "whole call: " + ref.fault;
    // One conversion call (none for empty input) and the flush.
    if (ref.calls != (c.text_len ? 2u : 1u))
        return "whole call needed " + std::to_string(ref.calls) + " calls";
    const outcome cut =
        drive(b.cd, _icv_iconv, source_kind::cp935, target_kind::utf8, c.text, c.text_len, c.p);
    if (!cut.fault.empty()) return "in pieces: " + cut.fault;
    const std::string where = " (behaviour " + std::to_string(c.p.behavior) + ", text " +
                              hex_of(c.text, c.text_len) + ")";
    if (cut.out != ref.out)
        return "output differs: whole " +
               hex_of(reinterpret_cast<const unsigned char*>(ref.out.data()), ref.out.size()) +
               ", in pieces " +
               hex_of(reinterpret_cast<const unsigned char*>(cut.out.data()), cut.out.size()) +
               where;
    if (cut.final_err != ref.final_err)
        return "final error differs: whole " + std::to_string(ref.final_err) + ", in pieces " +
               std::to_string(cut.final_err) + where;
    if (ref.final_err != 0 && past_shift_bytes(c.text, c.text_len, cut.err_offset) !=
                                  past_shift_bytes(c.text, c.text_len, ref.err_offset))
        return "error offset differs: whole " + std::to_string(ref.err_offset) + ", in pieces " +
               std::to_string(cut.err_offset) + where;
    return {};
}

// fuzz_iconvstr: the whole-buffer call with flags from the first two bytes
// and an exact-size output buffer whose size comes from the next two. Its
// counts must agree with each other, and its output must be a prefix of the
// same call's output given room for everything (all of it, unless E2BIG).
inline std::string check_iconvstr(const uint8_t* data, size_t size) {
    uint8_t h[4] = {};
    std::memcpy(h, data, size < 4 ? size : 4);
    const int flags = static_cast<int>(h[0] | h[1] << 8);
    const unsigned char* text = data + (size < 4 ? size : 4);
    const size_t n = size < 4 ? 0 : size - 4;
    const size_t big = 4 * n + 64;
    const size_t room = (static_cast<size_t>(h[2]) | static_cast<size_t>(h[3]) << 8) % (big + 1);

    struct result {
        std::string out;
        size_t ret, consumed;
        int err;
    };
    std::string fault;
    auto run = [&](size_t r) {
        std::unique_ptr<unsigned char[]> in(new unsigned char[n]);
        if (n) std::memcpy(in.get(), text, n);
        std::unique_ptr<unsigned char[]> out(new unsigned char[r]);
        size_t in_left = n, out_left = r;
        errno = 0;
        const size_t ret = _icv_iconvstr(reinterpret_cast<const char*>(in.get()), &in_left,
                                         reinterpret_cast<char*>(out.get()), &out_left, flags);
        result res{{}, ret, 0, errno};
        if (in_left > n) fault = "input left grew";
        else if (out_left > r) fault = "room left grew";
        else {
            res.consumed = n - in_left;
            res.out.assign(reinterpret_cast<const char*>(out.get()), r - out_left);
            if (ret == static_cast<size_t>(-1)) {
                if (res.err != E2BIG && res.err != EILSEQ && res.err != EINVAL)
                    fault = "failed with errno " + std::to_string(res.err);
                else if (in_left == 0)
                    fault =
                        "failed with errno " + std::to_string(res.err) + " but everything consumed";
            } else if (in_left != 0) {
                // A NUL stops the call, unconsumed with the shift bytes read with it.
                size_t k = res.consumed;
                while (k < n && (text[k] == 0x0E || text[k] == 0x0F)) ++k;
                if (k == n || text[k] != 0 || (flags & BHV_SKIP_NUL))
                    fault = "succeeded with input left that is no NUL to stop at";
            }
            if (!whole_utf8_chars(reinterpret_cast<const unsigned char*>(res.out.data()),
                                  res.out.size()))
                fault = "output is not whole characters";
        }
        if (!fault.empty())
            fault += " (room " + std::to_string(r) + ", flags " + std::to_string(flags) +
                     ", text " + hex_of(text, n) + ")";
        return res;
    };
    const result large = run(big);
    if (!fault.empty()) return "large room: " + fault;
    if (large.ret == static_cast<size_t>(-1) && large.err == E2BIG)
        return "E2BIG with room for everything";
    const result small = run(room);
    if (!fault.empty()) return "room " + std::to_string(room) + ": " + fault;
    if (large.out.compare(0, small.out.size(), small.out) != 0)
        return "output with room " + std::to_string(room) + " is no prefix of the full output";
    if (small.ret == static_cast<size_t>(-1) && small.err == E2BIG) {
        if (small.consumed > large.consumed) return "E2BIG call consumed more than the full call";
    } else if (small.out != large.out || small.ret != large.ret ||
               small.consumed != large.consumed ||
               (small.ret == static_cast<size_t>(-1) && small.err != large.err)) {
        return "call with room " + std::to_string(room) +
               " that did not run out differs from the full call (text " + hex_of(text, n) +
               ", flags " + std::to_string(flags) + ")";
    }
    return {};
}

// fuzz_encode_descriptors: the UTF-8 reader (mode bit 1: its 4-byte wide form)
// and the code page 935 writer, paired by the engine, under the per-call
// rules; mode bit 0: skip after EILSEQ.
inline std::string check_encode_descriptors(const uint8_t* data, size_t size) {
    const fuzz_case c = parse_case(data, size);
    const bool wide = c.mode & 2;
    paired_converter conv(&utf8_desc, &cp935_desc, c.p.behavior, wide);
    if (!conv.st) return "open failed";
    return drive(conv.st, _generic_iconv, wide ? source_kind::utf8_wchar : source_kind::utf8,
                 target_kind::cp935, c.text, c.text_len, c.p)
        .fault;
}

}  // namespace rel
