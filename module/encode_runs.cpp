// The portable kernel of the encode runs, the same loop that takes the
// AVX-512 windows (encode_runs_x86.cpp) where they serve, and the kernel of
// the contract (runs.h).
#include "encode_runs.h"

#include <cstring>

#include "IBM-ES1301.h"

namespace encode_runs {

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
ICV_ALWAYS_INLINE runs::result runs(const unsigned char* p, const unsigned char* lim,
                                    unsigned char* o, uint32_t mode, bool* stopped) {
    const uint16_t* const T = table.data();
    const unsigned char* const start = p;
    const unsigned char* shifted_end = nullptr;  // after the last character that changed mode
    const unsigned char* simd_from = p;          // where the SIMD windows may start again
    *stopped = false;
    while (p < lim) {
        if constexpr (Simd != nullptr) {
            if (p >= simd_from && lim - p >= 64 && !Simd->windows(p, lim, o, mode, shifted_end))
                simd_from = p + SIMD_RETRY_AFTER;
        }
        if (mode == runs::MODE_SINGLE) {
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
                if (e == NO_CODE || !is_double(e)) break;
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
            if (e == NO_CODE) goto unusual;
            const uint32_t m = is_double(e) ? runs::MODE_DOUBLE : runs::MODE_SINGLE;
            if (m != mode) {
                *o++ = m == runs::MODE_DOUBLE ? SO : SI;
                mode = m;
                shifted_end = p + len;
            }
            if (m == runs::MODE_DOUBLE) {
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

#if defined(__x86_64__) || defined(__i386__)
constexpr simd_ops avx512_ops = {avx512_windows};
#endif

}  // namespace

runs::result scalar_runs(const unsigned char* p, const unsigned char* lim, unsigned char* o,
                         uint32_t mode, bool* stopped) {
    return runs<nullptr>(p, lim, o, mode, stopped);
}

runs::result avx512_runs(const unsigned char* p, const unsigned char* lim, unsigned char* o,
                         uint32_t mode, bool* stopped) {
#if defined(__x86_64__) || defined(__i386__)
    return runs<&avx512_ops>(p, lim, o, mode, stopped);
#else
    return scalar_runs(p, lim, o, mode, stopped);
#endif
}

// (Less than a window: the portable kernel, without the set-up of the SIMD
// one.)
runs::result kernel(int path, const unsigned char* p, const unsigned char* lim, unsigned char* o,
                    uint32_t mode, bool* stopped) {
    return path == RUNS_AVX512 && lim - p >= 64 ? avx512_runs(p, lim, o, mode, stopped)
                                                : scalar_runs(p, lim, o, mode, stopped);
}

}  // namespace encode_runs
