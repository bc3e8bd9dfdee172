// Run-based conversion of code page 935 to UTF-8: the table, the portable
// kernel, the choice of kernel and the driver that keeps every effect that
// of the per-character loop.
#include "cp935_utf8_runs.h"

#include <array>
#include <atomic>
#include <bit>
#include <cassert>
#include <cstring>

#include "IBM-CP935.h"
#include "IBM-ES1301.h"

namespace {

// The rows of cp935_ucs2_tab once more, only for building the table below at
// compile time; cp935_ucs2_tab itself keeps its layout, order and content.
constexpr code_pair rows[CP935_UCS2_ROWS] = {
#include "cp935_ucs2_tab.inc"
};

constexpr uint32_t utf8_entry(uint32_t v) {
    if (v < 0x80) return v | 1u << 24;
    if (v < 0x800) return (0xC0 | v >> 6) | (0x80 | (v & 0x3F)) << 8 | 2u << 24;
    return (0xE0 | v >> 12) | (0x80 | ((v >> 6) & 0x3F)) << 8 | (0x80 | (v & 0x3F)) << 16 |
           3u << 24;
}

constexpr std::array<uint32_t, RUNS_TABLE_SIZE> build_runs_table() {
    std::array<uint32_t, RUNS_TABLE_SIZE> t{};
    for (const code_pair& row : rows) {
        if (row.key <= 0xFF) {
            // The reader takes SO and SI as shift bytes, never as characters.
            if (row.key == ES1301_SO || row.key == ES1301_SI) continue;
            t[RUNS_SINGLE_KEY | row.key] = utf8_entry(row.value);
        } else {
            t[row.key] = utf8_entry(row.value);
        }
    }
    return t;
}

constexpr bool rows_fit_runs_table() {
    for (const code_pair& row : rows) {
        if (row.value > 0xFFFF) return false;  // forms of at most three bytes
        // Double-byte rows: lead and trail in 0x40-0xFE, so no key meets the
        // single-byte keys at lead 0x0E or a shift byte as trail.
        if (row.key > 0xFF && ((row.key >> 8) < 0x40 || (row.key >> 8) > 0xFE ||
                               (row.key & 0xFF) < 0x40 || (row.key & 0xFF) > 0xFE))
            return false;
    }
    return true;
}
static_assert(rows_fit_runs_table(), "every row must be representable in the runs table");

}  // namespace

alignas(64) constexpr std::array<uint32_t, RUNS_TABLE_SIZE> cp935_utf8_runs_tab =
    build_runs_table();

