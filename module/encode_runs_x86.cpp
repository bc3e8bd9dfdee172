// The AVX-512 windows of the encode runs (x86): compiled for the instruction
// set by a target attribute and called only when the CPU has it
// (encode_runs::driver::choice), so the unit builds for any x86 CPU.
#include "encode_runs.h"

#if defined(__x86_64__) || defined(__i386__)

#include <immintrin.h>

#include "IBM-ES1301.h"
#include "page_rows.h"

namespace encode_runs {

namespace {

constexpr unsigned char SO = ES1301_SO;
constexpr unsigned char SI = ES1301_SI;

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
    for (auto& c : t.code) c = ASCII_NO_CODE;
    for (const code_pair& row : page_rows::encode)
        if (row.key < 128 && row.value <= 0xFF)
            t.code[row.key] = static_cast<unsigned char>(row.value);
    return t;
}
constexpr bool no_ascii_code_is_ff() {
    for (const code_pair& row : page_rows::encode)
        if (row.key < 128 && row.value == 0xFF) return false;
    return true;
}
static_assert(no_ascii_code_is_ff(), "0xFF marks an ASCII value without a single-byte code");
constexpr ascii_table ascii_codes = build_ascii_table();

// The entries of 16-bit values k to k + 3 of values (k a multiple of 4,
// below 24) as one word, the first lowest.
__attribute__((target(ENCODE_RUNS_AVX512))) ICV_ALWAYS_INLINE uint64_t
four_entries_of(const uint16_t* T, __m512i values, unsigned k) {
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
__attribute__((target(ENCODE_RUNS_AVX512))) ICV_ALWAYS_INLINE __m128i
eight_entries_of(const uint16_t* T, __m512i values, unsigned k) {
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
__attribute__((target(ENCODE_RUNS_AVX512))) inline __m512i widen_bytes(__m512i v, int half) {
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
__attribute__((target(ENCODE_RUNS_AVX512))) ICV_ALWAYS_INLINE bool avx512_window(
    const unsigned char*& pr, unsigned char*& or_, uint32_t& mode, bool& last_shifted,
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
    if (ascii == ~0ull && mode == runs::MODE_SINGLE) {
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
    const uint16_t* const T = table.data();
    __m512i e3 = _mm512_zextsi128_si512(eight_entries_of(T, values, 0));
    if (n3 > 8) e3 = _mm512_inserti32x4(e3, eight_entries_of(T, values, 8), 1);
    if (n3 > 16) e3 = _mm512_inserti32x4(e3, eight_entries_of(T, values, 16), 2);
    if (_mm512_mask_cmpeq_epi16_mask(static_cast<__mmask32>((1ull << n3) - 1), e3,
                                     _mm512_set1_epi16(static_cast<short>(NO_CODE))))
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
    mode = dbl & last ? runs::MODE_DOUBLE : runs::MODE_SINGLE;
    last_shifted = (shift & last) != 0;
    pr = p + consumed;
    or_ = o;
    return true;
}

}  // namespace

// The windows one after the other, their positions and mode in registers.
__attribute__((target(ENCODE_RUNS_AVX512), noinline)) bool avx512_windows(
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

}  // namespace encode_runs

#endif
