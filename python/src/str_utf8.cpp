// str code units -> UTF-8 (see str_utf8.h).
#include "str_utf8.h"

#include <cstring>

#if defined(__x86_64__)
#include <immintrin.h>
#endif

// GCC 12 warns inside its own AVX-512 headers (the undefined source of
// _mm512_undefined_epi32 in the set1/convert intrinsics).
#if defined(__GNUC__) && !defined(__clang__)
#pragma GCC diagnostic ignored "-Wmaybe-uninitialized"
#endif

namespace cp935py {

namespace {

constexpr uint32_t kLfSwap = 0x0A ^ 0x85;  // xor that turns either line end into the other

// The exchange goes both ways: 0x0A ^ 0x8F gives 0x85 and 0x85 ^ 0x8F gives 0x0A, so a text
// holding both keeps them distinct. With Lf false the test is constant and costs nothing.
template <bool Lf>
inline uint32_t line_end_swapped(uint32_t c) {
    if (Lf && (c == 0x0A || c == 0x85)) c ^= kLfSwap;
    return c;
}

// One character; returns the position after its bytes.
inline unsigned char* put_char(uint32_t c, unsigned char* d) {
    // The length follows from the value alone and nothing is rejected: a surrogate takes the
    // three-byte branch like its neighbours, so U+D800 becomes ED A0 80.
    if (c < 0x80) {
        *d = static_cast<unsigned char>(c);
        return d + 1;
    }
    // For example U+00E9: 0xE9 >> 6 is 3, giving C3, and 0xE9 & 0x3F is 0x29, giving A9.
    if (c < 0x800) {
        d[0] = static_cast<unsigned char>(0xC0 | (c >> 6));
        d[1] = static_cast<unsigned char>(0x80 | (c & 0x3F));
        return d + 2;
    }
    if (c < 0x10000) {
        d[0] = static_cast<unsigned char>(0xE0 | (c >> 12));
        d[1] = static_cast<unsigned char>(0x80 | ((c >> 6) & 0x3F));
        d[2] = static_cast<unsigned char>(0x80 | (c & 0x3F));
        return d + 3;
    }
    d[0] = static_cast<unsigned char>(0xF0 | (c >> 18));
    d[1] = static_cast<unsigned char>(0x80 | ((c >> 12) & 0x3F));
    d[2] = static_cast<unsigned char>(0x80 | ((c >> 6) & 0x3F));
    d[3] = static_cast<unsigned char>(0x80 | (c & 0x3F));
    return d + 4;
}

// Converts units i to n - 1, writing from d, and returns the end of the output. It serves whole
// texts and the tails the vector loops leave, hence the start index. Unlike those loops it writes
// exactly the bytes it counts.
template <typename T, bool Lf>
unsigned char* scalar_from(const T* s, size_t i, size_t n, unsigned char* d) {
    // Left out when line ends are swapped: 0x0A is ASCII itself, so a block copied unchanged would
    // keep the wrong line end.
    if constexpr (sizeof(T) == 1 && !Lf) {
        // Stretches of ASCII eight units at a time.
        while (i + 8 <= n) {
            uint64_t w;
            // The copy through memcpy allows any alignment of s + i.
            std::memcpy(&w, s + i, 8);
            // A set top bit in any of the eight bytes means a unit of 0x80 or more, which needs
            // two bytes. Only this group goes one by one; the next group tries the block copy
            // again.
            if (w & 0x8080808080808080ull) {
                for (size_t e = i + 8; i < e; ++i) d = put_char(s[i], d);
            } else {
                std::memcpy(d, &w, 8);
                d += 8;
                i += 8;
            }
        }
    }
    for (; i < n; ++i) d = put_char(line_end_swapped<Lf>(s[i]), d);
    return d;
}

template <typename T, bool Lf>
size_t to_utf8_scalar(const T* s, size_t n, unsigned char* d0) {
    return static_cast<size_t>(scalar_from<T, Lf>(s, 0, n, d0) - d0);
}

#if defined(__x86_64__)

// ---- AVX-512, 4-byte units: sixteen characters a step. Each 32-bit lane gets its
// character's UTF-8 bytes (little-endian, so in order), and the bytes of
// all lanes are packed together with one compress.

constexpr int kPrefetch = 2048;  // bytes of the str read ahead of the transcoder

// Lets these functions use the instructions while the rest of the file is built for the general
// target. Whatever is listed here must also be tested in detect_avx512, or a processor lacking it
// would stop on an illegal instruction.
#define CP935_AVX512 __attribute__((target("avx512f,avx512bw,avx512vbmi,avx512vbmi2,bmi2,popcnt")))

// Widens sixteen units to 32-bit lanes with zeros above. It reads exactly 16 * sizeof(T) bytes, so
// the caller must have sixteen units left.
template <typename T>
CP935_AVX512 inline __m512i load16(const T* s) {
    if constexpr (sizeof(T) == 1) {
        return _mm512_cvtepu8_epi32(_mm_loadu_si128(reinterpret_cast<const __m128i*>(s)));
    } else if constexpr (sizeof(T) == 2) {
        return _mm512_cvtepu16_epi32(_mm256_loadu_si256(reinterpret_cast<const __m256i*>(s)));
    } else {
        return _mm512_loadu_si512(s);
    }
}

// Each step stores a full 64 bytes but advances only by the bytes used, so the next store
// overwrites the surplus. The destination therefore needs room past the text's real end; four
// bytes per unit are enough here, since sixteen units account for the whole store.
template <typename T, bool Lf>
CP935_AVX512 size_t to_utf8_avx512(const T* s, size_t n, unsigned char* d0) {
    unsigned char* d = d0;
    size_t i = 0;
    const __m512i x3f = _mm512_set1_epi32(0x3F);
    const __m512i x80 = _mm512_set1_epi32(0x80);
    if constexpr (sizeof(T) == 1 && !Lf) {
        // Leading ASCII 64 bytes at a time (latin-1 text is mostly ASCII).
        while (i + 64 <= n) {
            const __m512i v = _mm512_loadu_si512(s + i);
            if (_mm512_movepi8_mask(v) != 0) break;
            _mm512_storeu_si512(d, v);
            d += 64;
            i += 64;
        }
    }
    for (; i + 16 <= n; i += 16) {
        // The str is read once, usually from memory: ask for it ahead.
        _mm_prefetch(reinterpret_cast<const char*>(s + i) + kPrefetch, _MM_HINT_T0);
        __m512i c = load16(s + i);
        if constexpr (Lf) {
            const __mmask16 le = _mm512_cmpeq_epi32_mask(c, _mm512_set1_epi32(0x0A)) |
                                 _mm512_cmpeq_epi32_mask(c, _mm512_set1_epi32(0x85));
            // Only the lanes marked in le are changed; the others pass through as they were.
            c = _mm512_mask_xor_epi32(c, le, c, _mm512_set1_epi32(kLfSwap));
        }
        // No branch on the lengths: in real text they change every few
        // characters.
        const __mmask16 n2 = _mm512_cmpgt_epu32_mask(c, _mm512_set1_epi32(0x7F));
        // The masks nest: a lane in n3 is also in n2. Both the blends and the byte counts below
        // rely on that.
        const __mmask16 n3 = _mm512_cmpgt_epu32_mask(c, _mm512_set1_epi32(0x7FF));
        // t0 is the last continuation byte of a character and t1 the one before it, computed for
        // every lane whether it needs them or not.
        const __m512i t0 = _mm512_or_si512(_mm512_and_si512(c, x3f), x80);
        const __m512i t1 = _mm512_or_si512(_mm512_and_si512(_mm512_srli_epi32(c, 6), x3f), x80);
        // The lead byte sits lowest because the store is little-endian: U+00E9 gives 0xA9C3,
        // written as C3 A9. In lanes of other lengths the value is meaningless, and the blends
        // below discard it.
        const __m512i b2 =
            _mm512_or_si512(_mm512_or_si512(_mm512_srli_epi32(c, 6), _mm512_set1_epi32(0xC0)),
                            _mm512_slli_epi32(t0, 8));
        // U+4E2D gives E4, B8 and AD, held in the lane as 0xADB8E4.
        const __m512i b3 =
            _mm512_or_si512(_mm512_or_si512(_mm512_srli_epi32(c, 12), _mm512_set1_epi32(0xE0)),
                            _mm512_or_si512(_mm512_slli_epi32(t1, 8), _mm512_slli_epi32(t0, 16)));
        // The blends must run from short to long: a three-byte lane is also marked in n2, so b3
        // has to come after b2 to win.
        __m512i v = _mm512_mask_blend_epi32(n2, c, b2);
        v = _mm512_mask_blend_epi32(n3, v, b3);
        // The bytes each lane uses: 1 to 4 from its low end, as a bit per
        // byte of the register.
        uint64_t used = 0x1111111111111111ull | _pdep_u64(n2, 0x2222222222222222ull) |
                        _pdep_u64(n3, 0x4444444444444444ull);
        // Only 4-byte units can hold characters from U+10000 up. U+1F600 becomes F0 9F 98 80 and
        // fills its lane.
        if constexpr (sizeof(T) == 4) {
            const __mmask16 n4 = _mm512_cmpgt_epu32_mask(c, _mm512_set1_epi32(0xFFFF));
            const __m512i t2 =
                _mm512_or_si512(_mm512_and_si512(_mm512_srli_epi32(c, 12), x3f), x80);
            const __m512i b4 = _mm512_or_si512(
                _mm512_or_si512(_mm512_srli_epi32(c, 18), _mm512_set1_epi32(0xF0)),
                _mm512_or_si512(
                    _mm512_slli_epi32(t2, 8),
                    _mm512_or_si512(_mm512_slli_epi32(t1, 16), _mm512_slli_epi32(t0, 24))));
            v = _mm512_mask_blend_epi32(n4, v, b4);
            // pdep puts bit k of the mask at the fourth byte of lane k. With the nested masks a
            // lane's four bits read 1, 3, 7 or F for one to four bytes.
            used |= _pdep_u64(n4, 0x8888888888888888ull);
        }
        _mm512_storeu_si512(d, _mm512_maskz_compress_epi8(used, v));
        d += _mm_popcnt_u64(used);
    }
    return static_cast<size_t>(scalar_from<T, Lf>(s, i, n, d) - d0);
}

// Characters below U+10000 (1- and 2-byte units), 32 a step in 16-bit
// lanes: the up to three bytes of each character are made for all 32 at
// once, laid out four bytes a character by one two-source byte permute per
// half, and packed with one compress per half.
struct Bmp3Layout {
    // Aligned to 64 because the tables are read with the aligned load. lo lays out characters 0 to
    // 15 of a step and hi characters 16 to 31.
    alignas(64) unsigned char lo[64];
    alignas(64) unsigned char hi[64];
    Bmp3Layout() {
        for (int j = 0; j < 64; ++j) {
            for (int half = 0; half < 2; ++half) {
                // For half 1 and j = 6 the character is 17 and the byte 2, so the index is 64 + 34
                // = 98: the low byte of lane 17 in the second source. Byte 3 of a character gets
                // index 0 as filler, which the masks of used bytes never select.
                const int k = 16 * half + j / 4;  // the character
                const int r = j % 4;              // its byte
                // First source: bytes 0 and 1 in its 16-bit lane; second
                // source (index + 64): byte 2 in the low byte of its lane.
                const int idx = r == 0 ? 2 * k : r == 1 ? 2 * k + 1 : r == 2 ? 64 + 2 * k : 0;
                (half == 0 ? lo : hi)[j] = static_cast<unsigned char>(idx);
            }
        }
    }
};
const Bmp3Layout kBmp3;

// Handles twice as many characters a step as the 32-bit version, at the price of having no place
// for a fourth byte. Each step makes two 64-byte stores. With three-byte characters the second
// starts 48 bytes in and ends at 112, though only 96 bytes count, so the destination needs slack
// beyond the longest possible output.
template <typename T, bool Lf>
CP935_AVX512 size_t to_utf8_avx512_bmp(const T* s, size_t n, unsigned char* d0) {
    unsigned char* d = d0;
    size_t i = 0;
    if constexpr (sizeof(T) == 1 && !Lf) {
        while (i + 64 <= n) {
            const __m512i v = _mm512_loadu_si512(s + i);
            // The first block with a byte of 0x80 or more ends this loop for good; later ASCII
            // goes through the general loop, with the same result.
            if (_mm512_movepi8_mask(v) != 0) break;
            _mm512_storeu_si512(d, v);
            d += 64;
            i += 64;
        }
    }
    const __m512i x3f = _mm512_set1_epi16(0x3F);
    const __m512i x80 = _mm512_set1_epi16(0x80);
    const __m512i lo_idx = _mm512_load_si512(kBmp3.lo);
    const __m512i hi_idx = _mm512_load_si512(kBmp3.hi);
    for (; i + 32 <= n; i += 32) {
        // Near the end the address lies past the text, which does no harm: a prefetch does not
        // fault.
        _mm_prefetch(reinterpret_cast<const char*>(s + i) + kPrefetch, _MM_HINT_T0);
        __m512i c;
        if constexpr (sizeof(T) == 1) {
            c = _mm512_cvtepu8_epi16(_mm256_loadu_si256(reinterpret_cast<const __m256i*>(s + i)));
        } else {
            c = _mm512_loadu_si512(s + i);
        }
        if constexpr (Lf) {
            const __mmask32 le = _mm512_cmpeq_epi16_mask(c, _mm512_set1_epi16(0x0A)) |
                                 _mm512_cmpeq_epi16_mask(c, _mm512_set1_epi16(0x85));
            c = _mm512_mask_mov_epi16(c, le, _mm512_xor_si512(c, _mm512_set1_epi16(kLfSwap)));
        }
        const __mmask32 n2 = _mm512_cmpgt_epu16_mask(c, _mm512_set1_epi16(0x7F));
        const __mmask32 n3 = _mm512_cmpgt_epu16_mask(c, _mm512_set1_epi16(0x7FF));
        const __m512i c6 = _mm512_srli_epi16(c, 6);
        // The last continuation byte, alone in the low byte of its lane. It is byte 1 of a
        // two-byte character and byte 2 of a three-byte one, so it is used both in b1 and as the
        // permute's second source.
        const __m512i cont0 = _mm512_or_si512(_mm512_and_si512(c, x3f), x80);
        const __m512i cont1 = _mm512_or_si512(_mm512_and_si512(c6, x3f), x80);
        // Byte 0: the character, or a lead byte; byte 1: the last
        // continuation byte, or the middle one of three; byte 2: the last.
        __m512i b0 = _mm512_mask_mov_epi16(c, n2, _mm512_or_si512(c6, _mm512_set1_epi16(0xC0)));
        // Must follow the two-byte blend, since lanes in n3 are in n2 too.
        b0 = _mm512_mask_mov_epi16(
            b0, n3, _mm512_or_si512(_mm512_srli_epi16(c, 12), _mm512_set1_epi16(0xE0)));
        const __m512i b1 = _mm512_mask_mov_epi16(cont0, n3, cont1);
        const __m512i pairs = _mm512_or_si512(b0, _mm512_slli_epi16(b1, 8));
        const __m512i lo = _mm512_permutex2var_epi8(pairs, lo_idx, cont0);
        const __m512i hi = _mm512_permutex2var_epi8(pairs, hi_idx, cont0);
        // Widened to 64 bits for pdep, which takes only as many low bits as its pattern has ones,
        // here sixteen. used_lo thus ignores the upper characters by itself, while used_hi needs
        // the shift by 16.
        const uint64_t m2 = n2;
        const uint64_t m3 = n3;
        const uint64_t used_lo = 0x1111111111111111ull | _pdep_u64(m2, 0x2222222222222222ull) |
                                 _pdep_u64(m3, 0x4444444444444444ull);
        const uint64_t used_hi = 0x1111111111111111ull |
                                 _pdep_u64(m2 >> 16, 0x2222222222222222ull) |
                                 _pdep_u64(m3 >> 16, 0x4444444444444444ull);
        _mm512_storeu_si512(d, _mm512_maskz_compress_epi8(used_lo, lo));
        // The second half must start right after the bytes that count, not after the 64 stored.
        d += _mm_popcnt_u64(used_lo);
        _mm512_storeu_si512(d, _mm512_maskz_compress_epi8(used_hi, hi));
        d += _mm_popcnt_u64(used_hi);
    }
    return static_cast<size_t>(scalar_from<T, Lf>(s, i, n, d) - d0);
}

// ---- AVX2: eight characters a step, the same lanes as above; each half
// of four lanes is packed with a byte shuffle chosen by the four lengths.

struct PackShuffles {
    // Indexed by the lengths of four lanes, each as length - 1 in two bits, lane 0 lowest. ctrl
    // gathers the used bytes at the front and len is their number.
    alignas(16) unsigned char ctrl[256][16];
    unsigned char len[256];
    PackShuffles() {
        for (int idx = 0; idx < 256; ++idx) {
            int o = 0;
            for (int l = 0; l < 4; ++l) {
                // Index 9 is 1 + (2 << 2): lengths 2, 3, 1 and 1. Its control bytes are 0, 1, 4,
                // 5, 6, 8, 12, and len is 7.
                const int bytes = ((idx >> (2 * l)) & 3) + 1;
                for (int b = 0; b < bytes; ++b)
                    ctrl[idx][o++] = static_cast<unsigned char>(4 * l + b);
            }
            len[idx] = static_cast<unsigned char>(o);
            // A control byte with its top bit set makes the shuffle write zero. These zeros lie
            // past len, where the next store overwrites them.
            for (; o < 16; ++o) ctrl[idx][o] = 0x80;
        }
    }
};
const PackShuffles kPack;

#define CP935_AVX2 __attribute__((target("avx2,popcnt")))

// The narrow loads read just eight or sixteen bytes, so nothing beyond the eight units is touched.
template <typename T>
CP935_AVX2 inline __m256i load8(const T* s) {
    if constexpr (sizeof(T) == 1) {
        return _mm256_cvtepu8_epi32(_mm_loadl_epi64(reinterpret_cast<const __m128i*>(s)));
    } else if constexpr (sizeof(T) == 2) {
        return _mm256_cvtepu16_epi32(_mm_loadu_si128(reinterpret_cast<const __m128i*>(s)));
    } else {
        return _mm256_loadu_si256(reinterpret_cast<const __m256i*>(s));
    }
}

// Each half stores 16 bytes and advances by 4 to 16, so here too the output may be overwritten
// past its end. With three-byte characters a step ends its second store at 12 + 16 = 28 bytes, of
// which 24 count.
template <typename T, bool Lf>
CP935_AVX2 size_t to_utf8_avx2(const T* s, size_t n, unsigned char* d0) {
    unsigned char* d = d0;
    size_t i = 0;
    const __m256i x3f = _mm256_set1_epi32(0x3F);
    const __m256i x80 = _mm256_set1_epi32(0x80);
    const __m256i shifts = _mm256_setr_epi32(0, 2, 4, 6, 0, 2, 4, 6);
    if constexpr (sizeof(T) == 1 && !Lf) {
        while (i + 32 <= n) {
            const __m256i v = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(s + i));
            if (_mm256_movemask_epi8(v) != 0) break;
            _mm256_storeu_si256(reinterpret_cast<__m256i*>(d), v);
            d += 32;
            i += 32;
        }
    }
    for (; i + 8 <= n; i += 8) {
        _mm_prefetch(reinterpret_cast<const char*>(s + i) + kPrefetch, _MM_HINT_T0);
        __m256i c = load8(s + i);
        if constexpr (Lf) {
            const __m256i le = _mm256_or_si256(_mm256_cmpeq_epi32(c, _mm256_set1_epi32(0x0A)),
                                               _mm256_cmpeq_epi32(c, _mm256_set1_epi32(0x85)));
            // AVX2 has no lane masks, so the xor value is cleared to zero in lanes that hold no
            // line end.
            c = _mm256_xor_si256(c, _mm256_and_si256(le, _mm256_set1_epi32(kLfSwap)));
        }
        // Code points are below 2^21: signed compares do. No branch on the
        // lengths (see above).
        const __m256i n2 = _mm256_cmpgt_epi32(c, _mm256_set1_epi32(0x7F));
        const __m256i n3 = _mm256_cmpgt_epi32(c, _mm256_set1_epi32(0x7FF));
        const __m256i t0 = _mm256_or_si256(_mm256_and_si256(c, x3f), x80);
        const __m256i t1 = _mm256_or_si256(_mm256_and_si256(_mm256_srli_epi32(c, 6), x3f), x80);
        const __m256i b2 =
            _mm256_or_si256(_mm256_or_si256(_mm256_srli_epi32(c, 6), _mm256_set1_epi32(0xC0)),
                            _mm256_slli_epi32(t0, 8));
        const __m256i b3 =
            _mm256_or_si256(_mm256_or_si256(_mm256_srli_epi32(c, 12), _mm256_set1_epi32(0xE0)),
                            _mm256_or_si256(_mm256_slli_epi32(t1, 8), _mm256_slli_epi32(t0, 16)));
        __m256i v = _mm256_blendv_epi8(c, b2, n2);
        v = _mm256_blendv_epi8(v, b3, n3);
        // Minus the number of bytes beyond the first: 0, -1 or -2, and -3 once n4 is added.
        __m256i longer = _mm256_add_epi32(n2, n3);
        if constexpr (sizeof(T) == 4) {
            const __m256i n4 = _mm256_cmpgt_epi32(c, _mm256_set1_epi32(0xFFFF));
            const __m256i t2 =
                _mm256_or_si256(_mm256_and_si256(_mm256_srli_epi32(c, 12), x3f), x80);
            const __m256i b4 = _mm256_or_si256(
                _mm256_or_si256(_mm256_srli_epi32(c, 18), _mm256_set1_epi32(0xF0)),
                _mm256_or_si256(
                    _mm256_slli_epi32(t2, 8),
                    _mm256_or_si256(_mm256_slli_epi32(t1, 16), _mm256_slli_epi32(t0, 24))));
            v = _mm256_blendv_epi8(v, b4, n4);
            longer = _mm256_add_epi32(longer, n4);
        }
        // Length - 1 of each lane (0..3), two bits a lane, per half.
        const __m256i code = _mm256_sub_epi32(_mm256_setzero_si256(), longer);
        // Moves each lane's code to its own two bits. Lengths 2, 3, 1, 1 have codes 1, 2, 0, 0,
        // which shift to 1, 8, 0, 0 and combine to index 9.
        __m256i idx = _mm256_sllv_epi32(code, shifts);
        // Swapping the 64-bit halves and then neighbouring lanes, with an or after each, leaves
        // the combined index in every lane. The shuffles stay within 128 bits, so the two halves
        // keep separate indices.
        idx = _mm256_or_si256(idx, _mm256_shuffle_epi32(idx, 0x4E));
        idx = _mm256_or_si256(idx, _mm256_shuffle_epi32(idx, 0xB1));
        const unsigned ilo = static_cast<unsigned>(_mm256_cvtsi256_si32(idx));
        // Element 4 is the first lane of the upper half.
        const unsigned ihi = static_cast<unsigned>(_mm256_extract_epi32(idx, 4));
        const __m128i lo =
            _mm_shuffle_epi8(_mm256_castsi256_si128(v),
                             _mm_load_si128(reinterpret_cast<const __m128i*>(kPack.ctrl[ilo])));
        _mm_storeu_si128(reinterpret_cast<__m128i*>(d), lo);
        d += kPack.len[ilo];
        const __m128i hi =
            _mm_shuffle_epi8(_mm256_extracti128_si256(v, 1),
                             _mm_load_si128(reinterpret_cast<const __m128i*>(kPack.ctrl[ihi])));
        _mm_storeu_si128(reinterpret_cast<__m128i*>(d), hi);
        d += kPack.len[ihi];
    }
    return static_cast<size_t>(scalar_from<T, Lf>(s, i, n, d) - d0);
}

// popcnt is tested as well because CP935_AVX2 lets the compiler use it anywhere in those
// functions. The init call comes first since this runs during static initialisation.
bool detect_avx2() {
    __builtin_cpu_init();
    return __builtin_cpu_supports("avx2") && __builtin_cpu_supports("popcnt");
}
bool detect_avx512() {
    __builtin_cpu_init();
    return __builtin_cpu_supports("avx512f") && __builtin_cpu_supports("avx512bw") &&
           __builtin_cpu_supports("avx512vbmi") && __builtin_cpu_supports("avx512vbmi2") &&
           __builtin_cpu_supports("bmi2") && __builtin_cpu_supports("popcnt");
}
// Tested once, at load. These must stay above kBest, which reads them: constants of one file are
// initialised in the order they are written.
const bool kHaveAvx2 = detect_avx2();
const bool kHaveAvx512 = detect_avx512();
#else
const bool kHaveAvx2 = false;
const bool kHaveAvx512 = false;
#endif

// Chooses the loop for one unit type and line-end variant. It does not check that the processor
// supports impl; the caller must have made sure. From 32 units on, the main loop of each vector
// version runs at least one step or the ASCII loop has taken units before it.
template <typename T, bool Lf>
size_t dispatch(Utf8Impl impl, const T* s, size_t n, unsigned char* d) {
#if defined(__x86_64__)
    // Short texts (most fields) never reach a vector step.
    if (n < 32) return to_utf8_scalar<T, Lf>(s, n, d);
    if (impl == Utf8Impl::kAvx512) {
        // Only 4-byte units can need a fourth UTF-8 byte, which the 16-bit lanes cannot produce;
        // narrower units take the version that does 32 at a time.
        if constexpr (sizeof(T) == 4) return to_utf8_avx512<T, Lf>(s, n, d);
        return to_utf8_avx512_bmp<T, Lf>(s, n, d);
    }
    if (impl == Utf8Impl::kAvx2) return to_utf8_avx2<T, Lf>(s, n, d);
#endif
    (void)impl;
    return to_utf8_scalar<T, Lf>(s, n, d);
}

// Turns the run-time lf into a template argument, so the inner loops carry no test for it.
template <typename T>
size_t dispatch_lf(Utf8Impl impl, const void* s, size_t n, bool lf, unsigned char* d) {
    const T* u = static_cast<const T*>(s);
    return lf ? dispatch<T, true>(impl, u, n, d) : dispatch<T, false>(impl, u, n, d);
}

const Utf8Impl kBest = kHaveAvx512 ? Utf8Impl::kAvx512
                       : kHaveAvx2 ? Utf8Impl::kAvx2
                                   : Utf8Impl::kScalar;

}  // namespace

