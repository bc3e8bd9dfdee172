// Run-based conversion of UTF-8 to code page 935: the table, the kernels,
// the choice of kernel, the driver that keeps every effect that of the
// per-character loop, and the module's pairing.
#include "utf8_cp935_runs.h"

#include <array>
#include <atomic>
#include <bit>
#include <cassert>
#include <cstring>

#include "IBM-CP935-target.h"
#include "IBM-ES1301.h"
#include "UTF-8.h"
#include "generic_loop.h"

#if defined(__x86_64__) || defined(__i386__)
#include <immintrin.h>
#endif

namespace {

// The rows of ucs_cp935_tab once more, only for building the table below at
// compile time; ucs_cp935_tab itself keeps its layout, order and content.
constexpr code_pair rows[CP935_REVERSE_ROWS] = {
#include "ucs_cp935_tab.inc"
};

constexpr bool little = std::endian::native == std::endian::little;

// Two bytes in memory order as one native word.
constexpr uint16_t mem16(uint32_t first, uint32_t second) {
    return static_cast<uint16_t>(little ? first | second << 8 : first << 8 | second);
}
constexpr uint32_t first_byte(uint16_t e) { return little ? e & 0xFFu : e >> 8; }
constexpr uint32_t second_byte(uint16_t e) { return little ? e >> 8 : e & 0xFFu; }

constexpr std::array<uint16_t, RRUNS_TABLE_STORAGE> build_runs_table() {
    std::array<uint16_t, RRUNS_TABLE_STORAGE> t{};
    for (auto& e : t) e = RRUNS_NO_CODE;
    for (const code_pair& row : rows)
        t[row.key] =
            row.value <= 0xFF ? mem16(row.value, 0) : mem16(row.value >> 8, row.value & 0xFF);
    return t;
}

constexpr bool rows_fit_runs_table() {
    for (const code_pair& row : rows) {
        if (row.key >= RRUNS_TABLE_SIZE) return false;
        // The writer takes a code with any bit in 0xFF00 as double-byte: the
        // table's single-byte forms are exactly the codes below 0x100, and
        // a double-byte trail byte must not be 0 nor its lead 0xFF.
        if (row.value > 0xFF && ((row.value & 0xFF) == 0 || (row.value >> 8) == 0xFF)) return false;
        if (row.value > 0xFFFF) return false;
    }
    return true;
}
static_assert(rows_fit_runs_table(), "every row must be representable in the runs table");

}  // namespace

alignas(64) constexpr std::array<uint16_t, RRUNS_TABLE_STORAGE> utf8_cp935_runs_tab =
    build_runs_table();

