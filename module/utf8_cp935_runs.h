// Run-based conversion of UTF-8 to code page 935 for the direct-call loop.
//
// The per-character loop reads, maps, stages and writes each character on
// its own, the writer putting SO or SI in front of a character whose width
// differs from the one before. When nothing can make the difference visible,
// whole runs of UTF-8 can be converted at once through one table of ready
// code page 935 forms. utf8_cp935_runs does that for as much of the input as
// it safely can, writing exactly the bytes the writer would (shift bytes
// included) and nothing after them, and leaves the caller's pointers and
// counts, the writer's state word and the raw-byte count exactly as the
// per-character loop leaves them after the same characters; the
// per-character loop then goes on from there and handles whatever made the
// runs stop (a character without a code, bad or cut UTF-8, the last bytes
// of the input, little room).
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>

#include "encoding_common.h"
#include "generic_iconv.h"
#include "runs_path.h"

// Table of the runs, by UCS-4 value up to U+FFFF: the character's code page
// 935 bytes in memory order as one 16-bit word, a single-byte code as its
// byte and a zero byte, a double-byte code as lead and trail byte (never
// zero); RRUNS_NO_CODE (lead 0xFF, which no double-byte code has) where
// ucs_cp935_tab has no row. Two spare entries (no code) after the last, so
// that an entry can be read as the low half of 32 bits.
constexpr uint32_t RRUNS_TABLE_SIZE = 0x10000;
constexpr uint32_t RRUNS_TABLE_STORAGE = RRUNS_TABLE_SIZE + 2;
constexpr uint16_t RRUNS_NO_CODE = 0xFFFF;
ICV_HIDDEN extern const std::array<uint16_t, RRUNS_TABLE_STORAGE> utf8_cp935_runs_tab;

// The kernels of this direction (runs_path): RUNS_SCALAR a table load and a
// one- or two-byte store per character, ASCII eight bytes at a time;
// RUNS_AVX512 64-byte windows of 1- and 3-byte forms at once (VBMI2
// compression, VBMI permutations), windows of ASCII only by one
// permutation, and what they refuse (and long double-byte runs) as
// RUNS_SCALAR. There is no AVX2 kernel (refused, as for
// a CPU without it).

// The path a build asks for (module/utf8_cp935_runs_path.cpp,
// CP935_RUNS_PATH): RUNS_AUTO in the shipped module.
ICV_HIDDEN extern const int utf8_cp935_runs_build_path;

// Test hook, hidden: makes every later call use `path` (RUNS_AUTO: back to
// the build's choice). A path this direction or the CPU lacks is refused:
// returns false.
ICV_HIDDEN bool utf8_cp935_runs_force_path(int path);
// Test hook, hidden: when set, called at the end of every call that the run
// kernels took part in, with the number of input bytes they converted.
ICV_HIDDEN extern void (*utf8_cp935_runs_observer)(size_t converted);
// The path calls use now (never RUNS_AUTO).
ICV_HIDDEN int utf8_cp935_runs_active_path();
// Whether this direction has the path and this CPU can run it.
ICV_HIDDEN bool utf8_cp935_runs_cpu_has(int path);

// Converts whole runs from the start of the input while every effect is that
// of the per-character loop, and advances the four caller values past what
// it converted. Does nothing for a converter whose behaviour or mode could
// make the difference visible (restoration or hex bits, whole-buffer mode,
// wide characters, a direct converter, composition) or whose writer is in
// no shift state.
ICV_HIDDEN void utf8_cp935_runs(conv_state* st, const char** inbuf, size_t* inbytesleft,
                                char** outbuf, size_t* outbytesleft);

// The module's pairing: UTF-8 to code page 935 through the runs and then
// the direct-call loop.
ICV_HIDDEN extern const generic_pairing utf8_to_cp935_pairing;

// The kernels behind the driver, for the tests and the SIMD unit.
namespace rruns_detail {

enum : uint32_t { MODE_SINGLE = 0, MODE_DOUBLE = 1 };

// Where a kernel stopped: p and o after the last character it converted,
// the writer's mode after it, and the mode before that character.
struct run_result {
    const unsigned char* p;
    unsigned char* o;
    uint32_t mode;
    uint32_t mode_before_last;
    bool any;  // converted at least one character
};

// Bytes of input after lim that a kernel may read: characters start before
// lim and are read with 4-byte loads.
constexpr size_t READ_AHEAD = 3;
// Output bytes a kernel may write for characters starting in n input bytes:
// at most two per input byte (SI and the byte of a 1-byte form), and the
// last character may run READ_AHEAD - 1 bytes past them.
constexpr size_t worst_output(size_t n) { return 2 * (n + READ_AHEAD - 1); }

// The portable kernel: characters starting in [p, lim); READ_AHEAD bytes
// after lim must exist. Stops before the first thing it does not convert
// (`stopped` then true) or at lim. Writes only the bytes of the characters
// it converted.
ICV_HIDDEN run_result scalar_runs(const unsigned char* p, const unsigned char* lim,
                                  unsigned char* o, uint32_t mode, bool* stopped);
// The AVX-512 kernel, the same contract (x86 only; the CPU must have it).
ICV_HIDDEN run_result avx512_runs(const unsigned char* p, const unsigned char* lim,
                                  unsigned char* o, uint32_t mode, bool* stopped);

}  // namespace rruns_detail
