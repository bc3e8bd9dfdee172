// Run-based conversion of UTF-8 to code page 935 (encode) for the
// direct-call loop.
//
// The per-character loop reads, maps, stages and writes each character on
// its own, the writer putting SO or SI in front of a character whose width
// differs from the one before. When nothing can make the difference visible,
// whole runs of UTF-8 can be converted at once through one table of ready
// code page 935 forms. The driver (runs::convert, runs.h) does that for as
// much of the input as it safely can, writing exactly the bytes the writer
// would (shift bytes included), and leaves the caller's pointers and counts,
// the writer's state word and the raw-byte count exactly as the
// per-character loop leaves them after the same characters.
#pragma once

#include <array>
#include <bit>
#include <cstddef>
#include <cstdint>

#include "encoding_common.h"
#include "runs.h"

namespace encode_runs {

// Table of the runs, by UCS-4 value up to U+FFFF: the character's code page
// 935 bytes in memory order as one 16-bit word, a single-byte code as its
// byte and a zero byte, a double-byte code as lead and trail byte (never
// zero); NO_CODE (lead 0xFF, which no double-byte code has) where the encode
// rows have no row. Two spare entries (no code) after the last, so that an
// entry can be read as the low half of 32 bits.
constexpr uint32_t TABLE_SIZE = 0x10000;
constexpr uint32_t TABLE_STORAGE = TABLE_SIZE + 2;
constexpr uint16_t NO_CODE = 0xFFFF;
ICV_HIDDEN extern const std::array<uint16_t, TABLE_STORAGE> table;

constexpr bool little = std::endian::native == std::endian::little;
// Two bytes in memory order as one native word, and back.
constexpr uint16_t mem16(uint32_t first, uint32_t second) {
    return static_cast<uint16_t>(little ? first | second << 8 : first << 8 | second);
}
constexpr uint32_t first_byte(uint16_t e) { return little ? e & 0xFFu : e >> 8; }
constexpr uint32_t second_byte(uint16_t e) { return little ? e >> 8 : e & 0xFFu; }

// The kernels (runs_path): RUNS_SCALAR a table load and a one- or two-byte
// store per character, ASCII eight bytes at a time; RUNS_AVX512 64-byte
// windows of 1- and 3-byte forms at once (VBMI2 compression, VBMI
// permutations), windows of ASCII only by one permutation, and what they
// refuse (and long double-byte runs) as RUNS_SCALAR. There is no AVX2
// kernel (refused, as for a CPU without it). Both write exactly the bytes of
// the characters they convert.

// Bounds of the kernel: at most two output bytes per input byte (SI and the
// byte of a 1-byte form), and the last character may run two bytes past
// them; characters start before lim and are read with 4-byte loads, so
// three bytes after lim; no limit on the input of one call.
constexpr size_t READ_AHEAD = 3;
constexpr runs::bounds bounds{2, 2 * (READ_AHEAD - 1), READ_AHEAD, SIZE_MAX};
constexpr size_t worst_output(size_t n) { return bounds.worst_output(n); }

// The portable kernel: characters starting in [p, lim); READ_AHEAD bytes
// after lim must exist. Stops before the first thing it does not convert
// (`stopped` then true) or at lim.
ICV_HIDDEN runs::result scalar_runs(const unsigned char* p, const unsigned char* lim,
                                    unsigned char* o, uint32_t mode, bool* stopped);
// The AVX-512 kernel, the same contract (the CPU must have it; elsewhere
// than x86 the portable one).
ICV_HIDDEN runs::result avx512_runs(const unsigned char* p, const unsigned char* lim,
                                    unsigned char* o, uint32_t mode, bool* stopped);

#if defined(__x86_64__) || defined(__i386__)
#define ENCODE_RUNS_AVX512 "avx512f,avx512bw,avx512vbmi,avx512vbmi2,popcnt,bmi,bmi2"
// 64-byte windows of 1- and 3-byte forms with codes converted at once, the
// shift bytes included, while 64 bytes are left before lim; advances p, o
// and mode past them (shifted_end: after the last character that changed
// mode). False when it stopped at a window it refused.
__attribute__((target(ENCODE_RUNS_AVX512), noinline)) ICV_HIDDEN bool avx512_windows(
    const unsigned char*& p, const unsigned char* lim, unsigned char*& o, uint32_t& mode,
    const unsigned char*& shifted_end);
#endif

// The kernel of the contract on `path`.
ICV_HIDDEN runs::result kernel(int path, const unsigned char* p, const unsigned char* lim,
                               unsigned char* o, uint32_t mode, bool* stopped);

// The direction's run subsystem for gi::runs_pairing: the writer's state a run
// starts from and leaves, the bounds, the kernel, the choice of kernel with
// the test hooks (encode_runs_driver.cpp).
struct writer_state {
    static runs_choice choice;
    static bool start(const conv_state* st, uint32_t* mode);
    static void leave(conv_state* st, uint32_t mode, uint32_t mode_before_last);
};
using driver = runs::driver<writer_state, bounds, kernel>;

}  // namespace encode_runs
