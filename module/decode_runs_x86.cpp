// SIMD chunk kernels of the decode runs (x86). Each is compiled for its
// instruction set by a target attribute and called only when the CPU has it
// (decode_runs::driver::choice), so the unit builds for any x86 CPU.
//
// A chunk of 4 KiB is classified in 64-byte windows without data-dependent
// branches: masks of SO and SI; each byte's mode as the prefix XOR of the
// shift bytes (valid while they alternate, which is checked; repeated shift
// bytes fall back); lead and trail bytes as the prefix parity of the
// double-byte bytes (a double-byte segment of odd length falls back). Only the
// mode and the parity carry from one window to the next. A second pass looks
// every character up in the runs table and stores its form; a code without
// a row makes the whole chunk fall back to the portable kernel, which then
// stops exactly there.
#include "IBM-ES1301.h"
#include "decode_runs.h"

#if defined(__x86_64__) || defined(__i386__)

#include <immintrin.h>

#include <cstring>

#include "ebcdic_bytes.h"

namespace decode_runs {

namespace {

using ebcdic::SI;
using ebcdic::SO;

#define RUNS_TARGET_BASE "pclmul,popcnt,bmi,bmi2"

__attribute__((target(RUNS_TARGET_BASE))) inline uint64_t prefix_xor(uint64_t x) {
    const __m128i r =
        _mm_clmulepi64_si128(_mm_cvtsi64_si128(static_cast<long long>(x)), _mm_set1_epi8(-1), 0);
    return static_cast<uint64_t>(_mm_cvtsi128_si64(r));
}

inline unsigned char* put(unsigned char* o, uint32_t e) {
    std::memcpy(o, &e, 4);
    return o + (e >> 24);
}

// What the classification of one window gives: character starts and which
// of them are lead bytes.
struct window_bits {
    uint64_t starts;
    uint64_t leads;
};

// The carry from window to window: all ones or all zeros.
struct carry {
    uint64_t mode;    // double-byte mode after the last byte
    uint64_t parity;  // a lead byte waits for its trail byte
};

// Classifies one window from its SO and SI masks; false when the window
// needs the portable kernel.
__attribute__((target(RUNS_TARGET_BASE))) inline bool classify(uint64_t so, uint64_t si, carry& c,
                                                               window_bits& w) {
    const uint64_t sh = so | si;
    const uint64_t mode = prefix_xor(sh) ^ c.mode;  // 1: double-byte mode at or after the byte
    if ((so & ~mode) | (si & mode)) return false;   // a shift byte that does not switch
    const uint64_t dbl = mode & ~sh;
    const uint64_t par = prefix_xor(dbl) ^ c.parity;  // odd after a lead byte
    if (sh & par) return false;                       // a shift byte where a trail byte is due
    w.leads = dbl & par;
    w.starts = (~mode & ~sh) | w.leads;
    c.mode = static_cast<uint64_t>(static_cast<int64_t>(mode) >> 63);
    c.parity = static_cast<uint64_t>(static_cast<int64_t>(par) >> 63);
    return true;
}

// The end of the chunk's last character, its mode and the mode before it.
struct last_char {
    size_t end = 0;
    bool found = false;
};

inline void note_last(last_char& l, size_t base, const window_bits& w) {
    if (w.starts == 0) return;
    const unsigned i = 63 - static_cast<unsigned>(__builtin_clzll(w.starts));
    l.end = base + i + 1 + (w.leads >> i & 1);
    l.found = true;
}

// pshufb controls that move the 16-bit lanes selected by an 8-bit mask to
// the front, in order (the AVX2 stand-in for a compress instruction).
struct compress_table {
    alignas(16) unsigned char c[256][16];
};
constexpr compress_table build_compress_table() {
    compress_table t{};
    for (unsigned m = 0; m < 256; ++m) {
        unsigned k = 0;
        for (unsigned j = 0; j < 8; ++j)
            if (m >> j & 1) {
                t.c[m][2 * k] = static_cast<unsigned char>(2 * j);
                t.c[m][2 * k + 1] = static_cast<unsigned char>(2 * j + 1);
                ++k;
            }
        for (unsigned b = 2 * k; b < 16; ++b) t.c[m][b] = 0x80;
    }
    return t;
}
constexpr compress_table compress8 = build_compress_table();

// The second pass, the same for every SIMD kernel: one table load and one
// 4-byte store per key, no test of the mode.
inline runs::result store_keys(const unsigned char* p, const uint16_t* keys, size_t nkeys,
                               const last_char& last, unsigned char* o, uint32_t mode) {
    const runs::result fail{p, o, mode, mode, false};
    if (!last.found) return fail;
    const uint32_t* const T = table.data();
    for (size_t k = 0; k < nkeys; ++k) {
        const uint32_t e = T[keys[k]];
        if (e == 0) return fail;
        o = put(o, e);
    }
    auto mode_of = [](uint32_t k) {
        return (k >> 8) == (SINGLE_KEY >> 8) ? runs::MODE_SINGLE : runs::MODE_DOUBLE;
    };
    return {p + last.end, o, mode_of(keys[nkeys - 1]), nkeys >= 2 ? mode_of(keys[nkeys - 2]) : mode,
            true};
}

}  // namespace

// AVX2: windows classified with two 32-byte compares each; the keys of each
// group of 8 positions are formed in one 128-bit vector and compressed with
// a pshufb control chosen by the group's start bits.
__attribute__((target("avx2," RUNS_TARGET_BASE))) runs::result avx2_chunk(const unsigned char* p,
                                                                          size_t windows,
                                                                          unsigned char* o,
                                                                          uint32_t mode) {
    const runs::result fail{p, o, mode, mode, false};
    alignas(32) uint16_t keys[SIMD_CHUNK_WINDOWS * SIMD_WINDOW + 8];
    size_t nkeys = 0;
    carry c{mode == runs::MODE_DOUBLE ? ~0ull : 0, 0};
    last_char last;
    const __m256i so_v = _mm256_set1_epi8(SO), si_v = _mm256_set1_epi8(SI);
    const __m128i single_lead = _mm_set1_epi16(static_cast<short>(SINGLE_KEY));
    const __m128i lane_bits = _mm_setr_epi16(1, 2, 4, 8, 16, 32, 64, 128);
    for (size_t w = 0; w < windows; ++w) {
        const unsigned char* b = p + w * SIMD_WINDOW;
        const __m256i x0 = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(b));
        const __m256i x1 = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(b + 32));
        const uint64_t so = uint64_t(uint32_t(_mm256_movemask_epi8(_mm256_cmpeq_epi8(x0, so_v)))) |
                            uint64_t(uint32_t(_mm256_movemask_epi8(_mm256_cmpeq_epi8(x1, so_v))))
                                << 32;
        const uint64_t si = uint64_t(uint32_t(_mm256_movemask_epi8(_mm256_cmpeq_epi8(x0, si_v)))) |
                            uint64_t(uint32_t(_mm256_movemask_epi8(_mm256_cmpeq_epi8(x1, si_v))))
                                << 32;
        window_bits bits;
        if (!classify(so, si, c, bits)) return fail;
        note_last(last, w * SIMD_WINDOW, bits);
        for (unsigned g = 0; g < 8; ++g) {
            const unsigned char* h = b + 8 * g;
            const unsigned starts = static_cast<unsigned>(bits.starts >> (8 * g)) & 0xFF;
            const unsigned leads = static_cast<unsigned>(bits.leads >> (8 * g)) & 0xFF;
            const __m128i cur =
                _mm_cvtepu8_epi16(_mm_loadl_epi64(reinterpret_cast<const __m128i*>(h)));
            const __m128i next =
                _mm_cvtepu8_epi16(_mm_loadl_epi64(reinterpret_cast<const __m128i*>(h + 1)));
            const __m128i dkeys = _mm_or_si128(_mm_slli_epi16(cur, 8), next);
            const __m128i skeys = _mm_or_si128(cur, single_lead);
            const __m128i lead_lanes = _mm_cmpeq_epi16(
                _mm_and_si128(_mm_set1_epi16(static_cast<short>(leads)), lane_bits), lane_bits);
            const __m128i k = _mm_blendv_epi8(skeys, dkeys, lead_lanes);
            const __m128i packed = _mm_shuffle_epi8(
                k, _mm_load_si128(reinterpret_cast<const __m128i*>(compress8.c[starts])));
            _mm_storeu_si128(reinterpret_cast<__m128i*>(keys + nkeys), packed);
            nkeys += static_cast<size_t>(__builtin_popcount(starts));
        }
    }
    return store_keys(p, keys, nkeys, last, o, mode);
}

