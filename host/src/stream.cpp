// Piece-wise conversion of one input (see stream.h).
#include "icvhost/stream.h"

#include <cerrno>
#include <cstring>

namespace icvhost {

StreamConverter::StreamConverter(Converter& conv, Sink sink, StreamOptions options)
    : conv_(conv), sink_(std::move(sink)), options_(std::move(options)) {
    if (options_.piece_size == 0) options_.piece_size = 1;
    if (options_.output_size < 16) options_.output_size = 16;
    // Room for a carried tail; grown only if a character is longer than this.
    in_.resize(options_.piece_size + 64);
    out_.resize(options_.output_size);
    for (unsigned char c : options_.newline_bytes) newline_[c] = true;
    for (unsigned char c : options_.shift_bytes) shift_[c] = true;
    if (options_.omit_illegal) {
        auto bits = conv_.behavior();
        if (!bits) {
            fail(StreamStatus::kConverterError, errno != 0 ? errno : ENOTSUP);
        } else {
            base_behavior_ = *bits;
        }
    }
}

void StreamConverter::account(const char* from, size_t n) {
    for (size_t i = 0; i < n; ++i)
        if (newline_[static_cast<unsigned char>(from[i])]) ++line_;
    offset_ += n;
}

uint64_t StreamConverter::char_offset(const char* at, size_t left) const {
    size_t i = 0;
    while (at != nullptr && i < left && shift_[static_cast<unsigned char>(at[i])]) ++i;
    return offset_ + (i < left ? i : 0);
}

StreamStatus StreamConverter::fail(StreamStatus s, int err, const char* at, size_t left) {
    failed_ = true;
    error_.status = s;
    error_.err = err;
    error_.offset = char_offset(at, left);
    error_.line = line_;
    return s;
}

bool StreamConverter::drain() {
    if (out_len_ == 0) return true;
    bool ok = sink_(out_.data(), out_len_);
    out_len_ = 0;
    return ok;
}

// At an illegal character at data[pos]: let the discard behaviour consume it
// (and nothing after it), then return to the base behaviour.
StreamStatus StreamConverter::skip_illegal(const char* data, size_t& pos, size_t len) {
    if (offset_ != last_skip_end_) {
        if (omitted_ == 0) {
            first_omitted_offset_ = char_offset(data + pos, len - pos);
            first_omitted_line_ = line_;
        }
        ++omitted_;
    }
    Result r = conv_.set_behavior(base_behavior_ | kIllegalDiscard);
    if (!r.ok()) return fail(StreamStatus::kConverterError, r.err);
    bool progressed = false;
    for (size_t k = 1; k <= len - pos && !progressed;) {
        const char* p = data + pos;
        size_t left = k;
        char* o = out_.data() + out_len_;
        size_t oleft = out_.size() - out_len_;
        r = conv_.convert(p, left, o, oleft);
        account(data + pos, r.consumed);
        pos += r.consumed;
        out_len_ += r.written;
        progressed = r.consumed > 0 || r.written > 0;
        if (r.ok() || r.err == EINVAL) {
            ++k;
        } else if (r.err == E2BIG && out_len_ > 0) {
            if (!drain()) {
                int err = errno;
                conv_.set_behavior(base_behavior_);
                return fail(StreamStatus::kWriteError, err);
            }
        } else {
            int err = r.err;
            conv_.set_behavior(base_behavior_);
            return fail(StreamStatus::kConverterError, err);
        }
    }
    r = conv_.set_behavior(base_behavior_);
    if (!r.ok()) return fail(StreamStatus::kConverterError, r.err);
    // The converter refused the bytes in normal mode but took none of them
    // in discard mode: it cannot go on from here.
    if (!progressed) return fail(StreamStatus::kIllegal, EILSEQ, data + pos, len - pos);
    last_skip_end_ = offset_;
    return StreamStatus::kOk;
}

StreamStatus StreamConverter::commit(size_t n) {
    if (failed_) return error_.status;
    if (n > options_.piece_size) n = options_.piece_size;
    const char* data = in_.data();
    const size_t len = tail_ + n;
    size_t pos = 0;
    while (pos < len) {
        const char* p = data + pos;
        size_t left = len - pos;
        char* o = out_.data() + out_len_;
        size_t oleft = out_.size() - out_len_;
        Result r = conv_.convert(p, left, o, oleft);
        account(data + pos, r.consumed);
        pos += r.consumed;
        out_len_ += r.written;
        if (r.ok()) {
            // Success means all input was taken; anything else would loop.
            if (r.consumed == 0)
                return fail(StreamStatus::kConverterError, EIO, data + pos, len - pos);
            continue;
        }
        if (r.err == EINVAL) break;  // a character continues in the next piece
        if (r.err == E2BIG) {
            if (out_len_ == 0) {
                // Not even an empty buffer holds the next character's output.
                return fail(StreamStatus::kConverterError, E2BIG);
            }
            if (!drain()) return fail(StreamStatus::kWriteError, errno);
            continue;
        }
        if (r.err == EILSEQ && options_.omit_illegal) {
            StreamStatus s = skip_illegal(data, pos, len);
            if (s != StreamStatus::kOk) {
                if (!drain()) return fail(StreamStatus::kWriteError, errno);
                return s;
            }
            continue;
        }
        // Illegal input or a converter failure: hand over what was converted
        // before it, including output the converter still holds.
        StreamStatus s = r.err == EILSEQ ? StreamStatus::kIllegal : StreamStatus::kConverterError;
        fail(s, r.err, data + pos, len - pos);
        for (;;) {
            char* fo = out_.data() + out_len_;
            size_t fleft = out_.size() - out_len_;
            Result f = conv_.flush(fo, fleft);
            out_len_ += f.written;
            if (f.err == E2BIG && out_len_ > 0 && drain()) continue;
            break;
        }
        if (!drain()) {
            error_.status = StreamStatus::kWriteError;
            error_.err = errno;
            return StreamStatus::kWriteError;
        }
        return s;
    }
    // Carry the unconsumed tail to the front for the next piece.
    tail_ = len - pos;
    if (tail_ > 0) {
        std::memmove(in_.data(), data + pos, tail_);
        if (in_.size() < tail_ + options_.piece_size) in_.resize(tail_ + options_.piece_size);
    }
    if (!drain()) return fail(StreamStatus::kWriteError, errno);
    return StreamStatus::kOk;
}

StreamStatus StreamConverter::feed(const char* data, size_t len) {
    while (len > 0) {
        size_t n = len < space_size() ? len : space_size();
        std::memcpy(space(), data, n);
        StreamStatus s = commit(n);
        if (s != StreamStatus::kOk) return s;
        data += n;
        len -= n;
    }
    return failed_ ? error_.status : StreamStatus::kOk;
}

StreamStatus StreamConverter::finish() {
    if (failed_) return error_.status;
    // Output the converter still holds belongs to input before the tail.
    StreamStatus s = StreamStatus::kOk;
    for (;;) {
        char* o = out_.data() + out_len_;
        size_t oleft = out_.size() - out_len_;
        Result r = conv_.flush(o, oleft);
        out_len_ += r.written;
        if (r.ok()) break;
        if (r.err == E2BIG && out_len_ > 0) {
            if (!drain()) return fail(StreamStatus::kWriteError, errno);
            continue;
        }
        s = fail(StreamStatus::kConverterError, r.err);
        break;
    }
    if (!drain()) return fail(StreamStatus::kWriteError, errno);
    if (s != StreamStatus::kOk) return s;
    if (tail_ > 0) return fail(StreamStatus::kIncomplete, EINVAL, in_.data(), tail_);
    return StreamStatus::kOk;
}

}  // namespace icvhost
