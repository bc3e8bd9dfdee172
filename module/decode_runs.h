// Run-based conversion of code page 935 to UTF-8 (decode) for the direct-call
// loop.
//
// The per-character loop saves the reader's state, reads, maps, stages and
// writes each character on its own. When nothing can make the difference
// visible, whole single-byte and double-byte runs between shift bytes can be
// converted at once through one table of ready UTF-8 forms. The driver
// (runs::convert, runs.h) does that for as much of the input as it safely
// can and leaves the caller's pointers, counts and the reader's state word
// exactly as the per-character loop leaves them after the same characters.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>

#include "encoding_common.h"
#include "runs.h"

namespace decode_runs {

// Table of the runs: for a double-byte code lead << 8 | trail, for a
// single-byte code 0x0E00 | byte (no double-byte code has lead 0x0E), the
// character's UTF-8 bytes in memory order in the low three bytes and their
// number in the high byte; 0 for a code without a row and for the shift
// bytes 0x0E0E and 0x0E0F.
constexpr uint32_t TABLE_SIZE = 0x10000;
constexpr uint32_t SINGLE_KEY = 0x0E00;
ICV_HIDDEN extern const std::array<uint32_t, TABLE_SIZE> table;

// The kernels (runs_path): RUNS_SCALAR one table load and one 4-byte store
// per character; RUNS_AVX2 64-byte windows classified with AVX2, keys walked
// by bit; RUNS_AVX512 windows classified and keys compressed with AVX-512
// (VBMI2). The chunk kernels below store 4 bytes per character and may
// write scratch bytes after the characters they convert; the kernel of the
// contract (runs.h) stages their output and copies out exactly the
// characters' bytes.

// Bounds of the kernel: 3 output bytes per input byte, the trail byte of a
// character begun before the end and the unused byte of the last 4-byte
// store; one byte read after lim; one SIMD chunk per call.
constexpr size_t SIMD_WINDOW = 64;
constexpr size_t SIMD_CHUNK_WINDOWS = 64;  // 4 KiB
constexpr runs::bounds bounds{3, 7, 1, SIMD_CHUNK_WINDOWS* SIMD_WINDOW};
constexpr size_t worst_output(size_t n) { return bounds.worst_output(n); }

// The portable chunk kernel: characters starting in [p, lim); lim must leave
// one byte of input after it. Stops before the first thing it does not
// convert (`stopped` then true) or at lim.
ICV_HIDDEN runs::result scalar_runs(const unsigned char* p, const unsigned char* lim,
                                    unsigned char* o, uint32_t mode, bool* stopped);

// SIMD chunk kernels: convert the chunk [p, p + 64 * windows) whole, or write
// nothing of use and return any = false (then the portable kernel converts
// it). The byte at p + 64 * windows must exist.
ICV_HIDDEN runs::result avx2_chunk(const unsigned char* p, size_t windows, unsigned char* o,
                                   uint32_t mode);
ICV_HIDDEN runs::result avx512_chunk(const unsigned char* p, size_t windows, unsigned char* o,
                                     uint32_t mode);

// The kernel of the contract on `path`: the chunk kernels through a staging
// buffer.
ICV_HIDDEN runs::result kernel(int path, const unsigned char* p, const unsigned char* lim,
                               unsigned char* o, uint32_t mode, bool* stopped);

// The direction's run subsystem for gi::runs_pairing: the reader's state a run
// starts from and leaves, the bounds, the kernel, the choice of kernel with
// the test hooks (decode_runs_driver.cpp).
struct reader_state {
    static runs_choice choice;
    static bool start(const conv_state* st, uint32_t* mode);
    static void leave(conv_state* st, uint32_t mode, uint32_t mode_before_last);
};
using driver = runs::driver<reader_state, bounds, kernel>;

}  // namespace decode_runs
