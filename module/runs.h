// What both directions' run subsystems share (decode_runs.h, encode_runs.h):
// the kernel paths and their choice with the test hooks, the kernel
// contract (result, modes, bounds) and the driver that puts the kernels in
// front of the per-character loop.
//
// A direction has the same set of units: its table (<dir>_runs_table.cpp),
// the portable kernel (<dir>_runs.cpp), the x86 kernels (<dir>_runs_x86.cpp)
// and its driver (<dir>_runs_driver.cpp: the choice of kernel, the reading
// and leaving of the converter's state). runs_build_path.cpp is the path a
// build asks for (CP935_RUNS_PATH).
#pragma once

#include <array>
#include <atomic>
#include <cassert>
#include <cstddef>
#include <cstdint>

#include "encoding_common.h"
#include "generic_loop.h"

#if defined(__x86_64__) || defined(__i386__)
#include <cpuid.h>
#endif

// RUNS_OFF leaves everything to the per-character loop.
enum runs_path : int {
    RUNS_OFF = 0,
    RUNS_SCALAR = 1,  // portable: one table load and one store per character
    RUNS_AVX2 = 2,    // AVX2 kernel
    RUNS_AVX512 = 3,  // AVX-512 kernel (BW and VBMI2 or VBMI)
    RUNS_AUTO = -1,   // the fastest the CPU has, found at the first call
};

// What the CPU has of what the kernels use. CPUID is slow where a
// hypervisor intercepts it: asked once.
enum runs_cpu_feature : unsigned {
    CPU_AVX2_BMI_CLMUL = 1u << 0,  // AVX2, BMI1, BMI2, PCLMULQDQ, POPCNT; ymm state saved
    CPU_AVX512_BW = 1u << 1,       // AVX-512 F and BW; zmm and mask state saved
    CPU_AVX512_VBMI = 1u << 2,
    CPU_AVX512_VBMI2 = 1u << 3,
    CPU_NEVER = 1u << 31,  // needed by a path a direction does not have
};

inline unsigned runs_cpu_probe() {
    unsigned f = 0;
#if defined(__x86_64__) || defined(__i386__)
    unsigned a, b, c, d;
    if (!__get_cpuid(1, &a, &b, &c, &d) || !(c >> 27 & 1)) return 0;  // OSXSAVE
    const bool pclmul = c >> 1 & 1, popcnt = c >> 23 & 1;
    unsigned xlo, xhi;
    __asm__("xgetbv" : "=a"(xlo), "=d"(xhi) : "c"(0));
    (void)xhi;
    if (!__get_cpuid_count(7, 0, &a, &b, &c, &d)) return 0;
    const bool avx2 = b >> 5 & 1, bmi1 = b >> 3 & 1, bmi2 = b >> 8 & 1;
    if (avx2 && bmi1 && bmi2 && pclmul && popcnt && (xlo & 0x6) == 0x6) f |= CPU_AVX2_BMI_CLMUL;
    if ((b >> 16 & 1) && (b >> 30 & 1) && (xlo & 0xE6) == 0xE6) {
        f |= CPU_AVX512_BW;
        if (c >> 1 & 1) f |= CPU_AVX512_VBMI;
        if (c >> 6 & 1) f |= CPU_AVX512_VBMI2;
    }
#endif
    return f;
}

// (No guarded static: the modules need nothing but the C library.)
inline unsigned runs_cpu_features() {
    static std::atomic<unsigned> known{~0u};  // ~0u: not asked yet
    unsigned f = known.load(std::memory_order_relaxed);
    if (f == ~0u) {
        f = runs_cpu_probe();
        known.store(f, std::memory_order_relaxed);
    }
    return f;
}

// The path a build asks for (module/runs_build_path.cpp, CP935_RUNS_PATH):
// RUNS_AUTO in the shipped modules; benchmark builds may fix one.
ICV_HIDDEN extern const int runs_build_path;

