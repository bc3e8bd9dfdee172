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
    handle_bits_ = options_.illegal_bits != 0 ? options_.illegal_bits
                   : options_.omit_illegal    ? int(kIllegalDiscard)
                                              : 0;
    if (handle_bits_ != 0) {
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

std::string StreamConverter::char_bytes(const char* at, size_t n) const {
    size_t i = 0;
    while (i < n && shift_[static_cast<unsigned char>(at[i])]) ++i;
    return std::string(at + i, n - i);
}

StreamStatus StreamConverter::fail(StreamStatus s, int err, const char* at, size_t left) {
    failed_ = true;
    error_.status = s;
    error_.err = err;
    error_.offset = char_offset(at, left);
    error_.line = line_;
    return s;
}

void swap_ebcdic_newlines(char* p, size_t n, bool& double_byte) {
    for (size_t i = 0; i < n; ++i) {
        switch (static_cast<unsigned char>(p[i])) {
            case 0x0e: double_byte = true; break;
            case 0x0f: double_byte = false; break;
            case 0x15:
                if (!double_byte) p[i] = '\x25';
                break;
            case 0x25:
                if (!double_byte) p[i] = '\x15';
                break;
            default: break;
        }
    }
}

void StreamConverter::swap_pending_output() {
    if (options_.newline_swap == NewlineSwap::kOutput)
        swap_ebcdic_newlines(out_.data() + swapped_, out_len_ - swapped_, out_double_);
    swapped_ = out_len_;
}

bool StreamConverter::drain() {
    if (out_len_ == 0) return true;
    swap_pending_output();
    swapped_ = 0;
    bool ok = sink_(out_.data(), out_len_);
    out_len_ = 0;
    return ok;
}

// At an illegal character at data[pos]: with `bits` switched on, feeds the
// converter 1, 2, ... bytes until it takes something (the character and the
// shift bytes in front of it, nothing after it), then returns to the base
// behaviour. kOk, or the failure with err set; progressed tells whether the
// converter took or wrote anything.
StreamStatus StreamConverter::step_with(const char* data, size_t& pos, size_t len, int bits,
                                        int& err, bool& progressed) {
    progressed = false;
    Result r = conv_.set_behavior(base_behavior_ | bits);
    if (!r.ok()) {
        err = r.err;
        return StreamStatus::kConverterError;
    }
    StreamStatus s = StreamStatus::kOk;
    for (size_t k = 1; k <= len - pos && !progressed && s == StreamStatus::kOk;) {
        const char* p = data + pos;
        size_t left = k;
        char* o = out_.data() + out_len_;
        size_t oleft = out_.size() - out_len_;
        r = conv_.convert(p, left, o, oleft);
        account(data + pos, r.consumed);
        // Shift bytes taken alone are not the character: go on after them.
        bool took_char = r.written > 0;
        for (size_t i = 0; i < r.consumed && !took_char; ++i)
            took_char = !shift_[static_cast<unsigned char>(data[pos + i])];
        pos += r.consumed;
        out_len_ += r.written;
        progressed = took_char;
        if (r.consumed > 0 && !took_char) {
            k = 1;
        } else if (r.ok() || r.err == EINVAL) {
            ++k;
        } else if (r.err == E2BIG && out_len_ > 0) {
            if (!drain()) {
                err = errno;
                s = StreamStatus::kWriteError;
            }
        } else {
            err = r.err;
            s = StreamStatus::kConverterError;
        }
    }
    r = conv_.set_behavior(base_behavior_);
    if (s == StreamStatus::kOk && !r.ok()) {
        err = r.err;
        s = StreamStatus::kConverterError;
    }
    return s;
}

// The bytes of the illegal character at data[pos] for messages: what the
// discard behaviour takes for it. The stream stops there, so the converter's
// state may change; output it writes belongs before the character.
std::string StreamConverter::offending_bytes(const char* data, size_t pos, size_t len) {
    constexpr size_t kMaxShown = 16;
    auto bits = conv_.behavior();
    if (!bits) return {};
    base_behavior_ = *bits;
    const size_t end = len - pos > kMaxShown ? pos + kMaxShown : len;
    const uint64_t offset = offset_, line = line_;
    int err = 0;
    bool progressed = false;
    size_t p = pos;
    StreamStatus s = step_with(data, p, end, kIllegalDiscard, err, progressed);
    offset_ = offset;  // the stream's position stays at the character
    line_ = line;
    return char_bytes(data + pos, s == StreamStatus::kOk && p > pos ? p - pos : end - pos);
}

// At an illegal character at data[pos]: handle it with the chosen behaviour
// bits (and nothing after it), then return to the base behaviour.
StreamStatus StreamConverter::skip_illegal(const char* data, size_t& pos, size_t len) {
    Place place;
    place.offset = char_offset(data + pos, len - pos);
    place.line = line_;
    if (offset_ != last_skip_end_) {
        if (omitted_ == 0) {
            first_omitted_offset_ = place.offset;
            first_omitted_line_ = place.line;
        }
        ++omitted_;
    }
    const size_t start = pos;
    int err = 0;
    bool progressed = false;
    StreamStatus s = step_with(data, pos, len, handle_bits_, err, progressed);
    if (s != StreamStatus::kOk) return fail(s, err);
    // The converter refused the bytes in normal mode but took none of them
    // with the bits on: it cannot go on from here.
    if (pos == start && !progressed)
        return fail(StreamStatus::kIllegal, EILSEQ, data + pos, len - pos);
    if (progressed && options_.on_place) {
        place.bytes = char_bytes(data + start, pos - start);
        options_.on_place(place);
    }
    last_skip_end_ = offset_;
    return StreamStatus::kOk;
}

// The n bytes at `from` (not yet accounted) were converted, some of them
// non-identically: reports each such character, as the probe finds them.
void StreamConverter::find_non_identical(const char* from, size_t n) {
    Converter& probe = *options_.probe;
    probe.reset();
    char scratch[256];  // one character's output, escaped at most
    uint64_t line = line_;
    size_t pos = 0;
    while (pos < n) {
        bool took = false;
        for (size_t k = 1; pos + k <= n && !took; ++k) {
            const char* p = from + pos;
            size_t left = k;
            char* o = scratch;
            size_t oleft = sizeof scratch;
            Result r = probe.convert(p, left, o, oleft);
            if (r.consumed == 0) {
                if (r.ok() || r.err == EINVAL) continue;
                break;
            }
            took = true;
            if (r.ok() && r.ret > 0 && options_.on_place) {
                Place place;
                size_t i = 0;
                while (i < r.consumed && shift_[static_cast<unsigned char>(from[pos + i])]) ++i;
                place.offset = offset_ + pos + (i < r.consumed ? i : 0);
                place.line = line;
                place.bytes = char_bytes(from + pos, r.consumed);
                place.non_identical = true;
                options_.on_place(place);
            }
            for (size_t i = 0; i < r.consumed; ++i)
                if (newline_[static_cast<unsigned char>(from[pos + i])]) ++line;
            pos += r.consumed;
        }
        if (!took) break;  // the probe cannot follow this input: stop looking
    }
    probe.reset();
}

StreamStatus StreamConverter::commit(size_t n) {
    if (failed_) return error_.status;
    if (n > options_.piece_size) n = options_.piece_size;
    if (options_.newline_swap == NewlineSwap::kInput)
        swap_ebcdic_newlines(in_.data() + tail_, n, in_double_);
    const char* data = in_.data();
    const size_t len = tail_ + n;
    size_t pos = 0;
    while (pos < len) {
        const char* p = data + pos;
        size_t left = len - pos;
        char* o = out_.data() + out_len_;
        size_t oleft = out_.size() - out_len_;
        Result r = conv_.convert(p, left, o, oleft);
        // A failed call's count of non-identical bytes is lost: look anyway.
        if (options_.probe != nullptr && r.consumed > 0 && (!r.ok() || r.ret > 0))
            find_non_identical(data + pos, r.consumed);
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
        if (r.err == EILSEQ && handle_bits_ != 0) {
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
        if (s == StreamStatus::kIllegal) error_.bytes = offending_bytes(data, pos, len);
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
    if (!keep_output_ && !drain()) return fail(StreamStatus::kWriteError, errno);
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
    if ((!keep_output_ || s != StreamStatus::kOk || tail_ > 0) && !drain())
        return fail(StreamStatus::kWriteError, errno);
    if (s != StreamStatus::kOk) return s;
    if (tail_ > 0) {
        fail(StreamStatus::kIncomplete, EINVAL, in_.data(), tail_);
        error_.bytes = char_bytes(in_.data(), tail_);
        return StreamStatus::kIncomplete;
    }
    swap_pending_output();
    in_double_ = out_double_ = false;  // the next text starts in single-byte mode
    return StreamStatus::kOk;
}

StreamStatus StreamConverter::drain_output() {
    if (failed_) return error_.status;
    if (!drain()) return fail(StreamStatus::kWriteError, errno);
    return StreamStatus::kOk;
}

StreamStatus StreamConverter::write_output(const char* data, size_t len) {
    if (failed_) return error_.status;
    while (len > 0) {
        size_t n = out_.size() - out_len_;
        if (n > len) n = len;
        std::memcpy(out_.data() + out_len_, data, n);
        out_len_ += n;
        data += n;
        len -= n;
        if (out_len_ == out_.size() && !drain()) return fail(StreamStatus::kWriteError, errno);
    }
    if (!keep_output_ && !drain()) return fail(StreamStatus::kWriteError, errno);
    return StreamStatus::kOk;
}

}  // namespace icvhost
