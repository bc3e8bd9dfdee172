// The ways a module can convert whole runs of characters at once, shared by
// both directions' run kernels, their test hooks and the benchmark builds
// that fix one (CP935_RUNS_PATH).
#pragma once

// RUNS_OFF leaves everything to the per-character loop.
enum runs_path : int {
    RUNS_OFF = 0,
    RUNS_SCALAR = 1,  // portable: one table load and one store per character
    RUNS_AVX2 = 2,    // AVX2 kernel
    RUNS_AVX512 = 3,  // AVX-512 kernel (BW and VBMI2 or VBMI)
    RUNS_AUTO = -1,   // the fastest the CPU has, found at the first call
};