// The choice of kernel of one direction: the features each path needs, the
// path the build asks for (RUNS_AUTO, or one fixed by a benchmark build) and
// the test hooks: the forced path and the observer.
class runs_choice {
  public:
    // needs: for RUNS_AVX2 and RUNS_AVX512 (RUNS_OFF and RUNS_SCALAR need
    // nothing); built: the build's path, which another unit defines (so a
    // choice is still initialised as a constant).
    constexpr runs_choice(unsigned avx2_needs, unsigned avx512_needs, const int* built)
        : needs_{0, 0, avx2_needs, avx512_needs}, built_(built) {}

    bool cpu_has(int path) const {
        if (path < RUNS_OFF || path > RUNS_AVX512) return false;
        const unsigned n = needs_[static_cast<size_t>(path)];
        return (runs_cpu_features() & n) == n;
    }
    // Test hook: makes every later call use `path`; a path the CPU or the
    // direction lacks is refused (false); RUNS_AUTO: back to the build's choice.
    bool force(int path) {
        if (path != RUNS_AUTO && !cpu_has(path)) return false;
        forced_.store(path, std::memory_order_relaxed);
        return true;
    }
    // The forced path, else the build's when the CPU has it, else the best
    // the CPU has below it (the best of all for RUNS_AUTO).
    int active() const {
        const int forced = forced_.load(std::memory_order_relaxed);
        if (forced != RUNS_AUTO) return forced;
        const int built = *built_;
        if (built != RUNS_AUTO && cpu_has(built)) return built;
        for (int p = built == RUNS_AUTO ? RUNS_AVX512 : built - 1; p > RUNS_SCALAR; --p)
            if (cpu_has(p)) return p;
        return RUNS_SCALAR;
    }

    // Test hook: when set, called at the end of every call that the kernels
    // took part in, with the number of input bytes they converted.
    void (*observer)(size_t converted) = nullptr;

  private:
    std::array<unsigned, 4> needs_;
    const int* built_;
    std::atomic<int> forced_{RUNS_AUTO};
};

