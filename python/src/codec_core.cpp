// The conversion core of the Python extension (see codec_core.h).
#include "codec_core.h"

#include "icvhost/stream.h"

#include "ebcdic_bytes.h"

#include <cerrno>
#include <string_view>

#if defined(__x86_64__)
#include <immintrin.h>
#endif

namespace cp935py {

namespace {

using ebcdic::SI;
using ebcdic::SO;

bool is_shift(unsigned char b) { return b == SO || b == SI; }

}  // namespace

icvhost::Outcome run(icvhost::Converter& conv, const unsigned char* in, size_t len, Buf& out,
                     size_t room_hint) {
    out.reserve(room_hint < 64 ? 64 : room_hint);
    const icvhost::Outcome o =
        icvhost::convert_all(conv, reinterpret_cast<const char*>(in), len, out);
    if (o.err == ENOMEM) throw std::bad_alloc();
    return o;
}

int flush(icvhost::Converter& conv, Buf& out) {
    out.reserve(64);
    const int err = icvhost::flush_all(conv, out);
    if (err == ENOMEM) throw std::bad_alloc();
    return err;
}

size_t illegal_span(icvhost::Converter& conv, int behavior, const unsigned char* in, size_t len) {
    // Byte by byte, so that the discard takes this character and nothing
    // after it: shift bytes in front are taken one at a time, the data bytes
    // together (a lead byte alone is cut input and stays).
    icvhost::Discard dropped;
    const icvhost::Step st = icvhost::step_over_illegal(
        conv, reinterpret_cast<const char*>(in), len, icvhost::kIllegalDiscard, behavior,
        icvhost::shift_bytes(icvhost::Direction::kDecode), dropped);
    return st.consumed == 0 ? 1 : st.consumed;  // never an empty span
}

void swap_newlines_utf8(const char* in, size_t len, Buf& out) {
    out.reserve(len + len / 2 + 16);
    size_t i = 0;
    while (i < len) {
        // Copy the stretch up to the next candidate byte in one go.
        size_t j = i;
        while (j < len && in[j] != '\n' && in[j] != '\xC2') ++j;
        out.reserve(j - i + 2);
        std::memcpy(out.tail(), in + i, j - i);
        out.advance(j - i);
        if (j == len) break;
        if (in[j] == '\n') {
            out.reserve(2);
            out.tail()[0] = '\xC2';
            out.tail()[1] = '\x85';
            out.advance(2);
            i = j + 1;
        } else if (j + 1 < len && in[j + 1] == '\x85') {
            out.reserve(1);
            out.tail()[0] = '\n';
            out.advance(1);
            i = j + 2;
        } else {
            out.reserve(1);
            out.tail()[0] = in[j];
            out.advance(1);
            i = j + 1;
        }
    }
}

void swap_newlines_tail(Buf& out, size_t from, Buf& scratch) {
    scratch.clear();
    swap_newlines_utf8(out.data() + from, out.size() - from, scratch);
    out.resize(from);
    out.append(scratch.data(), scratch.size());
}

BlockStart guess_block_start(const unsigned char* in, size_t cut, size_t lookback) {
    BlockStart bs;
    bs.cut = cut;
    const size_t stop = cut > lookback ? cut - lookback : 0;
    for (size_t i = cut; i > stop; --i) {
        const unsigned char b = in[i - 1];
        if (b == SI) {
            bs.state = icvhost::kReaderSingle;
            return bs;
        }
        if (b == SO) {
            const size_t after = i;  // first byte after the SO
            bs.cut = cut - ((cut - after) & 1);
            bs.state = bs.cut == after ? icvhost::kReaderDoubleAfterSO : icvhost::kReaderDouble;
            return bs;
        }
    }
    bs.state = icvhost::kReaderSingle;
    return bs;
}

namespace {

// Offset of the first byte at or after pos that is not a shift byte (the
// offset iconv935 reports), or pos when there is none.
size_t char_offset(const unsigned char* in, size_t len, size_t pos) {
    size_t i = pos;
    while (i < len && is_shift(in[i])) ++i;
    return i < len ? i : pos;
}

// Steps over the illegal character at in[pos] with the omitting behaviour
// on (see icvhost::step_over_illegal), its output appended; then the
// behaviour goes back. Returns the position after it, or pos when the
// character does not end in the input.
size_t omit_one(icvhost::Converter& conv, int behavior, const unsigned char* in, size_t pos,
                size_t len, Buf& out, icvhost::Direction direction) {
    const icvhost::Step st = icvhost::step_over_illegal(
        conv, reinterpret_cast<const char*>(in + pos), len - pos,
        behavior | icvhost::kIllegalDiscard, behavior, icvhost::shift_bytes(direction), out);
    if (st.no_room && st.err == ENOMEM) throw std::bad_alloc();
    return st.took ? pos + st.consumed : pos;
}

// run() with illegal characters omitted one at a time and counted; conv's
// behaviour word is `behavior` (without the omitting bit). An illegal
// character that does not end before len is cut input unless `last`.
icvhost::Outcome run_omitting(icvhost::Converter& conv, int behavior, const unsigned char* in, size_t len,
                       bool last, Buf& out, OmittedPlaces& places) {
    icvhost::Outcome total;
    size_t pos = 0;
    const size_t from = out.size();
    for (;;) {
        icvhost::Outcome rr = run(conv, in + pos, len - pos, out, len - pos + (len - pos) / 2 + 64);
        pos += rr.consumed;
        if (rr.err != EILSEQ) {
            total.err = rr.err;
            break;
        }
        const size_t out_before = out.size() - from;
        const size_t next =
            omit_one(conv, behavior, in, pos, len, out,
                     places.shift_source ? icvhost::Direction::kDecode : icvhost::Direction::kEncode);
        if (next == pos) {
            total.err = last ? EILSEQ : EINVAL;
            break;
        }
        // Only shift bytes since the last omitted character: the same place.
        bool joined = places.count > 0;
        for (size_t i = places.last_end; joined && i < pos; ++i)
            joined = places.shift_source && is_shift(in[i]);
        if (!joined) {
            if (places.count == 0) {
                places.first_pos = pos;
                places.first = char_offset(in, len, pos);
                places.out_first = out_before;
            }
            ++places.count;
        }
        places.last_end = next;
        places.out_last_end = out.size() - from;
        pos = next;
    }
    total.consumed = pos;
    return total;
}

// The conversion of a block's bytes: plain, or omitting and counting.
icvhost::Outcome run_block(icvhost::Converter& conv, int behavior, const unsigned char* in, size_t len,
                    bool last, Buf& out, OmittedPlaces* places) {
    if (places != nullptr) return run_omitting(conv, behavior, in, len, last, out, *places);
    return run(conv, in, len, out, len + len / 2 + 64);
}

// The behaviour word a block's converter is opened with: with places
// counted, illegal characters are omitted by run_omitting instead.
int block_behavior(int behavior, OmittedPlaces* places) {
    return places != nullptr ? behavior & ~icvhost::kIllegalDiscard : behavior;
}

}  // namespace

BlockResult convert_block(const std::shared_ptr<const icvhost::Module>& module, int behavior,
                          bool lf, int state, const unsigned char* in, size_t len, bool last,
                          Buf& out, OmittedPlaces* places) {
    BlockResult br;
    if (places != nullptr && !(behavior & icvhost::kIllegalDiscard)) places = nullptr;
    const int base = block_behavior(behavior, places);
    icvhost::Converter conv = icvhost::Converter::open(module, base);
    icvhost::enter_reader_state(conv, state);
    const size_t from = out.size();
    icvhost::Outcome rr = run_block(conv, base, in, len, last, out, places);
    br.consumed = rr.consumed;
    if (rr.err == EILSEQ || (rr.err == EINVAL && last)) {
        br.err = rr.err;
        br.err_offset = char_offset(in, len, rr.consumed);
    } else if (rr.err != 0 && rr.err != EINVAL) {
        throw icvhost::Error("conversion failed", rr.err);
    }
    const bool restore = behavior & (icvhost::kIllegalRestore | icvhost::kNonIdRestore);
    // Where omitted places are counted, the mode before a run of shift bytes
    // decides whether an illegal character after them joins the place before.
    const int probe_bits = places != nullptr ? behavior | icvhost::kIllegalHex : behavior;
    if (br.err != 0 || last) {
        // The end of the input, or the error that ends the conversion (where
        // a stream flushes too): output the converter still holds.
        flush(conv, out);
    } else if (!restore) {
        br.end_state = icvhost::read_reader_state(conv, probe_bits);
    } else {
        // Anything the converter still holds is a restoration sequence cut
        // by the block's end: then the end is not a clean point.
        Buf held;
        flush(conv, held);
        // Shift bytes at the block's end may be inside an escape ("IL" SO SI
        // "--41"): read alone at the end they end the escape, which one call
        // over the rest would not. Neither is a clean point.
        const bool shift_at_end =
            br.consumed > 0 && is_shift(in[br.consumed - 1]);
        if (held.size() != 0 || shift_at_end) {
            br.end_state = icvhost::kReaderUnknown;
        } else {
            // The reader's state does not depend on restoration: a second
            // converter without it reaches the same state at the end.
            icvhost::Converter twin = icvhost::Converter::open(
                module, behavior & ~(icvhost::kIllegalRestore | icvhost::kNonIdRestore));
            icvhost::enter_reader_state(twin, state);
            Buf dropped;
            run(twin, in, br.consumed, dropped, br.consumed + 64);
            br.end_state = icvhost::read_reader_state(twin, probe_bits);
        }
    }
    if (lf) {
        Buf scratch;
        swap_newlines_tail(out, from, scratch);
    }
    return br;
}

BlockResult encode_block(const std::shared_ptr<const icvhost::Module>& module, int behavior,
                         bool lf, int state, const unsigned char* in, size_t len, bool last,
                         Buf& out, OmittedPlaces* places) {
    BlockResult br;
    if (places != nullptr && !(behavior & icvhost::kIllegalDiscard)) places = nullptr;
    if (places != nullptr) places->shift_source = false;
    const int base = block_behavior(behavior, places);
    icvhost::Converter conv = icvhost::Converter::open(module, base);
    if (state & kWriterDouble) icvhost::enter_double_byte(conv);
    const size_t from = out.size();
    icvhost::Outcome rr = run_block(conv, base, in, len, last, out, places);
    br.consumed = rr.consumed;
    if (rr.err == EILSEQ || (rr.err == EINVAL && last)) {
        br.err = rr.err;
        br.err_offset = rr.consumed;
    } else if (rr.err != 0 && rr.err != EINVAL) {
        throw icvhost::Error("conversion failed", rr.err);
    }
    int writer = 0;
    if (br.err != 0 || last) {
        // As a stream ends before it reports an error: SI closes a
        // double-byte run.
        flush(conv, out);
    } else {
        // What a flush writes tells the state: nothing in single-byte mode,
        // SI alone in double-byte mode, anything else held input.
        const icvhost::WriterState w = icvhost::read_writer_state(conv);
        writer = w.other || w.open_pair ? icvhost::kReaderUnknown
                 : w.double_byte        ? kWriterDouble
                                        : 0;
    }
    bool swap_double = (state & kWriterSwapDouble) != 0;
    if (lf) {
        icvhost::swap_ebcdic_newlines(out.data() + from, out.size() - from, swap_double);
    } else {
        for (size_t i = out.size(); i > from; --i) {
            const unsigned char b = static_cast<unsigned char>(out.data()[i - 1]);
            if (b == SO || b == SI) {
                swap_double = b == SO;
                break;
            }
        }
    }
    br.end_state =
        writer == icvhost::kReaderUnknown ? icvhost::kReaderUnknown : writer | (swap_double ? kWriterSwapDouble : 0);
    return br;
}

NonIdentical find_non_identical(const std::shared_ptr<const icvhost::Module>& module,
                                const unsigned char* in, size_t len, bool all) {
    NonIdentical found;
    icvhost::Converter conv = icvhost::Converter::open(module, icvhost::kIllegalDiscard);
    // Pieces in one call each (a failed call loses its count), with room for
    // any output: at most two bytes per input byte and a shift byte.
    constexpr size_t kPiece = 16 * 1024;
    Buf scratch;
    scratch.reserve(2 * kPiece + 64);
    auto count_of = [&](size_t from, size_t n) {
        const char* p = reinterpret_cast<const char*>(in + from);
        size_t left = n;
        char* o = scratch.data();
        size_t oleft = scratch.capacity();
        icvhost::Result r = conv.convert(p, left, o, oleft);
        conv.reset();
        return r.ok() ? r.ret : 0;
    };
    size_t pos = 0;
    while (pos < len) {
        size_t end = len - pos > kPiece ? pos + kPiece : len;
        // End the piece at a character's first byte.
        for (size_t k = 0; k < 3 && end < len && end > pos + 1 && (in[end] & 0xC0) == 0x80; ++k)
            --end;
        if (count_of(pos, end - pos) != 0) {
            // Character by character: each a lead byte and its continuation bytes.
            for (size_t i = pos; i < end;) {
                size_t j = i + 1;
                while (j < end && j - i < 4 && (in[j] & 0xC0) == 0x80) ++j;
                if (count_of(i, j - i) != 0) {
                    if (found.count++ == 0) {
                        found.first = i;
                        found.first_len = j - i;
                    }
                    if (!all) return found;
                }
                i = j;
            }
        }
        pos = end;
    }
    return found;
}

uint64_t count_line_ends(const unsigned char* in, size_t len, int kind) {
    uint64_t n = 0;
    if (kind == 2) {
        for (size_t i = 0; i < len; ++i) n += in[i] == '\n';
    } else if (kind == 0) {
        for (size_t i = 0; i < len; ++i) n += (in[i] == ebcdic::LF) | (in[i] == ebcdic::NL);
    } else {
        bool double_byte = false;
        for (size_t i = 0; i < len; ++i) {
            const unsigned char b = in[i];
            if (b == SO) {
                double_byte = true;
            } else if (b == SI) {
                double_byte = false;
            } else {
                n += b == (double_byte ? ebcdic::LF : ebcdic::NL);
            }
        }
    }
    return n;
}

}  // namespace cp935py

