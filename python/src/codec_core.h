// The conversion core of the Python extension, free of Python: output
// buffers, the converter calls with growing output, the shift state of a
// code page 935 reader as the module itself reports it, the span of an
// illegal character, the newline swap, and the block conversion used for
// converting a file in parallel pieces.
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <new>

#include "icvhost/drive.h"
#include "icvhost/host.h"

namespace cp935py {

// The host's growable buffer: every output of the extension is one.
using Buf = icvhost::Buffer;

// Converts in[0..len) into out (room for room_hint bytes first) until all
// input is taken or the converter stops at illegal or cut input; throws
// std::bad_alloc when the output cannot grow.
icvhost::Outcome run(icvhost::Converter& conv, const unsigned char* in, size_t len, Buf& out,
                     size_t room_hint);

// Flush-and-reset into out (pending output of the converter): 0 or the
// errno; throws std::bad_alloc when the output cannot grow.
int flush(icvhost::Converter& conv, Buf& out);

// The span of the illegal character at in[0..len) where the decoding
// converter stopped with EILSEQ: its shift bytes in front and its data
// bytes, as the module's discard behaviour consumes them. The converter is
// left after the character, with its behaviour word set back.
size_t illegal_span(icvhost::Converter& conv, int behavior, const unsigned char* in, size_t len);

// The two line ends of EBCDIC swapped in UTF-8: U+000A <-> U+0085.
// Appends in[0..len) with the swap to out.
void swap_newlines_utf8(const char* in, size_t len, Buf& out);
// The same swap in place in out from offset `from` on (uses scratch).
void swap_newlines_tail(Buf& out, size_t from, Buf& scratch);

// ---- Block conversion (one piece of a big input, converted on its own) ----

// Likely reader state at in[cut] of an input, from a cheap scan back to the
// last shift byte (at most `lookback` bytes): after SI single-byte; after SO
// double-byte, with the cut moved back to an even distance from the SO. With
// no shift byte found the scan assumes single-byte mode.
struct BlockStart {
    size_t cut = 0;
    int state = icvhost::kReaderSingle;
};
BlockStart guess_block_start(const unsigned char* in, size_t cut, size_t lookback);

// Result of converting one block from an assumed start state.
struct BlockResult {
    size_t consumed = 0;    // input taken; the rest of the block (a cut
                            // character) belongs to the next block
    int end_state = 0;      // reader state at in[consumed], icvhost::kReaderUnknown if
                            // the converter held pending bytes there
    int err = 0;            // 0, EILSEQ (strict) or EINVAL (cut at the end of the input)
    size_t err_offset = 0;  // offset in the block of the offending character's
                            // first byte that is not a shift byte
};

// Illegal characters omitted one at a time, as iconv935 -c does (with the
// omitting behaviour switched on for each of them only), so that they can be
// counted: a place is a run of them with no character between them (shift
// bytes of code page 935 input aside; into code page 935 a character it
// lacks, dropped without output, still parts two runs).
struct OmittedPlaces {
    uint64_t count = 0;
    size_t first = SIZE_MAX;     // offset of the first place's first byte that is no shift byte
    size_t first_pos = 0;        // where the converter stood at it (shift bytes in front)
    size_t last_end = SIZE_MAX;  // where the last omitted character ended
    // Output of the block (bytes) in front of the first place, and in front
    // of the last omitted character's end: a place joins the one before it
    // when no output came between them, as iconv935 -c counts (into code
    // page 935 a character it lacks is dropped without output).
    size_t out_first = 0;
    size_t out_last_end = SIZE_MAX;
    bool shift_source = true;  // the input is code page 935 (its shift bytes are no characters)
};

// Converts in[0..len) from `state` with behaviour word `behavior`, appending
// the output to out. `last`: the block ends the input (a cut character there
// is an error; otherwise it is left for the next block). With restoration in
// the behaviour word a second converter checks that nothing is pending at
// the end. lf: swap the line ends in the output. With `places` and the
// omitting behaviour, illegal characters are omitted one at a time and counted.
BlockResult convert_block(const std::shared_ptr<const icvhost::Module>& module, int behavior,
                          bool lf, int state, const unsigned char* in, size_t len, bool last,
                          Buf& out, OmittedPlaces* places = nullptr);

// The writer's state between two characters of an encoding (UTF-8 to code
// page 935) block: bit 0 the output's mode (1: double-byte, after SO), bit 1
// the mode that the line-end swap of --newline=lf follows (the last shift
// byte in the output so far); icvhost::kReaderUnknown when the converter still held
// input (a restoration sequence cut by the block's end).
enum WriterState : int { kWriterDouble = 1, kWriterSwapDouble = 2 };

// The encoding direction's block conversion, as convert_block: the end
// state is read from what a flush writes (nothing, or SI alone).
BlockResult encode_block(const std::shared_ptr<const icvhost::Module>& module, int behavior,
                         bool lf, int state, const unsigned char* in, size_t len, bool last,
                         Buf& out, OmittedPlaces* places = nullptr);

// Characters of UTF-8 text in[0..len) that the encoding module converts
// non-identically (code page 935 lacks them; the module writes its substitute
// and only counts them): how many, and the offset and length of the first.
// all=false: stop at the first. Illegal input is stepped over. Whether a
// character is lacking does not depend on the writer's state.
struct NonIdentical {
    uint64_t count = 0;
    size_t first = SIZE_MAX;
    size_t first_len = 0;
};
NonIdentical find_non_identical(const std::shared_ptr<const icvhost::Module>& module,
                                const unsigned char* in, size_t len, bool all);

// Line ends in in[0..len) as iconv935 counts them for its messages: kind 0
// code page 935 (0x25 and 0x15), 1 code page 935 under --newline=lf (0x25
// once 0x15 and 0x25 are swapped outside double-byte mode), 2 UTF-8 ('\n').
uint64_t count_line_ends(const unsigned char* in, size_t len, int kind);

}  // namespace cp935py

namespace cp935py {

// UTF-8 that the module wrote, turned into the code units of a Python str:
// utf8_measure checks the form, counts the characters and finds the widest
// one (1, 2 or 4 bytes per code unit) in one pass that the compiler
// vectorises; utf8_widen then writes the units of well-formed UTF-8 (lone
// surrogates, from error handlers, pass as they are).
struct Utf8Measure {
    size_t chars = 0;
    uint32_t max_char = 0;  // 0x7F, 0xFF, 0xFFFF or 0x10FFFF: the str kind's bound
    bool valid = true;
};
Utf8Measure utf8_measure(const unsigned char* p, size_t n);
// dst has room for `chars` units of unit_size bytes.
void utf8_widen(const unsigned char* p, size_t n, void* dst, int unit_size, size_t chars);

}  // namespace cp935py