namespace rruns_detail {

namespace {

constexpr unsigned char SO = ES1301_SO;
constexpr unsigned char SI = ES1301_SI;

ICV_ALWAYS_INLINE uint32_t load32(const unsigned char* p) {
    uint32_t w;
    std::memcpy(&w, p, 4);
    return little ? w : __builtin_bswap32(w);  // first byte lowest
}

// A 3-byte form as the low three bytes of w: well-formed (E0-EF and two
// continuation bytes, not overlong); its value, surrogates included (they
// have no row).
ICV_ALWAYS_INLINE bool three_byte_form(uint32_t w) { return (w & 0xC0C0F0) == 0x8080E0; }
ICV_ALWAYS_INLINE uint32_t three_byte_value(uint32_t w) {
    return (w & 0x0F) << 12 | (w >> 2 & 0xFC0) | (w >> 16 & 0x3F);
}
ICV_ALWAYS_INLINE bool is_double(uint16_t e) { return second_byte(e) != 0; }

// SIMD helpers of a kernel (all null: the portable kernel).
struct simd_ops {
    // 64-byte windows of 1- and 3-byte forms with codes converted at once,
    // the shift bytes included, while 64 bytes are left before lim; advances
    // p, o and mode past them (shifted_end: after the last character that
    // changed mode). False when it stopped at a window it refused.
    bool (*windows)(const unsigned char*& p, const unsigned char* lim, unsigned char*& o,
                    uint32_t& mode, const unsigned char*& shifted_end);
};

// Bytes the portable code converts after a window the SIMD code refused,
// before it tries again.
constexpr ptrdiff_t SIMD_RETRY_AFTER = 64;

// The kernel over the SIMD helpers. In each mode the characters that keep
// it are taken in a tight loop; any other character (a change of mode, a
// 2-byte form) by the general step after it.
template <const simd_ops* Simd>
ICV_ALWAYS_INLINE run_result runs(const unsigned char* p, const unsigned char* lim,
                                  unsigned char* o, uint32_t mode, bool* stopped) {
    const uint16_t* const T = utf8_cp935_runs_tab.data();
    const unsigned char* const start = p;
    const unsigned char* shifted_end = nullptr;  // after the last character that changed mode
    const unsigned char* simd_from = p;          // where the SIMD windows may start again
    *stopped = false;
    while (p < lim) {
        if constexpr (Simd != nullptr) {
            if (p >= simd_from && lim - p >= 64 && !Simd->windows(p, lim, o, mode, shifted_end))
                simd_from = p + SIMD_RETRY_AFTER;
        }
        if (mode == MODE_SINGLE) {
            while (lim - p >= 8) {
                uint64_t w;
                std::memcpy(&w, p, 8);
                if (w & 0x8080808080808080ull) break;
                const uint16_t e0 = T[p[0]], e1 = T[p[1]], e2 = T[p[2]], e3 = T[p[3]];
                const uint16_t e4 = T[p[4]], e5 = T[p[5]], e6 = T[p[6]], e7 = T[p[7]];
                // A double-byte code or none has a second byte.
                if (second_byte(e0 | e1 | e2 | e3 | e4 | e5 | e6 | e7)) break;
                const unsigned char b[8] = {static_cast<unsigned char>(first_byte(e0)),
                                            static_cast<unsigned char>(first_byte(e1)),
                                            static_cast<unsigned char>(first_byte(e2)),
                                            static_cast<unsigned char>(first_byte(e3)),
                                            static_cast<unsigned char>(first_byte(e4)),
                                            static_cast<unsigned char>(first_byte(e5)),
                                            static_cast<unsigned char>(first_byte(e6)),
                                            static_cast<unsigned char>(first_byte(e7))};
                std::memcpy(o, b, 8);
                p += 8;
                o += 8;
            }
            while (p < lim && *p < 0x80) {
                const uint16_t e = T[*p];
                if (second_byte(e)) break;
                *o++ = static_cast<unsigned char>(first_byte(e));
                ++p;
            }
        } else {
            while (p < lim) {
                const uint32_t w = load32(p);
                if (!three_byte_form(w)) break;
                const uint32_t v = three_byte_value(w);
                if (v < 0x800) break;  // overlong
                const uint16_t e = T[v];
                if (e == RRUNS_NO_CODE || !is_double(e)) break;
                std::memcpy(o, &e, 2);
                p += 3;
                o += 2;
            }
        }
        if (p >= lim) break;

        // One character of any form and width.
        const uint32_t w = load32(p);
        uint32_t v;
        size_t len;
        if ((w & 0x80) == 0) {
            v = w & 0x7F;
            len = 1;
        } else if (three_byte_form(w)) {
            v = three_byte_value(w);
            if (v < 0x800) goto unusual;
            len = 3;
        } else if ((w & 0xC0E0) == 0x80C0) {
            v = (w & 0x1F) << 6 | (w >> 8 & 0x3F);
            if (v < 0x80) goto unusual;  // overlong (C0, C1)
            len = 2;
        } else {
            goto unusual;  // 4-byte forms have no code; anything else is bad UTF-8
        }
        {
            const uint16_t e = T[v];
            if (e == RRUNS_NO_CODE) goto unusual;
            const uint32_t m = is_double(e) ? MODE_DOUBLE : MODE_SINGLE;
            if (m != mode) {
                *o++ = m == MODE_DOUBLE ? SO : SI;
                mode = m;
                shifted_end = p + len;
            }
            if (m == MODE_DOUBLE) {
                std::memcpy(o, &e, 2);
                o += 2;
            } else {
                *o++ = static_cast<unsigned char>(first_byte(e));
            }
            p += len;
        }
    }
    goto done;
unusual:
    *stopped = true;
done:
    const uint32_t before = p == shifted_end ? mode ^ 1u : mode;
    return {p, o, mode, before, p != start};
}

}  // namespace

run_result scalar_runs(const unsigned char* p, const unsigned char* lim, unsigned char* o,
                       uint32_t mode, bool* stopped) {
    return runs<nullptr>(p, lim, o, mode, stopped);
}

#if defined(__x86_64__) || defined(__i386__)

namespace {

// The single-byte code of each ASCII value, and 0xFF where the value has
// no single-byte code (no row, or a double-byte one): no ASCII value has
// the single-byte code 0xFF, so the codes and their absence come from one
// permutation.
struct ascii_table {
    alignas(64) unsigned char code[128];
};
constexpr unsigned char ASCII_NO_CODE = 0xFF;
constexpr ascii_table build_ascii_table() {
    ascii_table t{};
    for (unsigned v = 0; v < 128; ++v) {
        const uint16_t e = utf8_cp935_runs_tab[v];
        const bool single = second_byte(e) == 0;
        t.code[v] = single ? static_cast<unsigned char>(first_byte(e)) : ASCII_NO_CODE;
    }
    return t;
}
constexpr bool no_ascii_code_is_ff() {
    for (unsigned v = 0; v < 128; ++v)
        if (second_byte(utf8_cp935_runs_tab[v]) == 0 && first_byte(utf8_cp935_runs_tab[v]) == 0xFF)
            return false;
    return true;
}
static_assert(no_ascii_code_is_ff(), "0xFF marks an ASCII value without a single-byte code");
constexpr ascii_table ascii_codes = build_ascii_table();

#define RRUNS_AVX512 "avx512f,avx512bw,avx512vbmi,avx512vbmi2,popcnt,bmi,bmi2"

// The entries of 16-bit values k to k + 3 of values (k a multiple of 4,
// below 24) as one word, the first lowest.
__attribute__((target(RRUNS_AVX512))) ICV_ALWAYS_INLINE uint64_t four_entries_of(const uint16_t* T,
                                                                                 __m512i values,
                                                                                 unsigned k) {
    __m128i part;
    switch (k / 8) {
        case 0: part = _mm512_maskz_extracti32x4_epi32(0xF, values, 0); break;
        case 1: part = _mm512_maskz_extracti32x4_epi32(0xF, values, 1); break;
        default: part = _mm512_maskz_extracti32x4_epi32(0xF, values, 2);
    }
    const uint64_t four =
        static_cast<uint64_t>(k % 8 ? _mm_extract_epi64(part, 1) : _mm_cvtsi128_si64(part));
    return uint64_t(T[four & 0xFFFF]) | uint64_t(T[four >> 16 & 0xFFFF]) << 16 |
           uint64_t(T[four >> 32 & 0xFFFF]) << 32 | uint64_t(T[four >> 48]) << 48;
}

// The entries of values k to k + 7 (k a multiple of 8) in one 128-bit lane.
__attribute__((target(RRUNS_AVX512))) ICV_ALWAYS_INLINE __m128i eight_entries_of(const uint16_t* T,
                                                                                 __m512i values,
                                                                                 unsigned k) {
    return _mm_insert_epi64(
        _mm_cvtsi64_si128(static_cast<long long>(four_entries_of(T, values, k))),
        static_cast<long long>(four_entries_of(T, values, k + 4)), 1);
}

// 0, 1, ..., 31 as 16-bit words.
alignas(64) constexpr auto word_index = [] {
    std::array<uint16_t, 32> t{};
    for (int i = 0; i < 32; ++i) t[i] = static_cast<uint16_t>(i);
    return t;
}();

// Bytes 32 * half to 32 * half + 31 of v zero-extended to 16 bits.
__attribute__((target(RRUNS_AVX512))) inline __m512i widen_bytes(__m512i v, int half) {
    alignas(64) static constexpr auto idx = [] {
        std::array<std::array<unsigned char, 64>, 2> t{};
        for (int h = 0; h < 2; ++h)
            for (int i = 0; i < 32; ++i) t[h][2 * i] = static_cast<unsigned char>(32 * h + i);
        return t;
    }();
    return _mm512_maskz_permutexvar_epi8(0x5555555555555555ull, _mm512_load_si512(idx[half].data()),
                                         v);
}

// A window of 64 bytes from a character start: the characters starting in
// its first 62 bytes (so complete in it), all 1- or 3-byte forms with codes.
// Pass one finds them, checks the forms, looks up the 3-byte forms' entries
// one by one (a gather costs more than the loads) and the ASCII ones by a
// byte permutation, and fails on any without a code; pass two puts each
// character's bytes, with the shift byte in front where the width changes,
// in a 3-byte slot, and compresses the slots' used bytes into the output
// (21 characters per step, stored exactly with a byte mask). one_run: the
// window was one double-byte run, which the portable loop takes faster.
__attribute__((target(RRUNS_AVX512))) ICV_ALWAYS_INLINE bool avx512_window(const unsigned char*& pr,
                                                                           unsigned char*& or_,
                                                                           uint32_t& mode,
                                                                           bool& last_shifted,
                                                                           bool& one_run) {
    const unsigned char* const p = pr;
    const __m512i x = _mm512_loadu_si512(p);
    const __m512i x1 = _mm512_loadu_si512(p + 1);
    const __m512i x2 = _mm512_loadu_si512(p + 2);
    const __mmask64 ascii = ~_mm512_movepi8_mask(x);
    const __mmask64 lead3 = _mm512_cmpeq_epi8_mask(
        _mm512_and_si512(x, _mm512_set1_epi8(char(0xF0))), _mm512_set1_epi8(char(0xE0)));
    const __mmask64 cont = _mm512_cmpeq_epi8_mask(_mm512_and_si512(x, _mm512_set1_epi8(char(0xC0))),
                                                  _mm512_set1_epi8(char(0x80)));
    // Only 1- and 3-byte forms, each lead followed by exactly its two
    // continuation bytes (a lead in the last two bytes: as far as it goes).
    if (ascii == ~0ull && mode == MODE_SINGLE) {
        // All ASCII: translated by one two-register byte permutation.
        const __m512i codes = _mm512_permutex2var_epi8(_mm512_load_si512(ascii_codes.code), x,
                                                       _mm512_load_si512(ascii_codes.code + 64));
        if (_mm512_cmpeq_epi8_mask(codes, _mm512_set1_epi8(char(ASCII_NO_CODE)))) return false;
        _mm512_storeu_si512(or_, codes);
        pr = p + 64;
        or_ += 64;
        last_shifted = false;
        return true;
    }
    if ((ascii | lead3 | cont) != ~0ull) return false;
    if (cont != ((lead3 << 1) | (lead3 << 2))) return false;
    const __mmask64 starts = ascii | lead3;
    const __mmask64 take = starts & ((1ull << 62) - 1);
    // Overlong 3-byte forms (E0 with a second byte below A0).
    const __mmask64 e0 = _mm512_mask_cmpeq_epi8_mask(take, x, _mm512_set1_epi8(char(0xE0)));
    if (_mm512_mask_cmplt_epu8_mask(e0, x1, _mm512_set1_epi8(char(0xA0)))) return false;
    const unsigned n = static_cast<unsigned>(__builtin_popcountll(take));
    const size_t consumed = starts >> 62 & 1 ? 62 : starts >> 63 ? 63 : 64;

    const uint64_t all = (1ull << n) - 1;  // n <= 62: the characters, in their order
    // The 3-byte forms' values, 16 bits each, looked up one by one (a
    // gather costs more here than the loads it saves).
    const __mmask64 three = lead3 & take;
    const unsigned n3 = static_cast<unsigned>(__builtin_popcountll(three));
    const uint64_t three_chars = _pext_u64(three, take);  // which characters are 3-byte forms
    // The values' low and high bytes at every position (the 16-bit shifts
    // pull bits over from the next byte, which the selects drop), those of
    // the 3-byte forms compressed, and the two interleaved into words.
    constexpr unsigned select_c_b_a = 0xD8;  // c ? b : a, bit by bit
    const __m512i lo = _mm512_ternarylogic_epi32(_mm512_slli_epi16(x1, 6), x2,
                                                 _mm512_set1_epi8(0x3F), select_c_b_a);
    const __m512i hi = _mm512_ternarylogic_epi32(_mm512_slli_epi16(x, 4), _mm512_srli_epi16(x1, 2),
                                                 _mm512_set1_epi8(0x0F), select_c_b_a);
    alignas(64) static constexpr auto interleave = [] {
        std::array<unsigned char, 64> t{};
        for (int i = 0; i < 32; ++i) {
            t[2 * i] = static_cast<unsigned char>(i);
            t[2 * i + 1] = static_cast<unsigned char>(64 + i);
        }
        return t;
    }();
    const __m512i values = _mm512_permutex2var_epi8(_mm512_maskz_compress_epi8(three, lo),
                                                    _mm512_load_si512(interleave.data()),
                                                    _mm512_maskz_compress_epi8(three, hi));
    // Four entries a 64-bit word, put together in registers: entries stored
    // one by one and loaded as a vector would wait for the stores.
    // (values holds zeros after the last: entry 0, unused.)
    const uint16_t* const T = utf8_cp935_runs_tab.data();
    __m512i e3 = _mm512_zextsi128_si512(eight_entries_of(T, values, 0));
    if (n3 > 8) e3 = _mm512_inserti32x4(e3, eight_entries_of(T, values, 8), 1);
    if (n3 > 16) e3 = _mm512_inserti32x4(e3, eight_entries_of(T, values, 16), 2);
    if (_mm512_mask_cmpeq_epi16_mask(static_cast<__mmask32>((1ull << n3) - 1), e3,
                                     _mm512_set1_epi16(static_cast<short>(RRUNS_NO_CODE))))
        return false;
    const unsigned n3_lo =
        static_cast<unsigned>(__builtin_popcount(static_cast<uint32_t>(three_chars)));
    // The entries from n3_lo on (for the characters from 32 on).
    const __m512i e3_hi =
        _mm512_permutexvar_epi16(_mm512_add_epi16(_mm512_load_si512(word_index.data()),
                                                  _mm512_set1_epi16(static_cast<short>(n3_lo))),
                                 e3);

    // ASCII by the byte permutation.
    const __m512i c0 = _mm512_maskz_compress_epi8(take, x);
    const __m512i codes = _mm512_permutex2var_epi8(_mm512_load_si512(ascii_codes.code), c0,
                                                   _mm512_load_si512(ascii_codes.code + 64));
    if (_mm512_cmpeq_epi8_mask(codes, _mm512_set1_epi8(char(ASCII_NO_CODE))) & ~three_chars & all)
        return false;

    // Every character's entry in its order, 32 a vector; then 16 a vector
    // in 32-bit lanes.
    const __m512i entries[2] = {
        _mm512_mask_expand_epi16(widen_bytes(codes, 0), static_cast<__mmask32>(three_chars), e3),
        _mm512_mask_expand_epi16(widen_bytes(codes, 1), static_cast<__mmask32>(three_chars >> 32),
                                 e3_hi)};
    const uint64_t dbl =
        (uint64_t(_mm512_cmpgt_epu16_mask(entries[0], _mm512_set1_epi16(0xFF))) |
         uint64_t(_mm512_cmpgt_epu16_mask(entries[1], _mm512_set1_epi16(0xFF))) << 32) &
        all;
    const uint64_t prev = (dbl << 1 | mode) & all;
    const uint64_t shift = (dbl ^ prev) & all;
    if (shift == 0 && dbl == all) {
        // Double-byte codes only, no shift byte: the entries are the output.
        const unsigned n_lo = n < 32 ? n : 32;
        _mm512_mask_storeu_epi16(or_, static_cast<__mmask32>((1ull << n_lo) - 1), entries[0]);
        _mm512_mask_storeu_epi16(or_ + 2 * n_lo, static_cast<__mmask32>((1ull << (n - n_lo)) - 1),
                                 entries[1]);
        or_ += 2 * n;
        pr = p + consumed;
        last_shifted = false;
        one_run = true;
        return true;
    }
    // 21 characters a step, each in a 3-byte slot: shift byte, first and
    // second byte of its entry; the used bytes compressed out.
    constexpr uint64_t slot0 = [] {
        uint64_t m = 0;
        for (int i = 0; i < 21; ++i) m |= 1ull << (3 * i);
        return m;
    }();
    alignas(64) static constexpr auto slot_idx = [] {
        std::array<std::array<unsigned char, 64>, 3> t{};
        for (int st = 0; st < 3; ++st)
            for (int j = 0; j < 63; ++j) {
                const int k = 21 * st + j / 3;  // character
                t[st][j] = static_cast<unsigned char>(j % 3 == 0 ? 0 : (2 * k + j % 3 - 1) & 127);
            }
        return t;
    }();
    const __m512i so_v = _mm512_set1_epi8(SO), si_v = _mm512_set1_epi8(SI);
    unsigned char* o = or_;
    for (unsigned st = 0; 21 * st < n; ++st) {
        const uint64_t chars = (all >> (21 * st)) & ((1ull << 21) - 1);
        const uint64_t d = (dbl >> (21 * st)) & chars;
        const uint64_t sh = (shift >> (21 * st)) & chars;
        __m512i slots = _mm512_permutex2var_epi8(entries[0], _mm512_load_si512(slot_idx[st].data()),
                                                 entries[1]);
        slots = _mm512_mask_mov_epi8(slots, slot0, si_v);
        slots = _mm512_mask_mov_epi8(slots, _pdep_u64(d, slot0), so_v);
        const uint64_t used =
            _pdep_u64(sh, slot0) | _pdep_u64(chars, slot0 << 1) | _pdep_u64(d, slot0 << 2);
        const __m512i packed = _mm512_maskz_compress_epi8(used, slots);
        const unsigned cnt = static_cast<unsigned>(__builtin_popcountll(used));
        _mm512_mask_storeu_epi8(o, (1ull << cnt) - 1, packed);
        o += cnt;
    }
    const uint64_t last = 1ull << (n - 1);
    mode = dbl & last ? MODE_DOUBLE : MODE_SINGLE;
    last_shifted = (shift & last) != 0;
    pr = p + consumed;
    or_ = o;
    return true;
}

// The windows one after the other, their positions and mode in registers.
__attribute__((target(RRUNS_AVX512), noinline)) bool avx512_windows(
    const unsigned char*& pr, const unsigned char* lim, unsigned char*& or_, uint32_t& mode_r,
    const unsigned char*& shifted_end) {
    const unsigned char* p = pr;
    unsigned char* o = or_;
    uint32_t mode = mode_r;
    bool refused = false;
    while (lim - p >= 64) {
        bool last_shifted = false, one_run = false;
        if (!avx512_window(p, o, mode, last_shifted, one_run)) {
            refused = true;
            break;
        }
        if (last_shifted) shifted_end = p;
        if (one_run) {
            // A long double-byte run: the portable loop takes it faster.
            refused = true;
            break;
        }
    }
    pr = p;
    or_ = o;
    mode_r = mode;
    return !refused;
}

constexpr simd_ops avx512_ops = {avx512_windows};

}  // namespace

run_result avx512_runs(const unsigned char* p, const unsigned char* lim, unsigned char* o,
                       uint32_t mode, bool* stopped) {
    return runs<&avx512_ops>(p, lim, o, mode, stopped);
}

#else

run_result avx512_runs(const unsigned char* p, const unsigned char* lim, unsigned char* o,
                       uint32_t mode, bool* stopped) {
    return scalar_runs(p, lim, o, mode, stopped);
}

#endif

}  // namespace rruns_detail

