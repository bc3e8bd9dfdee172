// icvhost: converting a stream of any length in fixed-size pieces.
//
// The input is read in pieces of a fixed size into one buffer. A character
// cut by the end of a piece (the converter answers EINVAL and leaves it
// unconsumed) is moved to the front of the buffer and the next piece is read
// after it. Output goes through one fixed buffer: when it fills (E2BIG) it is
// handed to the sink and the conversion goes on. Memory therefore stays the
// same for inputs of any size. Bytes the converter consumed are never fed
// again: a converter may consume the start of an escape sequence and keep it
// until the rest arrives.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "icvhost/host.h"

namespace icvhost {

// One illegal character that the stream handled and went on (see
// StreamOptions::illegal_bits), or one character that the converter itself
// converted non-identically (see StreamOptions::probe).
struct Place {
    uint64_t offset = 0;         // of the character's first byte that is not a shift byte
    uint64_t line = 0;           // line of that offset
    std::string bytes;           // what the converter took for it, from that offset
    bool non_identical = false;  // valid input the target lacks, not illegal input
};

// Which side of the conversion is code page 935 text whose two line ends,
// NL 0x15 and LF 0x25, are swapped (see StreamOptions::newline_swap).
enum class NewlineSwap { kNone, kInput, kOutput };

// Swaps NL 0x15 and LF 0x25 in n bytes of code page 935 text, in single-byte
// mode only (a double-byte code may hold those bytes); double_byte is the
// mode before p and follows the shift bytes, so pieces can be swapped one
// after the other.
void swap_ebcdic_newlines(char* p, size_t n, bool& double_byte);

struct StreamOptions {
    size_t piece_size = 64 * 1024;   // bytes read per piece
    size_t output_size = 64 * 1024;  // output buffer
    // Skip illegal input and go on, counting where it happened (see
    // StreamConverter). Off: the first illegal character stops the stream.
    bool omit_illegal = false;
    // Behaviour bits switched on for each illegal character alone (for
    // example kSubstituteInvalid or kIllegalHex; omit_illegal stands for
    // kIllegalDiscard), so that the stream goes on past illegal input as the
    // converter with those bits would, and knows every place.
    int illegal_bits = 0;
    // How the places of illegal input handled with illegal_bits are known:
    //  kEach: each illegal character is handled alone, as below: every place
    //    is known and given to on_place, at some cost per place; from UTF-8
    //    (with a probe) the converter handles them in bulk instead and the
    //    stream finds each one in the input as the reader reads it, and so
    //    from code page 935 with on_place and without restoration (a module
    //    loaded from its file: the stream looks the characters up with the
    //    lookup of codes that the module exports in its descriptor);
    //  kCount: the converter handles illegal input itself, in bulk: the
    //    stream counts the places and knows the first (omitted_places() and
    //    first_omitted_*), without on_place. It tells them cheaply for code
    //    page 935 into UTF-8 without restoration, discarding: the converter
    //    substitutes U+FFFD (which no character of code page 935 becomes)
    //    and the stream drops it from the output again and counts the runs;
    //    from UTF-8 (with a probe), discarding, it reads the forms of the
    //    input as the reader does; elsewhere it handles the characters one
    //    by one as with kEach;
    //  kNone: the converter handles illegal input itself, nothing counted.
    enum class Places { kEach, kCount, kNone };
    Places places = Places::kEach;
    // Called for every illegal character handled with illegal_bits, and with
    // a probe for every non-identical character.
    std::function<void(const Place&)> on_place;
    // A second converter of the same module with the same behaviour, used
    // only to find non-identical characters, which the converter handles
    // itself and only counts: whenever a call converted input non-identically
    // (or failed, so that its count is lost), the probe converts the same
    // input again character by character from its initial state, into a
    // scratch buffer, and every character it counts is a place. The output
    // is untouched. For sources whose characters do not depend on a shift
    // state (UTF-8), the probe finds what the converter counted.
    Converter* probe = nullptr;
    // With a probe, for a UTF-8 source (code page 935 the target, the only
    // one that lacks characters): the first character converted
    // non-identically stops the stream (kNonIdentical) after the output
    // before it, closed as a flush closes it, has gone to the sink; the
    // converter replaced it and counted it, the stream takes that back.
    bool stop_non_identical = false;
    // With a probe, for a UTF-8 source: counts the characters converted
    // non-identically (non_identical_places()), also without on_place.
    bool count_non_identical = false;
    // A UTF-8 byte-order mark (U+FEFF) at the very start of the input is a
    // signature, not text: it is passed over, counted in the offsets, when
    // the module's source is UTF-8. Elsewhere U+FEFF is a character.
    bool drop_bom = true;
    // Swaps the bytes 0x15 and 0x25 in single-byte mode (between SI and SO)
    // of the input (kInput: the source is code page 935) or of the output
    // (kOutput: the target is), so that NL and LF trade their Unicode values:
    // 0x15 <-> U+000A, 0x25 <-> U+0085. Double-byte codes never hold these
    // bytes. Line numbers count newline_bytes as the converter sees them, that
    // is after the swap.
    NewlineSwap newline_swap = NewlineSwap::kNone;
    // Bytes counted as line ends for line numbers. Code page 935 ends lines
    // with 0x25 (LF) and also has 0x15 (NEL); both count.
    std::string newline_bytes = std::string("\x25\x15", 2);
    // Shift bytes (SO, SI). A converter may leave its input at a shift byte
    // read together with an illegal character, or may have consumed that
    // shift byte in an earlier call; error offsets skip shift bytes so that
    // they name the character itself wherever the pieces were cut. Only for
    // a code page 935 source: in UTF-8 these bytes are characters.
    std::string shift_bytes = std::string("\x0e\x0f", 2);
};

enum class StreamStatus {
    kOk,
    kIllegal,         // illegal input at error().offset (without omit_illegal)
    kNonIdentical,    // a character the target lacks at error().offset (stop_non_identical)
    kIncomplete,      // input ends inside a character starting at error().offset
    kWriteError,      // the sink failed; error().err holds its errno
    kConverterError,  // the converter failed otherwise; error().err holds errno
};

struct StreamError {
    StreamStatus status = StreamStatus::kOk;
    int err = 0;          // errno of the failing call
    uint64_t offset = 0;  // byte offset in this input of the offending character
                          // (of its first byte that is not a shift byte)
    uint64_t line = 0;    // 1-based line of that offset
    std::string bytes;    // the offending bytes from that offset (of the illegal
                          // character, or all that is left of an incomplete one)
};

// The characters that `probe` converts non-identically in [data, data +
// size) of a UTF-8 text, in order: each(offset, length) for every one of
// them until it returns false. A source whose characters do not depend on
// a state lets every piece be converted from the initial state: pieces are
// converted in one call each, and only a piece whose result counts
// something is narrowed down, to single characters at the end. The probe
// has the behaviour of the converter that converted the text; it is reset.
void each_non_identical(Converter& probe, const char* data, size_t size,
                        const std::function<bool(size_t offset, size_t length)>& each);

// Where a conversion of the UTF-8 text [data, data + size), which wrote
// `written` bytes from whatever state its converter had, stops when the
// first character converted non-identically must stop it: that
// character's offset and length, and how many of the written bytes to keep
// so that the output ends as a flush before the character would have ended
// it (the shift-in byte and held text that its replacement had written).
// nullopt when no character was converted non-identically. The tail from
// the character's replacement on is the same whatever the state before, so
// the probe finds the length from its initial state.
struct NonIdenticalStop {
    size_t offset = 0;
    size_t length = 0;
    size_t keep = 0;
};
std::optional<NonIdenticalStop> non_identical_stop(Converter& probe, const char* data, size_t size,
                                                   size_t written);

// Receives converted output; returns false (errno set) when it cannot take it.
using Sink = std::function<bool(const char* data, size_t len)>;

// Converts one input. Use a new StreamConverter per input; the converter may
// be reused, since finish() flushes and resets it.
//
// With omit_illegal, an illegal character is skipped the way the module's
// discard behaviour skips it: the discard bit is switched on for just that
// character (the converter is fed 1, 2, ... bytes from the offending
// position until it consumes something), then switched off again. The output
// is thus what the discard behaviour itself produces, and every place where
// input was dropped is known (unless StreamOptions::places says otherwise).
// Illegal characters with no character between them (next to each other,
// or with only shift bytes between) count as one place.
class StreamConverter {
  public:
    StreamConverter(Converter& conv, Sink sink, StreamOptions options = {});

