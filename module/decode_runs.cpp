// The portable kernel of the decode runs, and the kernel of the contract
// (runs.h) over the chunk kernels.
#include <bit>
#include <cstring>

#include "IBM-ES1301.h"
#include "decode_runs.h"

namespace decode_runs {

namespace {

// Stores the entry's form as 4 bytes; only its length counts, the rest is
// overwritten by the next character or lies in the room after the output.
ICV_ALWAYS_INLINE unsigned char* put(unsigned char* o, uint32_t e) {
    const uint32_t bytes = std::endian::native == std::endian::little ? e : __builtin_bswap32(e);
    std::memcpy(o, &bytes, 4);
    return o + (e >> 24);
}

ICV_ALWAYS_INLINE bool shift_byte(unsigned b) { return (b & 0xFE) == ES1301_SO; }

}  // namespace

runs::result scalar_runs(const unsigned char* p, const unsigned char* lim, unsigned char* o,
                         uint32_t mode, bool* stopped) {
    const uint32_t* const T = table.data();
    const unsigned char* run_first_end = nullptr;  // after the first character of the last run
    uint32_t mode_before_run = mode;
    *stopped = false;
    while (p < lim) {
        // p is a character end: the shift bytes in front of the next one.
        const unsigned char* q = p;
        uint32_t m = mode;
        while (shift_byte(*q)) {
            m = *q == ES1301_SO ? runs::MODE_DOUBLE : runs::MODE_SINGLE;
            if (++q == lim) goto done;
        }
        if (m == runs::MODE_SINGLE) {
            uint32_t e = T[SINGLE_KEY | *q];
            if (e == 0) goto unusual;  // a byte without a row
            mode_before_run = mode;
            mode = m;
            o = put(o, e);
            run_first_end = ++q;
            // The run: a shift byte has entry 0 too and ends it.
            while (q < lim && (e = T[SINGLE_KEY | *q]) != 0) {
                o = put(o, e);
                ++q;
            }
        } else {
            // lim leaves a byte after it, so q[1] exists.
            uint32_t e = T[uint32_t(q[0]) << 8 | q[1]];
            if (e == 0) goto unusual;  // illegal byte, no row, shift byte as trail
            mode_before_run = mode;
            mode = m;
            o = put(o, e);
            q += 2;
            run_first_end = q;
            while (q < lim && !shift_byte(q[0]) && (e = T[uint32_t(q[0]) << 8 | q[1]]) != 0) {
                o = put(o, e);
                q += 2;
            }
        }
        p = q;
    }
    goto done;
unusual:
    *stopped = true;
done:
    return {p, o, mode, p == run_first_end ? mode_before_run : mode, run_first_end != nullptr};
}

runs::result kernel(int path, const unsigned char* p, const unsigned char* lim, unsigned char* o,
                    uint32_t mode, bool* stopped) {
    // The chunk kernels write into this buffer and only the forms of the
    // characters they converted are copied out: the caller's buffer gets no
    // byte beyond them, not even one that a later character would overwrite.
    alignas(64) unsigned char stage[worst_output(bounds.segment_max)];
    const size_t n = static_cast<size_t>(lim - p);
    assert(n <= bounds.segment_max);
    auto commit = [&](runs::result r) {
        const size_t len = static_cast<size_t>(r.o - stage);
        assert(len <= worst_output(n));
        std::memcpy(o, stage, len);
        r.o = o + len;
        return r;
    };
    if (path >= RUNS_AVX2 && n >= SIMD_WINDOW) {
        const size_t windows = n / SIMD_WINDOW;
        const runs::result r = path == RUNS_AVX512 ? avx512_chunk(p, windows, stage, mode)
                                                   : avx2_chunk(p, windows, stage, mode);
        if (r.any) {
            assert(r.p <= p + windows * SIMD_WINDOW + 1);
            *stopped = false;
            return commit(r);
        }
        lim = p + windows * SIMD_WINDOW;  // the same bytes by the portable kernel
    }
    return commit(scalar_runs(p, lim, stage, mode, stopped));
}

}  // namespace decode_runs