// Choice of kernel.

namespace {

constinit runs_choice g_choice(CPU_NEVER, CPU_AVX512_BW | CPU_AVX512_VBMI | CPU_AVX512_VBMI2,
                               &utf8_cp935_runs_build_path);

}  // namespace

bool utf8_cp935_runs_cpu_has(int path) { return g_choice.cpu_has(path); }

void (*utf8_cp935_runs_observer)(size_t) = nullptr;

bool utf8_cp935_runs_force_path(int path) { return g_choice.force(path); }

int utf8_cp935_runs_active_path() { return g_choice.active(); }

// The driver.

namespace {

using namespace rruns_detail;

// Fewer input bytes than this are left to the per-character loop.
constexpr size_t MIN_RUN_BYTES = 16;

es1301_states with_shift(es1301_states s, uint32_t mode) {
    s._sstate = mode == MODE_DOUBLE ? es1301_shift::double_byte : es1301_shift::single_byte;
    return s;
}

}  // namespace

void utf8_cp935_runs(conv_state* st, const char** inbuf, size_t* inbytesleft, char** outbuf,
                     size_t* outbytesleft) {
    if (!runs_may_serve(st)) return;
    const size_t in_left = *inbytesleft;
    const size_t out_left = *outbytesleft;
    if (in_left < MIN_RUN_BYTES + READ_AHEAD || out_left < worst_output(MIN_RUN_BYTES)) return;
    const int path = utf8_cp935_runs_active_path();
    if (path == RUNS_OFF) return;

    es1301_udata* const u = es1301_block_of(st->to_enc_udata);
    const es1301_states cur = u->curr_states;
    uint32_t mode;
    if (cur._sstate == es1301_shift::single_byte) mode = MODE_SINGLE;
    else if (cur._sstate == es1301_shift::double_byte) mode = MODE_DOUBLE;
    else return;  // no shift state the writer goes on from
    if (cur._cstate == es1301_mode::trail_due) return;  // a restored pair to close first

    const unsigned char* const in = reinterpret_cast<const unsigned char*>(*inbuf);
    const unsigned char* const in_end = in + in_left;
    unsigned char* const out = reinterpret_cast<unsigned char*>(*outbuf);
    unsigned char* const out_end = out + out_left;
    run_result at{in, out, mode, mode, false};
    // The kernels write straight into the output, only the bytes of the
    // characters they convert, and every character they convert counts: a
    // kernel ends at a character end.
    for (;;) {
        const size_t avail = static_cast<size_t>(in_end - at.p);
        const size_t room = static_cast<size_t>(out_end - at.o);
        if (avail < MIN_RUN_BYTES + READ_AHEAD || room < worst_output(MIN_RUN_BYTES)) break;
        size_t n = avail - READ_AHEAD;
        if (worst_output(n) > room) n = room / 2 - (READ_AHEAD - 1);
        assert(n >= MIN_RUN_BYTES && worst_output(n) <= room);
        bool stopped = false;
        // (Less than a window: the portable kernel, without the set-up of
        // the SIMD one.)
        const run_result r = path == RUNS_AVX512 && n >= 64
                                 ? avx512_runs(at.p, at.p + n, at.o, at.mode, &stopped)
                                 : scalar_runs(at.p, at.p + n, at.o, at.mode, &stopped);
        if (r.any) {
            assert(r.p <= at.p + n + READ_AHEAD - 1 && r.o <= out_end);
            at = r;
        }
        if (stopped || !r.any) break;
    }
    if (!at.any) return;
    if (utf8_cp935_runs_observer) utf8_cp935_runs_observer(static_cast<size_t>(at.p - in));

    // As the per-character loop leaves things after the last of these
    // characters: the writer's state saved before its output, raw bytes
    // cleared.
    u->saved_states = with_shift(cur, at.mode_before_last);
    u->curr_states = with_shift(cur, at.mode);
    st->raw_len = 0;
    *inbuf = reinterpret_cast<const char*>(at.p);
    *inbytesleft = static_cast<size_t>(in_end - at.p);
    *outbuf = reinterpret_cast<char*>(at.o);
    *outbytesleft = static_cast<size_t>(out_end - at.o);
}

namespace {

// Whole runs first where that cannot be told apart; the per-character loop
// goes on from the last character they converted.
size_t convert_utf8_to_cp935(conv_state* st, const char** inbuf, size_t* inbytesleft, char** outbuf,
                             size_t* outbytesleft) {
    utf8_cp935_runs(st, inbuf, inbytesleft, outbuf, outbytesleft);
    return gi::convert<gi::direct_source<utf8_source>, gi::direct_target<cp935_target>>(
        st, inbuf, inbytesleft, outbuf, outbytesleft);
}

}  // namespace

const generic_pairing utf8_to_cp935_pairing = {&utf8_desc, &cp935_target_desc,
                                               convert_utf8_to_cp935};