    // Where the next piece goes (after the carried tail); space_size() bytes.
    char* space() { return in_.data() + tail_; }
    size_t space_size() const { return options_.piece_size; }

    // n bytes (<= space_size()) were put at space(): converts them. After a
    // failure, everything converted before the offending input has been given
    // to the sink; the stream must not be fed further.
    StreamStatus commit(size_t n);

    // Copies data into pieces and commits them one by one.
    StreamStatus feed(const char* data, size_t len);

    // End of the input: writes what the converter still holds, resets it, and
    // reports a character left incomplete at the end. After kOk the stream may
    // go on with a new text (a record) that starts in the initial state.
    StreamStatus finish();

    // Between texts (after finish()): passes n input bytes that are not
    // converted (a record's descriptor word, trimmed spaces), for offsets.
    void skip(uint64_t n) { offset_ += n; }
    // Puts bytes into the output as if the converter had written them.
    StreamStatus write_output(const char* data, size_t len);
    // keep: output goes to the sink only when the buffer is full, before a
    // failure, or at drain_output(), instead of at the end of every piece and
    // text (many short texts, such as records, then cost few sink calls).
    void keep_output(bool keep) { keep_output_ = keep; }
    StreamStatus drain_output();

    const StreamError& error() const { return error_; }
    uint64_t consumed() const { return offset_; }  // input bytes converted so far
    uint64_t line() const { return line_; }        // line at consumed()
    uint64_t pending() const { return tail_; }     // carried bytes not yet converted