// AVX-512 (BW, VBMI2): windows classified with one 64-byte compare per shift
// byte; the keys of all 64 positions are formed in two vectors and the keys
// of the character starts compressed into one key stream for the whole
// chunk, which the second pass reads without any test of the mode. The
// chunk stands between the passes, so the scalar loads of the second pass
// do not wait on the vector stores.
__attribute__((target("avx512f,avx512bw,avx512vbmi2," RUNS_TARGET_BASE))) runs::result avx512_chunk(
    const unsigned char* p, size_t windows, unsigned char* o, uint32_t mode) {
    const runs::result fail{p, o, mode, mode, false};
    alignas(64) uint16_t keys[SIMD_CHUNK_WINDOWS * SIMD_WINDOW + 32];
    size_t nkeys = 0;
    carry c{mode == runs::MODE_DOUBLE ? ~0ull : 0, 0};
    last_char last;
    const __m512i so_v = _mm512_set1_epi8(SO), si_v = _mm512_set1_epi8(SI);
    const __m512i single_lead = _mm512_set1_epi16(static_cast<short>(SINGLE_KEY));
    for (size_t w = 0; w < windows; ++w) {
        const unsigned char* b = p + w * SIMD_WINDOW;
        const __m512i x = _mm512_loadu_si512(b);
        window_bits bits;
        if (!classify(_mm512_cmpeq_epi8_mask(x, so_v), _mm512_cmpeq_epi8_mask(x, si_v), c, bits))
            return fail;
        note_last(last, w * SIMD_WINDOW, bits);
        for (int half = 0; half < 2; ++half) {
            const unsigned char* h = b + 32 * half;
            const __m512i cur =
                _mm512_cvtepu8_epi16(_mm256_loadu_si256(reinterpret_cast<const __m256i*>(h)));
            const __m512i next =
                _mm512_cvtepu8_epi16(_mm256_loadu_si256(reinterpret_cast<const __m256i*>(h + 1)));
            const __m512i dkeys = _mm512_or_si512(_mm512_slli_epi16(cur, 8), next);
            const __m512i skeys = _mm512_or_si512(cur, single_lead);
            const __mmask32 lead = static_cast<__mmask32>(bits.leads >> (32 * half));
            const __mmask32 start = static_cast<__mmask32>(bits.starts >> (32 * half));
            const __m512i k = _mm512_mask_blend_epi16(lead, skeys, dkeys);
            _mm512_storeu_si512(keys + nkeys, _mm512_maskz_compress_epi16(start, k));
            nkeys += static_cast<size_t>(__builtin_popcount(start));
        }
    }
    return store_keys(p, keys, nkeys, last, o, mode);
}

}  // namespace decode_runs

#else

namespace decode_runs {

runs::result avx2_chunk(const unsigned char* p, size_t, unsigned char* o, uint32_t mode) {
    return {p, o, mode, mode, false};
}
runs::result avx512_chunk(const unsigned char* p, size_t, unsigned char* o, uint32_t mode) {
    return {p, o, mode, mode, false};
}

}  // namespace decode_runs

#endif
