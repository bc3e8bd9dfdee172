// The ways a module can convert whole runs of characters at once, shared by
// both directions' run kernels, their test hooks and the benchmark builds
// that fix one (CP935_RUNS_PATH).
#pragma once

#include <array>
#include <atomic>

#include "encoding_common.h"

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

// Whether whole runs may be converted for st at all: not when anything could
// tell them from the per-character loop (the engine's ENGINE_RUNS, see
// generic_derive_modes).
inline bool runs_may_serve(const conv_state* st) { return (st->engine_modes & ENGINE_RUNS) != 0; }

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

// The choice of kernel of one direction: the features each path needs, the
// path the build asks for (RUNS_AUTO, or one fixed by a benchmark build) and
// the test hook's forced path.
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
    // A path the CPU lacks is refused (false); RUNS_AUTO: the build's choice.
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

  private:
    std::array<unsigned, 4> needs_;
    const int* built_;
    std::atomic<int> forced_{RUNS_AUTO};
};