// To be asked before an implementation is passed to units_to_utf8_with, which runs what it is
// given.
bool utf8_impl_available(Utf8Impl impl) {
    switch (impl) {
        case Utf8Impl::kScalar: return true;
        case Utf8Impl::kAvx2: return kHaveAvx2;
        case Utf8Impl::kAvx512: return kHaveAvx512;
    }
    return false;
}

Utf8Impl utf8_best_impl() { return kBest; }

const char* utf8_impl_name(Utf8Impl impl) {
    switch (impl) {
        case Utf8Impl::kScalar: return "scalar";
        case Utf8Impl::kAvx2: return "avx2";
        case Utf8Impl::kAvx512: return "avx512";
    }
    return "?";
}

// n counts units, not bytes, and the result is the number of bytes that count; no terminator is
// added. Any unit_size other than 1 or 2 is read as 4. An empty text writes nothing and returns 0.
size_t units_to_utf8_with(Utf8Impl impl, const void* units, int unit_size, size_t n, bool lf,
                          unsigned char* dst) {
    switch (unit_size) {
        case 1: return dispatch_lf<uint8_t>(impl, units, n, lf, dst);
        case 2: return dispatch_lf<uint16_t>(impl, units, n, lf, dst);
        default: return dispatch_lf<uint32_t>(impl, units, n, lf, dst);
    }
}

// Needs no availability check, since kBest was chosen from what the processor reported.
size_t units_to_utf8(const void* units, int unit_size, size_t n, bool lf, unsigned char* dst) {
    return units_to_utf8_with(kBest, units, unit_size, n, lf, dst);
}

}  // namespace cp935py