namespace runs {

// The mode at a character boundary: the reader's (decode) or the writer's
// shift state (encode).
enum : uint32_t { MODE_SINGLE = 0, MODE_DOUBLE = 1 };

// Where a kernel stopped: p and o after the last character it converted,
// the mode after it, and the mode before that character (its shift bytes).
struct result {
    const unsigned char* p;
    unsigned char* o;
    uint32_t mode;
    uint32_t mode_before_last;
    bool any;  // converted at least one character
};

// The kernel contract, the same in both directions: a kernel converts the
// characters that start in [p, lim), reading at most read_ahead bytes after
// lim, and writes exactly their bytes at o (nothing after them), at most
// worst_output(lim - p). It ends at a character end: before the first thing
// it does not convert (`stopped` then true) or at lim. `path` is the
// direction's kernel (runs_path, never RUNS_OFF or RUNS_AUTO).
using kernel_fn = result (*)(int path, const unsigned char* p, const unsigned char* lim,
                             unsigned char* o, uint32_t mode, bool* stopped);

// A direction's bounds: output bytes for n input bytes, input bytes after
// lim a kernel may read, input bytes per kernel call.
struct bounds {
    size_t out_per_byte;
    size_t out_slack;
    size_t read_ahead;
    size_t segment_max;
    constexpr size_t worst_output(size_t n) const { return out_per_byte * n + out_slack; }
    // The most input bytes whose output fits in room (room >= out_slack).
    constexpr size_t input_for(size_t room) const { return (room - out_slack) / out_per_byte; }
};

// Fewer input bytes than this are left to the per-character loop.
constexpr size_t MIN_RUN_BYTES = 16;

// The driver of one direction, the same for both (runs::convert below):
// the direction's bounds and kernel, and what its driver unit defines
// (State): the kernel choice with the test hooks (`choice`), the converter
// state a run starts from (`start(st, &mode)`, false when no run starts from
// this state) and the state it leaves (`leave(st, mode, mode_before_last)`,
// the state the per-character loop leaves after the last converted
// character, raw bytes aside). The Runs of gi::runs_pairing.
template <class State, bounds B, kernel_fn K>
struct driver {
    static constexpr runs::bounds bounds = B;
    static constexpr kernel_fn kernel = K;
    static constexpr auto start = State::start;
    static constexpr auto leave = State::leave;
    static constexpr runs_choice& choice = State::choice;
    static void convert(conv_state* st, const char** inbuf, size_t* inbytesleft, char** outbuf,
                        size_t* outbytesleft);
};

// The driver's call (Direction: a driver): converts whole runs from the
// start of the input while every effect is that of the per-character loop,
// and advances the four caller values past what it converted; the loop then
// goes on from there and takes whatever made the runs stop (a character
// they do not convert, a cut one, the last bytes, little room). Does nothing
// where the runs could be seen (gi::runs_may_serve) or where the
// converter's state is not one a run starts from.
template <class Direction>
void convert(conv_state* st, const char** inbuf, size_t* inbytesleft, char** outbuf,
             size_t* outbytesleft) {
    constexpr bounds B = Direction::bounds;
    if (!gi::runs_may_serve(st)) return;
    const size_t in_left = *inbytesleft;
    const size_t out_left = *outbytesleft;
    if (in_left < MIN_RUN_BYTES + B.read_ahead || out_left < B.worst_output(MIN_RUN_BYTES)) return;
    const int path = Direction::choice.active();
    if (path == RUNS_OFF) return;
    uint32_t mode;
    if (!Direction::start(st, &mode)) return;

    const unsigned char* const in = reinterpret_cast<const unsigned char*>(*inbuf);
    const unsigned char* const in_end = in + in_left;
    unsigned char* const out = reinterpret_cast<unsigned char*>(*outbuf);
    unsigned char* const out_end = out + out_left;
    result at{in, out, mode, mode, false};
    for (;;) {
        // Characters may start up to read_ahead bytes before the end; the
        // output of n input bytes always fits in the room.
        const size_t avail = static_cast<size_t>(in_end - at.p);
        const size_t room = static_cast<size_t>(out_end - at.o);
        if (avail < MIN_RUN_BYTES + B.read_ahead || room < B.worst_output(MIN_RUN_BYTES)) break;
        size_t n = avail - B.read_ahead;
        if (n > B.input_for(room)) n = B.input_for(room);
        if (n > B.segment_max) n = B.segment_max;
        assert(n >= MIN_RUN_BYTES && B.worst_output(n) <= room);
        bool stopped = false;
        const result r = Direction::kernel(path, at.p, at.p + n, at.o, at.mode, &stopped);
        if (r.any) {
            assert(r.p > at.p && r.p <= at.p + n + B.read_ahead && r.o <= out_end);
            at = r;
        }
        if (stopped || !r.any) break;
    }
    if (!at.any) return;
    if (Direction::choice.observer) Direction::choice.observer(static_cast<size_t>(at.p - in));

    // As the per-character loop leaves things after the last of these
    // characters: its state saved at that character's start, raw bytes cleared.
    Direction::leave(st, at.mode, at.mode_before_last);
    st->raw_len = 0;
    *inbuf = reinterpret_cast<const char*>(at.p);
    *inbytesleft = static_cast<size_t>(in_end - at.p);
    *outbuf = reinterpret_cast<char*>(at.o);
    *outbytesleft = static_cast<size_t>(out_end - at.o);
}

template <class State, bounds B, kernel_fn K>
void driver<State, B, K>::convert(conv_state* st, const char** inbuf, size_t* inbytesleft,
                                  char** outbuf, size_t* outbytesleft) {
    runs::convert<driver>(st, inbuf, inbytesleft, outbuf, outbytesleft);
}

}  // namespace runs
