// icvhost: code page 935 input made of records without line ends, as
// mainframe extracts often are.
//
// Fixed-length records are `length` bytes each. Variable-length records are
// each led by a 4-byte record descriptor word: a 2-byte big-endian length
// that counts the descriptor word itself, then two zero bytes. Each record is
// converted as a text of its own (it starts in single-byte mode and the
// converter is flushed at its end) and followed by `newline` in the output.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include "icvhost/stream.h"

namespace icvhost {

struct RecordOptions {
    enum class Format { kFixed, kDescriptorWord };
    Format format = Format::kFixed;
    size_t length = 80;  // of a fixed-length record
    // Drop the trailing spaces of each record: 0x40 in single-byte mode and
    // the double-byte space 0x4040.
    bool trim = false;
    std::string newline = "\n";  // written after each record
    // A record that ends in double-byte mode stops the conversion after it;
    // otherwise it is counted (open_shift_records()) and conversion goes on.
    bool stop_at_open_shift = true;
};

enum class RecordStatus {
    kOk,
    kStream,         // the stream failed: see StreamConverter::error()
    kCutShort,       // the input ends inside a record (or its descriptor word)
    kBadDescriptor,  // a descriptor word with a length below 4 or nonzero bytes 3-4
    kShiftOpen,      // a record ends in double-byte mode (stop_at_open_shift)
};

struct RecordError {
    RecordStatus status = RecordStatus::kOk;
    uint64_t record = 0;  // 1-based number of the record
    uint64_t offset = 0;  // input offset of its first byte (of its descriptor word)
    size_t have = 0;      // kCutShort: bytes there; of the descriptor word when
    size_t want = 0;      // descriptor_cut, else of the record's data
    bool descriptor_cut = false;
    std::string bytes;  // kBadDescriptor: the descriptor word
};

// Splits one input into records and converts each through the stream (whose
// line count stays at 1: records take the place of lines).
class RecordConverter {
  public:
    // Keeps the stream's output until its buffer is full (see
    // StreamConverter::keep_output) while it lives.
    RecordConverter(StreamConverter& stream, RecordOptions options);
    ~RecordConverter();
    RecordConverter(const RecordConverter&) = delete;
    RecordConverter& operator=(const RecordConverter&) = delete;

    RecordStatus feed(const char* data, size_t len);
    // End of the input: converts a record cut short (then kCutShort) and
    // hands all output to the sink.
    RecordStatus finish();

    // The record being converted (1-based); the last one after finish().
    uint64_t record() const { return record_; }
    const RecordError& error() const { return error_; }
    uint64_t open_shift_records() const { return open_shift_; }
    uint64_t first_open_shift_record() const { return first_open_shift_; }

  private:
    RecordStatus end_record(bool complete);
    RecordStatus fail(RecordStatus s);
    size_t trimmed_length(bool& ends_double) const;

    StreamConverter& stream_;
    RecordOptions options_;
    std::vector<char> rec_;
    size_t rec_len_ = 0;
    size_t want_ = 0;  // data bytes of the current record
    unsigned char word_[4] = {};
    size_t word_len_ = 0;
    bool in_data_ = false;  // descriptor word read, data follows
    uint64_t record_ = 1;
    uint64_t offset_ = 0;  // input offset of the current record
    uint64_t pos_ = 0;     // input bytes taken so far
    RecordError error_;
    bool failed_ = false;
    uint64_t open_shift_ = 0;
    uint64_t first_open_shift_ = 0;
};

}  // namespace icvhost
