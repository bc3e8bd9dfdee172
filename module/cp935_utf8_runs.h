// Run-based conversion of code page 935 to UTF-8 for the direct-call loop.
//
// The per-character loop saves the reader's state, reads, maps, stages and
// writes each character on its own. When nothing can make the difference
// visible, whole single-byte and double-byte runs between shift bytes can be
// converted at once through one table of ready UTF-8 forms. cp935_utf8_runs
// does that for as much of the input as it safely can and leaves the caller's
// pointers, counts and the reader's state word exactly as the per-character
// loop leaves them after the same characters; the per-character loop then
// goes on from there and handles whatever made the runs stop (unmapped or
// illegal bytes, a cut character, the last bytes of the input, little room).
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>

#include "encoding_common.h"
#include "runs_path.h"

// Table of the runs: for a double-byte code lead << 8 | trail, for a
// single-byte code 0x0E00 | byte (no double-byte code has lead 0x0E), the
// character's UTF-8 bytes in memory order in the low three bytes and their
// number in the high byte; 0 for a code without a row and for the shift
// bytes 0x0E0E and 0x0E0F.
constexpr uint32_t RUNS_TABLE_SIZE = 0x10000;
constexpr uint32_t RUNS_SINGLE_KEY = 0x0E00;
ICV_HIDDEN extern const std::array<uint32_t, RUNS_TABLE_SIZE> cp935_utf8_runs_tab;

// The kernels of this direction (runs_path): RUNS_SCALAR one table load and
// one 4-byte store per character; RUNS_AVX2 64-byte windows classified with
// AVX2, keys walked by bit; RUNS_AVX512 windows classified and keys
// compressed with AVX-512 (VBMI2).

// The path a build asks for (module/cp935_runs_path.cpp, CP935_RUNS_PATH):
// RUNS_AUTO in the shipped module; benchmark builds may fix one.
ICV_HIDDEN extern const int cp935_runs_build_path;

// Test hook, hidden: makes every later call use `path` (RUNS_AUTO: back to
// the build's choice). A SIMD path the CPU lacks is refused: returns false.
ICV_HIDDEN bool cp935_runs_force_path(int path);
// Test hook, hidden: when set, called at the end of every call that the run
// kernels took part in, with the number of input bytes they converted.
ICV_HIDDEN extern void (*cp935_runs_observer)(size_t converted);
// The path calls use now (never RUNS_AUTO).
ICV_HIDDEN int cp935_runs_active_path();
// Whether this CPU can run a path.
ICV_HIDDEN bool cp935_runs_cpu_has(int path);

// Converts whole runs from the start of the input while every effect is that
// of the per-character loop, and advances the four caller values past what
// it converted. Does nothing for a converter whose behaviour or mode could
// make the difference visible (restoration or hex bits, whole-buffer mode)
// or whose reader state is not between characters.
ICV_HIDDEN void cp935_utf8_runs(conv_state* st, const char** inbuf, size_t* inbytesleft,
                                char** outbuf, size_t* outbytesleft);

// The chunk kernels behind the driver, for the tests and the SIMD unit.
namespace runs_detail {

enum : uint32_t { MODE_SINGLE = 0, MODE_DOUBLE = 1 };

// Where a kernel stopped: p and o after the last character it converted,
// the mode after it, and the mode before that character's shift bytes.
struct run_result {
    const unsigned char* p;
    unsigned char* o;
    uint32_t mode;
    uint32_t mode_before_last;
    bool any;  // converted at least one character
};

// Output bytes a kernel may write for n input bytes from a character start
// (3 per byte, the trail byte of a character begun before the end, and the
// unused byte of the last 4-byte store).
constexpr size_t worst_output(size_t n) { return 3 * (n + 1) + 4; }

// The portable kernel: characters starting in [p, lim); lim must leave one
// byte of input after it. Stops before the first thing it does not convert
// (`stopped` then true) or at lim.
ICV_HIDDEN run_result scalar_runs(const unsigned char* p, const unsigned char* lim,
                                  unsigned char* o, uint32_t mode, bool* stopped);

// SIMD kernels: convert the chunk [p, p + 64 * windows) whole, or write
// nothing of use and return any = false (then the caller converts it with
// the portable kernel). The byte at p + 64 * windows must exist.
constexpr size_t SIMD_WINDOW = 64;
constexpr size_t SIMD_CHUNK_WINDOWS = 64;  // 4 KiB
ICV_HIDDEN run_result avx2_chunk(const unsigned char* p, size_t windows, unsigned char* o,
                                 uint32_t mode);
ICV_HIDDEN run_result avx512_chunk(const unsigned char* p, size_t windows, unsigned char* o,
                                   uint32_t mode);

}  // namespace runs_detail
