// The ways a module can convert whole runs of characters at once, shared by
// both directions' run kernels, their test hooks and the benchmark builds
// that fix one (CP935_RUNS_PATH).
#pragma once

#include "encoding_common.h"

// RUNS_OFF leaves everything to the per-character loop.
enum runs_path : int {
    RUNS_OFF = 0,
    RUNS_SCALAR = 1,  // portable: one table load and one store per character
    RUNS_AVX2 = 2,    // AVX2 kernel
    RUNS_AVX512 = 3,  // AVX-512 kernel (BW and VBMI2 or VBMI)
    RUNS_AUTO = -1,   // the fastest the CPU has, found at the first call
};

// Whether whole runs may be converted for st at all: not when anything could
// tell them from the per-character loop. Whole-buffer mode ends at a NUL,
// the hex forms and restoration look at every character, and wide
// characters, a direct converter or composition change what a character is.
inline bool runs_may_serve(const conv_state* st) {
    return !st->via_iconvstr &&
           !(st->behavior &
             (BHV_ILLEGAL_HEX | BHV_NON_ID_HEX | BHV_ILLEGAL_RESTORE | BHV_NON_ID_RESTORE)) &&
           !st->from_wchar && !st->to_wchar && !st->direct_conv && !st->compose_tab;
}
