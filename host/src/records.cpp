// Record input (see records.h).
#include "icvhost/records.h"

#include <cstring>

#include "ebcdic_bytes.h"

namespace icvhost {

namespace {

// Cuts input that arrives in arbitrary pieces into records and passes each one through a
// StreamConverter, followed by a newline. feed gathers a descriptor word, if the format has one,
// and then the data in rec_; end_record trims and converts a full record. finish must be called
// after the last feed, since only it notices a record cut short. The first failure is kept, and
// later calls return it without doing more.
constexpr size_t kWordSize = 4;
// The two length bytes reach 0xffff and count the word itself, so a record holds at most 65531
// bytes. rec_ gets this size once and needs no growth later.
constexpr size_t kMaxVariable = 0xffff - kWordSize;

}  // namespace

RecordConverter::RecordConverter(StreamConverter& stream, RecordOptions options)
    : stream_(stream), options_(std::move(options)) {
    // A length of 0 would make feed complete empty records without using up input, and its loop
    // would not end.
    if (options_.length == 0) options_.length = 1;
    const bool fixed = options_.format == RecordOptions::Format::kFixed;
    rec_.resize(fixed ? options_.length : kMaxVariable);
    want_ = fixed ? options_.length : 0;
    in_data_ = fixed;
    stream_.keep_output(true);
}

RecordConverter::~RecordConverter() { stream_.keep_output(false); }

RecordStatus RecordConverter::fail(RecordStatus s) {
    // What was converted before the problem reaches the sink first.
    if (s != RecordStatus::kStream && stream_.drain_output() != StreamStatus::kOk)
        s = RecordStatus::kStream;
    failed_ = true;
    error_.status = s;
    error_.record = record_;
    error_.offset = offset_;
    return s;
}

// Length of the record without its trailing spaces (all of it without
// trim), and whether the whole record ends in double-byte mode. Shift bytes
// after the last character that is kept go too: the converter is flushed at
// the record's end either way.
size_t RecordConverter::trimmed_length(bool& ends_double) const {
    // Trims in step with the shift mode, because a space is one byte in single-byte mode and a
    // pair in double-byte mode. For SO, a character pair, two SPACE bytes and SI, keep ends as 3,
    // so the last SI is dropped too.
    const auto* r = reinterpret_cast<const unsigned char*>(rec_.data());
    bool dbcs = false;
    size_t keep = 0;
    for (size_t i = 0; i < rec_len_;) {
        if (r[i] == ebcdic::SO || r[i] == ebcdic::SI) {
            dbcs = r[i] == ebcdic::SO;
            ++i;
        } else if (!dbcs) {
            if (r[i] != ebcdic::SPACE) keep = i + 1;
            ++i;
        } else if (i + 1 < rec_len_) {
            if (r[i] != ebcdic::SPACE || r[i + 1] != ebcdic::SPACE) keep = i + 2;
            i += 2;
        } else {
            keep = rec_len_;  // a lone byte: the converter reports it
            ++i;
        }
    }
    ends_double = dbcs;
    return options_.trim ? keep : rec_len_;
}

RecordStatus RecordConverter::end_record(bool complete) {
    bool ends_double = false;
    const size_t keep = trimmed_length(ends_double);
    if (stream_.feed(rec_.data(), keep) != StreamStatus::kOk ||
        stream_.finish() != StreamStatus::kOk)
        return fail(RecordStatus::kStream);
    // The trimmed bytes never reach the converter, so the stream is told about them separately.
    stream_.skip(rec_len_ - keep);
    if (stream_.write_output(options_.newline.data(), options_.newline.size()) != StreamStatus::kOk)
        return fail(RecordStatus::kStream);
    // The record and its newline are already written here. A record cut short is not checked, as
    // its end is not the real one.
    if (complete && ends_double) {
        if (options_.stop_at_open_shift) return fail(RecordStatus::kShiftOpen);
        if (open_shift_++ == 0) first_open_shift_ = record_;
    }
    return RecordStatus::kOk;
}

RecordStatus RecordConverter::feed(const char* data, size_t len) {
    if (failed_) return error_.status;
    const bool fixed = options_.format == RecordOptions::Format::kFixed;
    while (len > 0) {
        if (!in_data_) {
            // The descriptor word.
            size_t n = kWordSize - word_len_ < len ? kWordSize - word_len_ : len;
            std::memcpy(word_ + word_len_, data, n);
            word_len_ += n;
            data += n;
            len -= n;
            pos_ += n;
            if (word_len_ < kWordSize) break;
            // The length is big-endian: 0x00 0x54 is 84, which leaves 80 bytes of data.
            const size_t total = (size_t(word_[0]) << 8) | word_[1];
            if (total < kWordSize || word_[2] != 0 || word_[3] != 0) {
                error_.bytes.assign(reinterpret_cast<const char*>(word_), kWordSize);
                return fail(RecordStatus::kBadDescriptor);
            }
            stream_.skip(kWordSize);
            // May be 0 for a bare descriptor; the record then completes at once and yields just a
            // newline.
            want_ = total - kWordSize;
            in_data_ = true;
        }
        size_t n = want_ - rec_len_ < len ? want_ - rec_len_ : len;
        std::memcpy(rec_.data() + rec_len_, data, n);
        rec_len_ += n;
        data += n;
        len -= n;
        pos_ += n;
        if (rec_len_ < want_) break;
        RecordStatus s = end_record(true);
        if (s != RecordStatus::kOk) return s;
        ++record_;
        // Moves on only after success, so an error reports the start of the record that failed,
        // descriptor word included.
        offset_ = pos_;
        rec_len_ = 0;
        word_len_ = 0;
        in_data_ = fixed;
    }
    return RecordStatus::kOk;
}

RecordStatus RecordConverter::finish() {
    if (failed_) return error_.status;
    // After a descriptor word even zero data bytes count as a begun record, because the word has
    // promised data.
    const bool none_begun = in_data_
                                ? rec_len_ == 0 && options_.format == RecordOptions::Format::kFixed
                                : word_len_ == 0;
    if (none_begun) {
        // record_ already names the next record, so it steps back to the last one that was
        // completed.
        if (record_ > 1) --record_;
        if (stream_.drain_output() != StreamStatus::kOk) return fail(RecordStatus::kStream);
        return RecordStatus::kOk;
    }
    // Cut short: what there is of it is converted, then reported.
    if (in_data_) {
        error_.have = rec_len_;
        error_.want = want_;
        if (end_record(false) != RecordStatus::kOk) return error_.status;
    } else {
        error_.have = word_len_;
        error_.want = kWordSize;
        error_.descriptor_cut = true;
    }
    return fail(RecordStatus::kCutShort);
}

}  // namespace icvhost