namespace runs_detail {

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

run_result scalar_runs(const unsigned char* p, const unsigned char* lim, unsigned char* o,
                       uint32_t mode, bool* stopped) {
    const uint32_t* const T = cp935_utf8_runs_tab.data();
    const unsigned char* run_first_end = nullptr;  // after the first character of the last run
    uint32_t mode_before_run = mode;
    *stopped = false;
    while (p < lim) {
        // p is a character end: the shift bytes in front of the next one.
        const unsigned char* q = p;
        uint32_t m = mode;
        while (shift_byte(*q)) {
            m = *q == ES1301_SO ? MODE_DOUBLE : MODE_SINGLE;
            if (++q == lim) goto done;
        }
        if (m == MODE_SINGLE) {
            uint32_t e = T[RUNS_SINGLE_KEY | *q];
            if (e == 0) goto unusual;  // a byte without a row
            mode_before_run = mode;
            mode = m;
            o = put(o, e);
            run_first_end = ++q;
            // The run: a shift byte has entry 0 too and ends it.
            while (q < lim && (e = T[RUNS_SINGLE_KEY | *q]) != 0) {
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

#if !(defined(__x86_64__) || defined(__i386__))
run_result avx2_chunk(const unsigned char* p, size_t, unsigned char* o, uint32_t mode) {
    return {p, o, mode, mode, false};
}
run_result avx512_chunk(const unsigned char* p, size_t, unsigned char* o, uint32_t mode) {
    return {p, o, mode, mode, false};
}
#endif

}  // namespace runs_detail

// Choice of kernel.

namespace {

constinit runs_choice g_choice(CPU_AVX2_BMI_CLMUL,
                               CPU_AVX2_BMI_CLMUL | CPU_AVX512_BW | CPU_AVX512_VBMI2,
                               &cp935_runs_build_path);

}  // namespace

bool cp935_runs_cpu_has(int path) { return g_choice.cpu_has(path); }

void (*cp935_runs_observer)(size_t) = nullptr;

bool cp935_runs_force_path(int path) { return g_choice.force(path); }

int cp935_runs_active_path() { return g_choice.active(); }

// The driver.

namespace {

using namespace runs_detail;

// Fewer input bytes than this are left to the per-character loop.
constexpr size_t MIN_RUN_BYTES = 16;
// Input bytes per kernel call: one SIMD chunk.
constexpr size_t SEGMENT_MAX = SIMD_CHUNK_WINDOWS * SIMD_WINDOW;

// The reader's state word between characters in a mode, other bits kept.
es1301_states in_mode(es1301_states s, uint32_t mode) {
    s._cstate = mode == MODE_DOUBLE ? es1301_mode::double_byte : es1301_mode::single_byte;
    s._rstate = s._cstate;
    s._sstate = mode == MODE_DOUBLE ? es1301_shift::double_byte : es1301_shift::single_byte;
    return s;
}

}  // namespace

void cp935_utf8_runs(conv_state* st, const char** inbuf, size_t* inbytesleft, char** outbuf,
                     size_t* outbytesleft) {
    if (!runs_may_serve(st)) return;
    const size_t in_left = *inbytesleft;
    const size_t out_left = *outbytesleft;
    if (in_left <= MIN_RUN_BYTES || out_left < worst_output(MIN_RUN_BYTES)) return;
    const int path = cp935_runs_active_path();
    if (path == RUNS_OFF) return;

    es1301_udata* const u = static_cast<es1301_udata*>(st->from_enc_udata);
    const es1301_states cur = u->curr_states;
    uint32_t mode;
    if (cur._cstate == es1301_mode::single_byte && cur._rstate == es1301_mode::single_byte &&
        cur._sstate == es1301_shift::single_byte)
        mode = MODE_SINGLE;
    else if (cur._cstate == es1301_mode::double_byte && cur._rstate == es1301_mode::double_byte &&
             cur._sstate == es1301_shift::double_byte)
        mode = MODE_DOUBLE;
    else return;  // not a state between characters that a run starts from

    const unsigned char* const in = reinterpret_cast<const unsigned char*>(*inbuf);
    const unsigned char* const in_end = in + in_left;
    unsigned char* const out = reinterpret_cast<unsigned char*>(*outbuf);
    unsigned char* const out_end = out + out_left;
    run_result at{in, out, mode, mode, false};
    // The kernels write into this buffer and only the forms of the characters
    // they converted are copied out: the caller's buffer gets no byte beyond
    // them, not even one that a later character would overwrite.
    alignas(64) unsigned char stage[worst_output(SEGMENT_MAX)];
    auto commit = [&](const run_result& r) {
        const size_t len = static_cast<size_t>(r.o - stage);
        assert(r.p > at.p && len <= static_cast<size_t>(out_end - at.o));
        std::memcpy(at.o, stage, len);
        at = {r.p, at.o + len, r.mode, r.mode_before_last, true};
    };

    for (;;) {
        // Characters may start up to the last byte but one; the output of n
        // input bytes always fits in the room.
        const size_t room = static_cast<size_t>(out_end - at.o);
        if (room < worst_output(MIN_RUN_BYTES)) break;
        const size_t avail = static_cast<size_t>(in_end - at.p);
        if (avail <= MIN_RUN_BYTES) break;
        size_t n = avail - 1;
        if (n > (room - 7) / 3) n = (room - 7) / 3;
        if (n > SEGMENT_MAX) n = SEGMENT_MAX;
        if (n < MIN_RUN_BYTES) break;
        assert(worst_output(n) <= room);
        if (path >= RUNS_AVX2 && n >= SIMD_WINDOW) {
            const size_t windows = n / SIMD_WINDOW;
            const run_result r = path == RUNS_AVX512 ? avx512_chunk(at.p, windows, stage, at.mode)
                                                     : avx2_chunk(at.p, windows, stage, at.mode);
            if (r.any) {
                assert(r.p <= at.p + windows * SIMD_WINDOW + 1);
                commit(r);
                continue;
            }
            n = windows * SIMD_WINDOW;  // the same bytes by the portable kernel
        }
        bool stopped = false;
        const run_result r = scalar_runs(at.p, at.p + n, stage, at.mode, &stopped);
        if (r.any) {
            assert(r.p <= at.p + n + 1);
            commit(r);
        }
        if (stopped || !r.any) break;
    }
    if (!at.any) return;
    if (cp935_runs_observer) cp935_runs_observer(static_cast<size_t>(at.p - in));

    // As the per-character loop leaves things after the last of these
    // characters: its state saved at that character's start, raw bytes cleared.
    u->saved_states = in_mode(cur, at.mode_before_last);
    u->curr_states = in_mode(cur, at.mode);
    st->raw_len = 0;
    *inbuf = reinterpret_cast<const char*>(at.p);
    *inbytesleft = static_cast<size_t>(in_end - at.p);
    *outbuf = reinterpret_cast<char*>(at.o);
    *outbytesleft = static_cast<size_t>(out_end - at.o);
}