namespace cp935py {

Utf8Measure utf8_measure(const unsigned char* p, size_t n) {
    Utf8Measure m;
    if (n == 0) return m;
    size_t cont = 0;
    unsigned char top = 0;
    unsigned bad = 0;
    // Each byte against the three before it: a continuation byte exactly
    // where a lead byte calls for one, no overlong or out-of-range form.
    auto check = [&](unsigned b, unsigned p1, unsigned p2, unsigned p3) {
        const unsigned is_cont = (b & 0xC0) == 0x80;
        const unsigned want = (p1 >= 0xC0) | (p2 >= 0xE0) | (p3 >= 0xF0);
        cont += is_cont;
        top = static_cast<unsigned char>(b > top ? b : top);
        bad |= (is_cont ^ want) | (b == 0xC0) | (b == 0xC1) | (b >= 0xF5) |
               ((p1 == 0xE0) & (b < 0xA0)) | ((p1 == 0xF0) & (b < 0x90)) |
               ((p1 == 0xF4) & (b >= 0x90));
    };
    const size_t head = n < 3 ? n : 3;
    for (size_t k = 0; k < head; ++k) check(p[k], k >= 1 ? p[k - 1] : 0, k >= 2 ? p[k - 2] : 0, 0);
    size_t k = 3;
#if defined(__x86_64__)
    // The same checks, 16 bytes at a time (SSE2 is part of x86-64).
    {
        const __m128i c0 = _mm_set1_epi8(static_cast<char>(0xC0));
        const __m128i c80 = _mm_set1_epi8(static_cast<char>(0x80));
        auto ge = [](__m128i x, unsigned char t) {  // x >= t, unsigned
            const __m128i tv = _mm_set1_epi8(static_cast<char>(t));
            return _mm_cmpeq_epi8(_mm_max_epu8(x, tv), x);
        };
        auto eq = [](__m128i x, unsigned char t) {
            return _mm_cmpeq_epi8(x, _mm_set1_epi8(static_cast<char>(t)));
        };
        __m128i vbad = _mm_setzero_si128();
        __m128i vtop = _mm_setzero_si128();
        __m128i vcont = _mm_setzero_si128();
        for (; k + 16 <= n; k += 16) {
            const __m128i v = _mm_loadu_si128(reinterpret_cast<const __m128i*>(p + k));
            const __m128i v1 = _mm_loadu_si128(reinterpret_cast<const __m128i*>(p + k - 1));
            const __m128i v2 = _mm_loadu_si128(reinterpret_cast<const __m128i*>(p + k - 2));
            const __m128i v3 = _mm_loadu_si128(reinterpret_cast<const __m128i*>(p + k - 3));
            const __m128i is_cont = _mm_cmpeq_epi8(_mm_and_si128(v, c0), c80);
            const __m128i want =
                _mm_or_si128(_mm_or_si128(ge(v1, 0xC0), ge(v2, 0xE0)), ge(v3, 0xF0));
            __m128i b = _mm_xor_si128(is_cont, want);
            b = _mm_or_si128(b, _mm_or_si128(_mm_or_si128(eq(v, 0xC0), eq(v, 0xC1)), ge(v, 0xF5)));
            b = _mm_or_si128(
                b, _mm_and_si128(eq(v1, 0xE0), _mm_xor_si128(ge(v, 0xA0), _mm_set1_epi8(-1))));
            b = _mm_or_si128(
                b, _mm_and_si128(eq(v1, 0xF0), _mm_xor_si128(ge(v, 0x90), _mm_set1_epi8(-1))));
            b = _mm_or_si128(b, _mm_and_si128(eq(v1, 0xF4), ge(v, 0x90)));
            vbad = _mm_or_si128(vbad, b);
            vtop = _mm_max_epu8(vtop, v);
            vcont = _mm_add_epi64(
                vcont, _mm_sad_epu8(_mm_and_si128(is_cont, _mm_set1_epi8(1)), _mm_setzero_si128()));
        }
        bad |= _mm_movemask_epi8(vbad) != 0;
        alignas(16) unsigned char tops[16];
        _mm_store_si128(reinterpret_cast<__m128i*>(tops), vtop);
        for (unsigned char t : tops) top = t > top ? t : top;
        alignas(16) uint64_t sums[2];
        _mm_store_si128(reinterpret_cast<__m128i*>(sums), vcont);
        cont += static_cast<size_t>(sums[0] + sums[1]);
    }
#endif
    for (; k < n; ++k) check(p[k], p[k - 1], p[k - 2], p[k - 3]);
    // Nothing cut at the end.
    bad |= (p[n - 1] >= 0xC0) | (n >= 2 && p[n - 2] >= 0xE0) | (n >= 3 && p[n - 3] >= 0xF0);
    m.chars = n - cont;
    m.valid = bad == 0;
    // Continuation bytes stay below 0xC0, so the largest byte is the widest
    // character's lead byte.
    m.max_char = top < 0x80 ? 0x7F : top < 0xC4 ? 0xFF : top < 0xF0 ? 0xFFFF : 0x10FFFF;
    return m;
}

namespace {

// Well-formed UTF-8 (checked by utf8_measure) from in[k..n) on.
template <typename T>
void widen_scalar(const unsigned char* p, size_t n, size_t k, T* dst, size_t j) {
    while (k < n && (p[k] & 0xC0) == 0x80) ++k;  // the rest of a character already written
    while (k < n) {
        const unsigned b = p[k];
        if (b < 0x80) {
            dst[j++] = static_cast<T>(b);
            k += 1;
        } else if (b < 0xE0) {
            dst[j++] = static_cast<T>(((b & 0x1F) << 6) | (p[k + 1] & 0x3F));
            k += 2;
        } else if (b < 0xF0) {
            dst[j++] =
                static_cast<T>(((b & 0x0F) << 12) | ((p[k + 1] & 0x3F) << 6) | (p[k + 2] & 0x3F));
            k += 3;
        } else {
            dst[j++] = static_cast<T>(((b & 0x07) << 18) | ((p[k + 1] & 0x3F) << 12) |
                                      ((p[k + 2] & 0x3F) << 6) | (p[k + 3] & 0x3F));
            k += 4;
        }
    }
}

#if defined(__x86_64__)
// Shuffles that gather the 16-bit lanes selected by an 8-bit mask in order.
struct LaneShuffles {
    alignas(16) unsigned char ctrl[256][16];
    LaneShuffles() {
        for (int m = 0; m < 256; ++m) {
            int o = 0;
            for (int l = 0; l < 8; ++l)
                if (m & (1 << l)) {
                    ctrl[m][2 * o] = static_cast<unsigned char>(2 * l);
                    ctrl[m][2 * o + 1] = static_cast<unsigned char>(2 * l + 1);
                    ++o;
                }
            for (; o < 8; ++o) ctrl[m][2 * o] = ctrl[m][2 * o + 1] = 0x80;
        }
    }
};
const LaneShuffles kLaneShuffles;

// Eight positions of widen16_ssse3: their units, packed to the selected ones.
__attribute__((target("ssse3,popcnt"))) inline void widen16_half(__m128i b0, __m128i b1, __m128i b2,
                                                                 unsigned mask, uint16_t* dst,
                                                                 size_t& j) {
    const __m128i m1f = _mm_set1_epi16(0x1F);
    const __m128i m0f = _mm_set1_epi16(0x0F);
    const __m128i m3f = _mm_set1_epi16(0x3F);
    const __m128i c2 =
        _mm_or_si128(_mm_slli_epi16(_mm_and_si128(b0, m1f), 6), _mm_and_si128(b1, m3f));
    const __m128i c3 = _mm_or_si128(_mm_or_si128(_mm_slli_epi16(_mm_and_si128(b0, m0f), 12),
                                                 _mm_slli_epi16(_mm_and_si128(b1, m3f), 6)),
                                    _mm_and_si128(b2, m3f));
    const __m128i is2 = _mm_cmpgt_epi16(b0, _mm_set1_epi16(0xBF));
    const __m128i is3 = _mm_cmpgt_epi16(b0, _mm_set1_epi16(0xDF));
    __m128i c = _mm_or_si128(_mm_andnot_si128(is2, b0), _mm_and_si128(is2, c2));
    c = _mm_or_si128(_mm_andnot_si128(is3, c), _mm_and_si128(is3, c3));
    const __m128i sh = _mm_load_si128(reinterpret_cast<const __m128i*>(kLaneShuffles.ctrl[mask]));
    _mm_storeu_si128(reinterpret_cast<__m128i*>(dst + j), _mm_shuffle_epi8(c, sh));
    j += static_cast<size_t>(__builtin_popcount(mask));
}

// Characters of at most three bytes into 16-bit units, 16 input bytes per
// step: every position is decoded as if a character started there, and the
// positions that start one (no continuation byte) are packed together. No
// branch depends on the characters, whose length changes every few
// characters in real text. Returns the input and output positions reached.
__attribute__((target("ssse3,popcnt"))) void widen16_ssse3(const unsigned char* p, size_t n,
                                                           uint16_t* dst, size_t chars,
                                                           size_t* k_out, size_t* j_out) {
    size_t k = 0;
    size_t j = 0;
    const __m128i zero = _mm_setzero_si128();
    const __m128i c0 = _mm_set1_epi8(static_cast<char>(0xC0));
    const __m128i c80 = _mm_set1_epi8(static_cast<char>(0x80));
    while (k + 18 <= n && j + 16 <= chars) {
        const __m128i v0 = _mm_loadu_si128(reinterpret_cast<const __m128i*>(p + k));
        const __m128i v1 = _mm_loadu_si128(reinterpret_cast<const __m128i*>(p + k + 1));
        const __m128i v2 = _mm_loadu_si128(reinterpret_cast<const __m128i*>(p + k + 2));
        const __m128i is_cont = _mm_cmpeq_epi8(_mm_and_si128(v0, c0), c80);
        const unsigned starts = ~static_cast<unsigned>(_mm_movemask_epi8(is_cont)) & 0xFFFF;
        widen16_half(_mm_unpacklo_epi8(v0, zero), _mm_unpacklo_epi8(v1, zero),
                     _mm_unpacklo_epi8(v2, zero), starts & 0xFF, dst, j);
        widen16_half(_mm_unpackhi_epi8(v0, zero), _mm_unpackhi_epi8(v1, zero),
                     _mm_unpackhi_epi8(v2, zero), starts >> 8, dst, j);
        k += 16;
    }
    *k_out = k;
    *j_out = j;
}

const bool kHaveSsse3 = __builtin_cpu_supports("ssse3") && __builtin_cpu_supports("popcnt");
#endif

}  // namespace

void utf8_widen(const unsigned char* p, size_t n, void* dst, int unit_size, size_t chars) {
    switch (unit_size) {
        case 1: widen_scalar(p, n, 0, static_cast<uint8_t*>(dst), 0); break;
        case 2: {
            size_t k = 0;
            size_t j = 0;
            (void)chars;
#if defined(__x86_64__)
            if (kHaveSsse3) {
                // Units of the whole text: as many as its characters.
                widen16_ssse3(p, n, static_cast<uint16_t*>(dst), chars, &k, &j);
            }
#endif
            widen_scalar(p, n, k, static_cast<uint16_t*>(dst), j);
            break;
        }
        default: widen_scalar(p, n, 0, static_cast<uint32_t*>(dst), 0); break;
    }
}

}  // namespace cp935py
