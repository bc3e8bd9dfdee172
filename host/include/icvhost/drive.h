// icvhost: how a converter is driven, for every front end (the command-line
// tool, the splitter, the stream, the Python extension).
//
// One place for each thing a front end needs besides the single call of
// Converter: the bound of the output, converting a whole input into room
// that grows, flushing to the end, stepping over one illegal character with
// the exact span the module gives it, and reading or entering the shift
// state of a converter between two characters.
#pragma once

#include <cstddef>

#include "icvhost/buffer.h"
#include "icvhost/host.h"
#include "icvhost/policy.h"

namespace icvhost {

// The most bytes a converter of that direction writes for n input bytes
// with behaviour word `behavior`, its flush included: per byte (see
// max_output_per_byte) and 16 for the closing SI and what a converter holds.
size_t max_output(Direction direction, size_t n, int behavior = 0);

// The bound per input byte: a hex form ("IL--XX", "NI--XX") is 6 bytes for
// each input byte (an SI in front of a run of them is made up for by the
// character before, which took more input than it wrote). Otherwise, from
// code page 935 a byte gives at most one character of 3 bytes (0xA1 is
// U+203E; U+FFFD for an illegal byte) and a pair one of at most 3; into code
// page 935 a character of one byte gives at most SI and a byte, one of two
// bytes or more at most SO and a pair (or SI and a substitute): 2; with
// transliteration up to 11 characters for one of at least two bytes: 12.
size_t max_output_per_byte(Direction direction, int behavior = 0);

// How a conversion of a whole input went.
struct Outcome {
    size_t consumed = 0;  // input taken (all of it when err is 0)
    int err = 0;          // 0, or the errno of the call that stopped (never E2BIG);
                          // ENOMEM or the space's errno when no room could be had
    size_t ret = 0;       // the sum of the calls' results (non-identical characters)
};

// Converts in[0..len) into out until all is taken or the converter stops
// (illegal input, a character cut at the end, a failure). When the output
// is full, out makes room, asked for what the rest needs at the rate so far.
Outcome convert_all(Converter& conv, const char* in, size_t len, OutputSpace& out);

// Flush-and-reset into out, making room until all pending output is
// written: 0, or the errno of the failure.
int flush_all(Converter& conv, OutputSpace& out);

// Converts in[0..len) only to move the converter's state (what it writes is
// dropped): true when all was taken.
bool feed_dropping_output(Converter& conv, const char* in, size_t len);

// The shift bytes of code page 935 (SO, SI) as a table over byte values,
// for the input of a direction: none for UTF-8 input.
const bool* shift_bytes(Direction input_of);

// Stepping over one illegal character (the converter stopped with EILSEQ
// at in[0]): with behaviour word `bits` (the handling of illegal input, for
// example the discard bit, on top of the converter's own word), the
// converter is fed 1, 2, ... bytes until it takes the character: the shift
// bytes in front of it (`shift`, a table as shift_bytes gives, or null) and
// its own bytes, nothing after it. Then the word goes to `after`. The
// output goes to out, which makes room when it is full.
struct Step {
    size_t consumed = 0;   // bytes taken: shift bytes in front and the character
    bool took = false;     // the character was taken (or output written), not only shift bytes
    int err = 0;           // 0, or the errno that stopped the step
    bool no_room = false;  // err is out's: it could not make room
};
Step step_over_illegal(Converter& conv, const char* in, size_t len, int bits, int after,
                       const bool* shift, OutputSpace& out);

// ---- The shift state of a decoding converter (code page 935 input) between
// two characters, as far as it changes later output: the mode (double-byte
// after SO) and the mode after the last character read, which differs when
// shift bytes alone came after it (the hex form of an illegal character that
// follows names the shift byte then). 0 is the initial state.
enum ReaderState : int {
    kReaderSingle = 0,         // single-byte mode
    kReaderDoubleAfterSO = 1,  // double-byte, SO read after a single-byte character
    kReaderSingleAfterSI = 2,  // single-byte, SI read after a double-byte character
    kReaderDouble = 3,         // double-byte mode
    kReaderUnknown = -1,       // the converter holds something else (pending restoration)
};

// Reads the state by converting a probe with the hex form on ("A1 30" gives
// another output in each state); the converter is reset afterwards, its
// behaviour word set to `behavior`. Without hex bits in `behavior` the mode
// before shift bytes changes nothing: only the mode is told (0 or 1).
int read_reader_state(Converter& conv, int behavior);

// Puts a reset decoding converter into state s (shift bytes and a
// double-byte space, their output dropped).
void enter_reader_state(Converter& conv, int s);

// ---- The writer of an encoding converter (code page 935 output).
struct WriterState {
    bool double_byte = false;  // a double-byte run is open (its flush writes SI)
    bool open_pair = false;    // and a restored lead byte left a pair open (an SI in front)
    bool other = false;        // the flush wrote more than those shift bytes, or failed
};

// Reads the writer's state from what a flush writes; the converter is reset.
WriterState read_writer_state(Converter& conv);

// Puts a reset encoding converter into double-byte mode (one ideographic
// space, U+3000, whose output is dropped); open_pair: with a pair open after
// it, as a restored lead byte leaves it (the converter restores escapes).
void enter_double_byte(Converter& conv, bool open_pair = false);

}  // namespace icvhost
