// icvhost: converting one big code page 935 input on several threads.
//
// The input is cut into blocks that are converted at the same time, each by
// a converter of its own, and the outputs are joined in order. The result is
// exactly that of one _icv_iconv call over the whole input with enough output
// room, followed by the flush (after an error too, as a stream ends): the
// same bytes, and the same error at the same offset, for every input and
// every behaviour.
//
// How: a cheap scan puts each cut where the converter's state in one call can
// be known from the bytes before it, and each block's converter is brought
// into that state first (its speculative start). After the blocks have been
// converted, each block's start is checked, in input order, against how the
// block before it ended: that block must have converted exactly up to the cut
// without an error. A block whose check fails (say, a character cut at the
// boundary because illegal bytes paired the bytes differently than the scan
// assumed) is converted again by the converter of the block before it, which
// carries the true state. The module starts no threads; the splitter does.
//
// Where the cuts go. Before the first shift byte of the input the converter
// is in single-byte mode between characters at every byte, so a cut may go
// anywhere. Later, a cut goes right after "SI y", an SI followed by one
// single-byte character y in 0x40-0xFE that has a row and is no letter of
// the hex escapes ("IL--", "NI--", hex digits). If the SI was read as a shift
// byte, the converter is then in single-byte mode between characters with
// nothing pending, which a new converter reaches by reading the same two
// bytes; if the SI was a bad trail byte of a double-byte character instead,
// y is a lead byte whose trail byte lies after the cut, so the block before
// ends with an incomplete character and the check fails.
//
// UTF-8 input (a module whose source is UTF-8, code page 935 the target) is
// cut by split_next_cut_utf8, with no priming: after such a y the writer is
// in single-byte mode with nothing pending, as a new converter is. (A
// restored lead byte still waiting for its trail byte is such a pending
// thing, but the writer closes it before any byte it writes, so before y's;
// escapes pending as text are written before y, which continues none.) The check
// also asks the converter of the block before how it ended, by flushing it:
// nothing written holds; SI alone means double-byte mode, and the block is
// converted again by a new converter brought into that mode.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>

#include "icvhost/host.h"

namespace icvhost {

// Writes len bytes at offset (from the start of this conversion's output);
// returns false (errno set) when it cannot.
using SplitWriteAt = std::function<bool(const char* data, size_t len, uint64_t offset)>;

// Where the output goes (see SplitOptions::open_output).
struct SplitOutput {
    SplitWriteAt write_at;         // empty: through the sink
    unsigned parallel_writes = 1;  // as SplitOptions::parallel_writes
};

struct SplitOptions {
    unsigned threads = 1;         // 0: one per core
    size_t block_size = 0;        // 0: chosen from the input size and the threads
    std::optional<int> behavior;  // behaviour word of every converter (_icv_open_attr)
    // When set, the output goes through write_at instead of the sink, each
    // piece at its offset, called from the worker threads (parallel_writes calls at a
    // time), so that the thread that checks the blocks in order never waits
    // for the output file.
    SplitWriteAt write_at;
    // How many write_at calls may run at once: 1 for a file written with
    // pwrite (its writes take the file's lock in the kernel, so more only
    // spin there); more when write_at copies into a mapping.
    unsigned parallel_writes = 1;
    // When set, called once on the calling thread right before the first
    // byte of output is handed on (never for a conversion without output),
    // and the output goes where it says instead of write_at and
    // parallel_writes above: so an output file can be opened only once there
    // is something to write, as a one-thread stream opens it. nullopt (errno
    // set) ends the conversion as a refused write (kSinkError).
    std::function<std::optional<SplitOutput>()> open_output;
    // When set, called on the calling thread with [begin, end) of the input
    // once the conversion will not read those bytes again (a block checked
    // and its output handed on), while the other blocks are still being
    // converted: so a caller can give back the pages of a mapped input on
    // the way, instead of all of them at the end of the run.
    std::function<void(size_t begin, size_t end)> input_done;
    // UTF-8 input: the first character converted non-identically (one that
    // code page 935 lacks) stops the conversion as the stream's
    // stop_non_identical does: the output ends before it, closed as a flush
    // closes it, and the result is kNonIdentical at its offset.
    bool stop_non_identical = false;
};

enum class SplitStatus {
    kOk,
    kError,      // the conversion call failed: err and offset say how and where
    kSinkError,  // the sink (or write_at) refused output; err holds its errno
    kOpenError,  // no converter could be opened; err holds errno
    kNonIdentical,  // stop_non_identical: a character at offset, of length bytes
};

struct SplitResult {
    SplitStatus status = SplitStatus::kOk;
    int err = 0;           // EILSEQ, EINVAL, ... of the failing call
    uint64_t offset = 0;   // input consumed by one call when it stopped (*inbuf - input)
    size_t ret = 0;        // on success: the sum of the calls' results (one call's result)
    uint64_t written = 0;  // output bytes given to the sink or written
    size_t blocks = 0;     // blocks converted
    size_t redone = 0;     // blocks converted again after their start did not hold
    size_t length = 0;     // kNonIdentical: the character's bytes
};

// Receives output in input order; returns false (errno set) to stop.
using SplitSink = std::function<bool(const char* data, size_t len)>;

// Converts [data, data + size) with converters of module. The sink receives
// exactly the output one call writes (up to where it stops, on an error) and
// then the flush's output: so output before an illegal character ends in
// single-byte mode, as the stream's does.
SplitResult split_convert(const std::shared_ptr<const Module>& module, const char* data,
                          size_t size, const SplitSink& sink, const SplitOptions& options = {});

// The cut the splitter uses at or after position `from` (for tests): the
// smallest c in [from, limit) at which a block may start, or `limit`. The y
// of "SI y" is a single-byte code with a row in code page `page`.
size_t split_next_cut(const unsigned char* data, size_t size, size_t first_shift, size_t from,
                      size_t limit, int page = 935);

// The encoding direction (UTF-8 input): the smallest c in [from, limit) with
// c >= 1 such that data[c - 1] is an ASCII character y that ends no
// malformed form (no lead byte in front of it still waits for continuation
// bytes, so the reader takes y as a character of its own), has a row in code
// page 935 (not 0x0E or 0x0F) and is no letter of the hex escapes ("IL--",
// "NI--", hex digits); `limit` when there is none. After y the writer of a
// one-call conversion is in single-byte mode with nothing pending, the state
// a new converter starts in.
size_t split_next_cut_utf8(const unsigned char* data, size_t size, size_t from, size_t limit);

}  // namespace icvhost