    // Illegal input handled under illegal_bits or omit_illegal (characters
    // next to each other count as one place).
    uint64_t omitted_places() const { return omitted_; }
    uint64_t first_omitted_offset() const { return first_omitted_offset_; }
    uint64_t first_omitted_line() const { return first_omitted_line_; }
    // Characters converted non-identically (count_non_identical or on_place
    // with a probe), each one place.
    uint64_t non_identical_places() const { return nonid_places_; }
    uint64_t first_non_identical_offset() const { return first_nonid_offset_; }
    uint64_t first_non_identical_line() const { return first_nonid_line_; }

  private:
    class OutputRoom;
    void account(const char* from, size_t n);
    StreamStatus fail(StreamStatus s, int err, const char* at = nullptr, size_t left = 0);
    uint64_t char_offset(const char* at, size_t left) const;
    // n bytes at `at` without the shift bytes in front: the character.
    std::string char_bytes(const char* at, size_t n) const;
    bool drain();
    StreamStatus skip_illegal(const char* data, size_t& pos, size_t len);
    void find_non_identical(const char* from, size_t n, bool failed);
    size_t call_end(const char* data, size_t pos, size_t len);
    bool stop_at_non_identical(const char* data, size_t pos, size_t consumed, size_t out_before,
                               size_t written, StreamStatus& status);
    StreamStatus step_with(const char* data, size_t& pos, size_t len, int bits, int& err,
                           bool& progressed);
    std::string offending_bytes(const char* data, size_t pos, size_t len);
    size_t strip_markers(char* out, size_t n);
    void scan_places(const char* from, size_t n);
    void report_illegal_before(const char* from, size_t end);
    void start_cp935_report();
    void report_cp935_places(const char* from, size_t n);
    void swap_pending_output();

    Converter& conv_;
    Sink sink_;
    StreamOptions options_;
    std::vector<char> in_;
    std::vector<char> out_;
    size_t tail_ = 0;
    size_t out_len_ = 0;
    uint64_t offset_ = 0;
    uint64_t line_ = 1;
    bool newline_[256] = {};
    bool shift_[256] = {};
    bool failed_ = false;
    bool in_double_ = false;   // input's shift state for newline_swap
    bool out_double_ = false;  // output's shift state for newline_swap
    size_t swapped_ = 0;       // output bytes newline_swap has seen
    bool keep_output_ = false;
    StreamError error_;
    int base_behavior_ = 0;
    int handle_bits_ = 0;  // illegal_bits in effect
    uint64_t omitted_ = 0;
    uint64_t first_omitted_offset_ = 0;
    uint64_t first_omitted_line_ = 0;
    bool in_run_ = false;  // no character since the last place (the next joins it)
    int rest_behavior_ = 0;  // the converter's behaviour between illegal characters
    // After a place handled alone, calls take a window of the input that
    // grows while they convert cleanly: a call that stops at the next
    // illegal character right away then does not set out over all of it.
    size_t window_ = 0;  // 0: no limit
    bool bulk_ = false;       // Places::kNone, or kCount once it counts by markers
    bool markers_ = false;    // counting by U+FFFD markers (see Places::kCount)
    bool can_mark_ = false;   // kCount may count by markers, from the first place on
    bool after_marker_ = false;  // the last output byte seen was a marker
    bool scan_places_ = false;   // places counted from UTF-8 input (Places::kCount)
    // The report from UTF-8 input: the converter handles illegal input in
    // bulk, the stream finds each illegal character in the call's input and
    // gives it to on_place, in order with the non-identical ones.
    bool scan_report_ = false;
    struct Found {
        size_t offset;  // in the call's input
        size_t length;
        uint64_t line;
    };
    std::vector<Found> found_;  // illegal characters of the current call
    size_t found_next_ = 0;     // the first of them not yet reported
    // The report from code page 935 input: the converter handles illegal
    // input in bulk, the stream reads the input it took as the reader does
    // and gives each illegal character to on_place, looking each character
    // up with the module's own lookup of its codes.
    bool cp935_report_ = false;
    bool cp935_double_ = false;  // the reader's mode after the input taken so far
    int (*cp935_lookup_)(uint32_t* ucs4, int32_t* ucs4_len, uint32_t code) = nullptr;
    Place place_;               // reused for each place reported
    std::vector<char> scratch_;  // the probe's output, looked at only for its length
    // The probe's work: stop_non_identical, count_non_identical or on_place.
    bool probing_ = false;
    // Calls get whole UTF-8 characters and room for all their output, so
    // that none fails and loses its count of non-identical characters.
    bool whole_calls_ = false;
    bool whole_next_ = false;  // the next call takes the rest of the piece
    size_t out_per_byte_ = 2;  // bound of the output per input byte
    bool bom_pending_ = false;
    uint64_t nonid_places_ = 0;
    uint64_t first_nonid_offset_ = 0;
    uint64_t first_nonid_line_ = 0;
};

}  // namespace icvhost
