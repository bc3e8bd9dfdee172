// Piece-wise conversion of one input (see stream.h).
#include "icvhost/stream.h"

#include "icvhost/drive.h"

#include "ebcdic_bytes.h"
#include "utf8_forms.h"

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <type_traits>

#include "encoding_common.h"

namespace icvhost {

StreamConverter::StreamConverter(Converter& conv, Sink sink, StreamOptions options)
    : conv_(conv), sink_(std::move(sink)), options_(std::move(options)) {
    if (options_.piece_size == 0) options_.piece_size = 1;
    if (options_.output_size < 16) options_.output_size = 16;
    // Room for a carried tail; grown only if a character is longer than this.
    in_.resize(options_.piece_size + 64);
    out_.resize(options_.output_size);
    for (unsigned char c : options_.newline_bytes) newline_[c] = true;
    const std::string& name = conv_.module().name();
    const bool utf8_source = conv_.module().direction() == Direction::kEncode;
    // Shift bytes are code page 935's: in UTF-8, 0x0E and 0x0F are characters.
    if (!utf8_source)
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
    rest_behavior_ = base_behavior_;
    if (handle_bits_ != 0 && !failed_) {
        const bool restoring = base_behavior_ & (kIllegalRestore | kNonIdRestore);
        can_mark_ = options_.places == StreamOptions::Places::kCount &&
                    handle_bits_ == kIllegalDiscard && !restoring && iequals(name, kCanonicalModule);
        if (options_.places == StreamOptions::Places::kNone) {
            bulk_ = true;
            rest_behavior_ = base_behavior_ | handle_bits_;
            const Result r = conv_.set_behavior(rest_behavior_);
            if (!r.ok()) fail(StreamStatus::kConverterError, r.err);
        }
    }
    bom_pending_ = options_.drop_bom && utf8_source;
    probing_ = options_.probe != nullptr &&
               (options_.stop_non_identical || options_.count_non_identical || options_.on_place);
    whole_calls_ = probing_ && utf8_source;
    // The probe converts what the converter's calls took: with illegal
    // input handled in bulk, that includes illegal characters.
    // -c on UTF-8 input: the converter discards in bulk and the stream
    // counts the places from the bytes of each call, by the reader's rules.
    if (whole_calls_ && options_.places == StreamOptions::Places::kCount &&
        handle_bits_ == kIllegalDiscard && !failed_) {
        scan_places_ = bulk_ = true;
        rest_behavior_ = base_behavior_ | kIllegalDiscard;
        const Result r = conv_.set_behavior(rest_behavior_);
        if (!r.ok()) fail(StreamStatus::kConverterError, r.err);
    }
    // --report on UTF-8 input: the same, and each illegal character found
    // is reported.
    if (whole_calls_ && options_.places == StreamOptions::Places::kEach && options_.on_place &&
        !options_.stop_non_identical && handle_bits_ != 0 && !failed_) {
        scan_places_ = scan_report_ = bulk_ = true;
        rest_behavior_ = base_behavior_ | handle_bits_;
        const Result r = conv_.set_behavior(rest_behavior_);
        if (!r.ok()) fail(StreamStatus::kConverterError, r.err);
    }
    // --report on code page 935 input: the same, by the reader's shift
    // state and the code page's own lookup.
    if (!utf8_source && options_.places == StreamOptions::Places::kEach && options_.on_place &&
        !probing_ && !failed_)
        start_cp935_report();
    if (probing_ && bulk_) options_.probe->set_behavior(rest_behavior_);
    if (whole_calls_) {
        const auto bits = conv_.behavior();
        out_per_byte_ = max_output_per_byte(Direction::kEncode, bits.value_or(0) | options_.illegal_bits);
    }
}

namespace {

constexpr unsigned char kShiftOut = ebcdic::SO, kShiftIn = ebcdic::SI;  // the reader's SO and SI

using Cp935Lookup = decltype(encoding_desc::to_ucs4);

// The module's lookup of code page 935 codes (single bytes, and lead << 8 |
// trail), the one its reader maps each character with: the to_ucs4 slot of
// the descriptor it exports. nullptr when the module is not code page 935's
// to UTF-8 or does not export it (a bound module).
Cp935Lookup cp935_lookup_of(const Module& module) {
    if (!iequals(module.name(), kCanonicalModule)) return nullptr;
    const auto* desc = static_cast<const encoding_desc*>(module.exported_symbol("cp935_desc"));
    return desc != nullptr ? desc->to_ucs4 : nullptr;
}
static_assert(std::is_same_v<Cp935Lookup, int (*)(uint32_t*, int32_t*, uint32_t)>,
              "StreamConverter::cp935_lookup_ has the descriptor's type");

}  // namespace

// The converter handles illegal input of code page 935 itself, in bulk, and
// the stream finds each illegal character in the input it took (see
// report_cp935_places). Only where that gives what the place-by-place path
// gives: the reader's shift bytes are the stream's, one of the bits that
// take every illegal character is on, and no restoration (which reads
// escapes ahead across characters and pieces: such runs keep handling each
// place alone).
void StreamConverter::start_cp935_report() {
    constexpr int kTakes = kIllegalDiscard | kSubstituteInvalid | kIllegalHex;
    const bool restoring = base_behavior_ & (kIllegalRestore | kNonIdRestore);
    size_t shifts = 0;
    for (bool b : shift_) shifts += b;
    const bool reader_shifts = shifts == 2 && shift_[kShiftOut] && shift_[kShiftIn];
    if (!(handle_bits_ & kTakes) || restoring || !reader_shifts) return;
    cp935_lookup_ = cp935_lookup_of(conv_.module());
    if (cp935_lookup_ == nullptr) return;
    cp935_report_ = bulk_ = true;
    rest_behavior_ = base_behavior_ | handle_bits_;
    const Result r = conv_.set_behavior(rest_behavior_);
    if (!r.ok()) fail(StreamStatus::kConverterError, r.err);
}

void StreamConverter::account(const char* from, size_t n) {
    for (size_t i = 0; i < n; ++i) {
        const auto c = static_cast<unsigned char>(from[i]);
        if (newline_[c]) ++line_;
        if (!shift_[c]) in_run_ = false;  // a character since the last place
    }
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
            case ebcdic::SO: double_byte = true; break;
            case ebcdic::SI: double_byte = false; break;
            case ebcdic::NL:
                if (!double_byte) p[i] = static_cast<char>(ebcdic::LF);
                break;
            case ebcdic::LF:
                if (!double_byte) p[i] = static_cast<char>(ebcdic::NL);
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

// The stream's output buffer as room for the host's driving routines: when
// it is full, its output goes to the sink.
class StreamConverter::OutputRoom final : public OutputSpace {
  public:
    explicit OutputRoom(StreamConverter& s) : s_(s) {}
    char* tail() override { return s_.out_.data() + s_.out_len_; }
    size_t room() const override { return s_.out_.size() - s_.out_len_; }
    void advance(size_t n) override { s_.out_len_ += n; }
    bool more_room(size_t) override {
        if (s_.out_len_ == 0) {
            errno = E2BIG;  // not even an empty buffer holds the next output
            return false;
        }
        if (s_.drain()) return true;
        sink_failed = true;
        return false;
    }
    bool sink_failed = false;

  private:
    StreamConverter& s_;
};

// At an illegal character at data[pos]: steps over it with `bits` switched
// on (see step_over_illegal), then returns to the base behaviour. kOk, or
// the failure with err set; progressed tells whether the converter took or
// wrote anything.
StreamStatus StreamConverter::step_with(const char* data, size_t& pos, size_t len, int bits,
                                        int& err, bool& progressed) {
    OutputRoom room(*this);
    const Step st = step_over_illegal(conv_, data + pos, len - pos, rest_behavior_ | bits,
                                      rest_behavior_, shift_, room);
    account(data + pos, st.consumed);
    pos += st.consumed;
    progressed = st.took;
    if (st.err == 0) return StreamStatus::kOk;
    err = st.err;
    return room.sink_failed ? StreamStatus::kWriteError : StreamStatus::kConverterError;
}

// The bytes of the illegal character at data[pos] for messages: what the
// discard behaviour takes for it. The stream stops there, so the converter's
// state may change; output it writes belongs before the character.
std::string StreamConverter::offending_bytes(const char* data, size_t pos, size_t len) {
    constexpr size_t kMaxShown = 16;
    auto bits = conv_.behavior();
    if (!bits) return {};
    rest_behavior_ = *bits;
    // Shown from the character itself: shift bytes in front of it (any
    // number of them) do not count against kMaxShown.
    size_t first = pos;
    while (first < len && shift_[static_cast<unsigned char>(data[first])]) ++first;
    const size_t end = len - first > kMaxShown ? first + kMaxShown : len;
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
    if (can_mark_) {
        // The first place is known; the converter substitutes markers for
        // it and all that follow, which the stream counts and drops.
        first_omitted_offset_ = place.offset;
        first_omitted_line_ = place.line;
        can_mark_ = false;
        markers_ = bulk_ = true;
        rest_behavior_ = base_behavior_ | kSubstituteInvalid;
        const Result r = conv_.set_behavior(rest_behavior_);
        if (!r.ok()) return fail(StreamStatus::kConverterError, r.err);
        return StreamStatus::kOk;
    }
    if (!in_run_) {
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
    in_run_ = true;
    window_ = 64;
    return StreamStatus::kOk;
}

namespace {

// Whether a call may end at p[c], before p[c] (c < n): the reader then
// sees the same characters before and after it as in one call. Not inside
// a form, and not after a form that p[c] breaks (its bad character then
// takes p[c] too).
bool whole_before(const char* text, size_t c) {
    const auto* p = reinterpret_cast<const unsigned char*>(text);
    if (utf8_continuation(p[c])) return false;
    for (size_t k = 1; k <= 6 && k <= c; ++k) {
        const unsigned char b = p[c - k];
        if (b < 0x80) return true;  // ASCII, or it ended a bad form
        if (utf8_continuation(b)) continue;
        const size_t n = utf8_form_length(b);
        return n == 0 || n <= k;  // incomplete when more was due
    }
    return true;  // stray continuation bytes, each a bad character
}

// The first such place at or after i, or n.
size_t whole_boundary(const char* p, size_t n, size_t i) {
    while (i < n && !whole_before(p, i)) ++i;
    return i;
}

// One call of the probe from its initial state over [p, p + n) into
// scratch: true when it took everything; ret and written as it left them.
bool probe_call(Converter& probe, const char* p, size_t n, std::vector<char>& scratch, size_t& ret,
                size_t& written) {
    probe.reset();
    // Room for any output: hex forms are 6 bytes per input byte, and shift
    // bytes go around them.
    if (scratch.size() < 8 * n + 64) scratch.resize(8 * n + 64);
    const char* in = p;
    size_t left = n;
    char* o = scratch.data();
    size_t oleft = scratch.size();
    const Result r = probe.convert(in, left, o, oleft);
    written = scratch.size() - oleft;
    ret = r.ok() ? r.ret : 0;
    return r.ok() && left == 0;
}

// Character by character from [from, to): each non-identical one to each.
bool each_char(Converter& probe, const char* data, size_t from, size_t to,
               const std::function<bool(size_t, size_t)>& each) {
    probe.reset();
    char scratch[256];  // one character's output, escaped at most
    size_t pos = from;
    while (pos < to) {
        bool took = false;
        for (size_t k = 1; pos + k <= to && !took; ++k) {
            const char* p = data + pos;
            size_t left = k;
            char* o = scratch;
            size_t oleft = sizeof scratch;
            const Result r = probe.convert(p, left, o, oleft);
            if (r.consumed == 0) {
                if (r.ok() || r.err == EINVAL) continue;
                break;
            }
            took = true;
            if (r.ok() && r.ret > 0 && !each(pos, r.consumed)) return false;
            pos += r.consumed;
        }
        if (!took) return true;  // the probe cannot follow this input: stop looking
    }
    return true;
}

// Pieces of [from, to) of the given size (at character starts), each
// narrowed down when its one call counts something or fails.
bool each_in(Converter& probe, const char* data, size_t from, size_t to, int level,
             std::vector<char>& scratch, const std::function<bool(size_t, size_t)>& each) {
    static constexpr size_t kPiece[] = {16384, 512, 32};
    if (level == 3) return each_char(probe, data, from, to, each);
    for (size_t pos = from; pos < to;) {
        size_t end = whole_boundary(data, to, std::min(to, pos + kPiece[level]));
        if (end == pos) end = to;
        size_t ret = 0, written = 0;
        const bool clean = probe_call(probe, data + pos, end - pos, scratch, ret, written) &&
                           ret == 0;
        if (!clean && !each_in(probe, data, pos, end, level + 1, scratch, each)) return false;
        pos = end;
    }
    return true;
}

}  // namespace

void each_non_identical(Converter& probe, const char* data, size_t size,
                        const std::function<bool(size_t offset, size_t length)>& each) {
    std::vector<char> scratch;
    each_in(probe, data, 0, size, 0, scratch, each);
    probe.reset();
}

std::optional<NonIdenticalStop> non_identical_stop(Converter& probe, const char* data, size_t size,
                                                   size_t written) {
    std::vector<char> scratch;
    size_t ret = 0, whole = 0;
    // The whole text in one call from the initial state: its output from
    // the replacement on is the converter's.
    if (!probe_call(probe, data, size, scratch, ret, whole) || ret == 0) {
        probe.reset();
        return std::nullopt;
    }
    NonIdenticalStop stop;
    bool found = false;
    each_in(probe, data, 0, size, 0, scratch, [&](size_t offset, size_t length) {
        stop.offset = offset;
        stop.length = length;
        found = true;
        return false;
    });
    if (!found) {
        probe.reset();
        return std::nullopt;
    }
    // The text before the character, and what a flush adds to it: that is
    // what a one-call conversion writes before the replacement itself.
    size_t before = 0;
    probe_call(probe, data, stop.offset, scratch, ret, before);
    char* o = scratch.data();
    size_t oleft = scratch.size();
    probe.flush(o, oleft);
    before += scratch.size() - oleft;
    probe.reset();
    const size_t after = whole - std::min(whole, before);  // from the replacement on
    stop.keep = written - std::min(written, after);
    return stop;
}

// The n bytes at `from` (not yet accounted) were converted, some of them
// non-identically (or the call failed, so that its count is lost):
// reports and counts each such character, as the probe finds them.
void StreamConverter::find_non_identical(const char* from, size_t n, bool failed) {
    Converter& probe = *options_.probe;
    if (failed) {
        size_t ret = 0, written = 0;
        if (probe_call(probe, from, n, scratch_, ret, written) && ret == 0) return;
    }
    uint64_t line = line_;
    size_t counted = 0;  // newlines counted in [from, from + counted)
    each_non_identical(probe, from, n, [&](size_t offset, size_t length) {
        for (; counted < offset; ++counted)
            if (newline_[static_cast<unsigned char>(from[counted])]) ++line;
        Place place;
        place.offset = offset_ + offset;
        place.line = line;
        place.bytes.assign(from + offset, length);
        place.non_identical = true;
        if (scan_report_) report_illegal_before(from, offset);
        if (nonid_places_++ == 0) {
            first_nonid_offset_ = place.offset;
            first_nonid_line_ = place.line;
        }
        if (options_.on_place) options_.on_place(place);
        return true;
    });
}

// The end of the next call from data[pos] (probing_ calls): whole
// characters only, and no more than the output buffer's room holds.
size_t StreamConverter::call_end(const char* data, size_t pos, size_t len) {
    const size_t room = out_.size() - out_len_;
    const size_t most = room > 64 ? (room - 32) / out_per_byte_ : 16;
    if (len - pos > most) return whole_boundary(data, len, pos + most);
    // A character cut by the end of the piece waits for the next one.
    for (size_t k = 1; k <= 6 && k <= len - pos; ++k) {
        const unsigned char b = static_cast<unsigned char>(data[len - k]);
        if (b < 0x80) break;
        if (utf8_continuation(b)) continue;
        if (utf8_form_length(b) > k) return len - k;
        break;
    }
    return len;
}

// After a call that converted data[pos, pos + consumed) into the output
// from out_before on: when it converted a character non-identically, the
// stream stops before the first one (status set, true).
bool StreamConverter::stop_at_non_identical(const char* data, size_t pos, size_t consumed,
                                            size_t out_before, size_t written,
                                            StreamStatus& status) {
    const std::optional<NonIdenticalStop> stop =
        non_identical_stop(*options_.probe, data + pos, consumed, written);
    if (!stop) return false;
    out_len_ = out_before + stop->keep;
    account(data + pos, stop->offset);
    status = fail(StreamStatus::kNonIdentical, EILSEQ, data + pos + stop->offset, stop->length);
    error_.bytes.assign(data + pos + stop->offset, stop->length);
    // The converter went on past the character; it is left in the initial
    // state, as after a flush.
    conv_.reset();
    if (!drain()) {
        error_.status = StreamStatus::kWriteError;
        error_.err = errno;
        status = StreamStatus::kWriteError;
    }
    return true;
}

// Counts the places of illegal input in n bytes of UTF-8 at `from` (not yet
// accounted) that the converter took whole, reading its forms as the UTF-8
// reader does: a byte that begins no form is one bad character; a form whose
// continuation breaks ends with the byte that broke it; a form whose value
// is not allowed is bad for its whole length.
void StreamConverter::scan_places(const char* from, size_t n) {
    const auto* p = reinterpret_cast<const unsigned char*>(from);
    size_t i = 0;
    uint64_t line = line_;
    size_t counted = 0;  // newlines counted in [0, counted)
    while (i < n) {
        const unsigned b0 = p[i];
        size_t len = 1;
        bool bad = false;
        if (b0 >= 0x80) {
            const size_t want = utf8_form_length(static_cast<unsigned char>(b0));
            if (want == 0) {
                bad = true;
            } else if (i + 1 < n && !utf8_continuation(p[i + 1])) {
                bad = true;
                len = 2;
            } else {
                switch (b0) {
                    case 0xE0: bad = i + 1 < n && p[i + 1] < 0xA0; break;
                    case 0xED: bad = i + 1 < n && p[i + 1] > 0x9F; break;
                    case 0xF0: bad = i + 1 < n && p[i + 1] < 0x90; break;
                    case 0xF4: bad = i + 1 < n && p[i + 1] > 0x8F; break;
                    default: bad = b0 > 0xF4; break;
                }
                len = want;
                for (size_t k = 2; k < want && i + k < n; ++k)
                    if (!utf8_continuation(p[i + k])) {
                        bad = true;
                        len = k + 1;
                        break;
                    }
            }
        }
        if (bad) {
            if (!in_run_) {
                if (omitted_++ == 0) {
                    for (; counted < i; ++counted)
                        if (newline_[p[counted]]) ++line;
                    first_omitted_offset_ = offset_ + i;
                    first_omitted_line_ = line;
                }
            }
            if (scan_report_) {
                for (; counted < i; ++counted)
                    if (newline_[p[counted]]) ++line;
                found_.push_back({i, std::min(len, n - i), line});
            }
            in_run_ = true;
        } else {
            in_run_ = false;
        }
        i += std::min(len, n - i);
    }
}

// Gives on_place the illegal characters found in the call's input at
// `from` (see scan_report_) that begin before `end`.
void StreamConverter::report_illegal_before(const char* from, size_t end) {
    for (; found_next_ < found_.size() && found_[found_next_].offset < end; ++found_next_) {
        const Found& f = found_[found_next_];
        place_.offset = offset_ + f.offset;
        place_.line = f.line;
        place_.bytes.assign(from + f.offset, f.length);
        place_.non_identical = false;
        options_.on_place(place_);
    }
}

// Reads the n bytes of code page 935 at `from` (not yet accounted), which
// the converter took whole, as its reader does from the mode the input
// before left it in: SO enters double-byte mode, SI leaves it. In
// single-byte mode any other byte is a character; in double-byte mode a
// byte 0x40-0xFE begins a pair whose second byte, whatever it is (a shift
// byte too), ends it, illegal unless it is 0x40-0xFE as well, and any other
// byte is an illegal character by itself. A character is illegal too when
// the code page has no row for it (NUL excepted, which the converter passes
// through). Each illegal one is given to on_place and counted as
// skip_illegal counts it, which the place-by-place path would call for it;
// and the bytes are accounted for, as account() does, on the way.
void StreamConverter::report_cp935_places(const char* from, size_t n) {
    const auto* p = reinterpret_cast<const unsigned char*>(from);
    auto pair_byte = [](unsigned b) { return ebcdic::dbcs_byte(b); };
    auto maps = [this](uint32_t code) {
        uint32_t ucs4[16];
        int32_t len = 0;
        return cp935_lookup_(ucs4, &len, code) > 0;
    };
    uint64_t line = line_;  // at p[i]
    for (size_t i = 0; i < n;) {
        const unsigned b = p[i];
        if (b == kShiftOut || b == kShiftIn) {
            cp935_double_ = b == kShiftOut;
            line += newline_[b];
            ++i;
            continue;
        }
        size_t len = 1;
        bool legal;
        if (!cp935_double_) {
            legal = b == 0 || maps(b);
        } else if (!pair_byte(b) || i + 1 == n) {
            legal = false;  // (the converter takes no lead byte without its trail byte)
        } else {
            len = 2;
            legal = pair_byte(p[i + 1]) && maps(b << 8 | p[i + 1]);
        }
        if (legal) {
            in_run_ = false;
        } else {
            if (!in_run_ && omitted_++ == 0) {
                first_omitted_offset_ = offset_ + i;
                first_omitted_line_ = line;
            }
            in_run_ = true;
            place_.offset = offset_ + i;
            place_.line = line;
            place_.bytes.assign(from + i, len);
            place_.non_identical = false;
            options_.on_place(place_);
        }
        line += newline_[b] + (len == 2 ? newline_[p[i + 1]] : 0);
        i += len;
    }
    offset_ += n;
    line_ = line;
}

// Drops the U+FFFD markers from the n output bytes at out (see
// StreamOptions::Places::kCount), counting each run of them as one place;
// returns the bytes left.
size_t StreamConverter::strip_markers(char* out, size_t n) {
    size_t to = 0, from = 0;
    while (from < n) {
        const void* hit = std::memchr(out + from, 0xEF, n - from);
        size_t at = hit ? static_cast<size_t>(static_cast<const char*>(hit) - out) : n;
        const bool marker = at + 3 <= n && std::memcmp(out + at, "\xEF\xBF\xBD", 3) == 0;
        const size_t keep = marker ? at : std::min(n, at + 1);
        if (keep > from) {
            if (to != from) std::memmove(out + to, out + from, keep - from);
            to += keep - from;
            after_marker_ = false;
        }
        from = keep;
        if (marker) {
            if (!after_marker_) ++omitted_;
            after_marker_ = true;
            from += 3;
        }
    }
    return to;
}

StreamStatus StreamConverter::commit(size_t n) {
    if (failed_) return error_.status;
    if (n > options_.piece_size) n = options_.piece_size;
    if (options_.newline_swap == NewlineSwap::kInput)
        swap_ebcdic_newlines(in_.data() + tail_, n, in_double_);
    const char* data = in_.data();
    const size_t len = tail_ + n;
    size_t pos = 0;
    if (bom_pending_) {
        static const char kBom[] = "\xEF\xBB\xBF";
        if (len < 3 && std::memcmp(data, kBom, len) == 0) {
            tail_ = len;  // perhaps a mark: wait for the rest
            return StreamStatus::kOk;
        }
        bom_pending_ = false;
        if (std::memcmp(data, kBom, 3) == 0) {
            pos = 3;
            offset_ += 3;
        }
    }
    while (pos < len) {
        const char* p = data + pos;
        size_t end = len;
        if (whole_calls_) {
            if (out_.size() - out_len_ < out_.size() / 2 && out_len_ > 0 && !drain())
                return fail(StreamStatus::kWriteError, errno);
            end = whole_next_ ? len : call_end(data, pos, len);
            whole_next_ = false;
            if (end == pos) break;  // a cut character: carried
        }
        const bool windowed = window_ != 0 && end - pos > window_;
        if (windowed) end = pos + window_;
        size_t left = end - pos;
        char* o = out_.data() + out_len_;
        size_t oleft = out_.size() - out_len_;
        Result r = conv_.convert(p, left, o, oleft);
        // Markers stripped may leave nothing of a full buffer: still progress.
        const bool took = r.consumed > 0 || r.written > 0;
        if (markers_) r.written = strip_markers(out_.data() + out_len_, r.written);
        if (window_ != 0 && (r.ok() || r.err == EINVAL || r.err == E2BIG))
            window_ = window_ >= options_.piece_size ? 0 : 2 * window_;
        if (scan_report_) {
            // The illegal characters first, so that the non-identical ones
            // are reported in order among them.
            found_.clear();
            found_next_ = 0;
            scan_places(data + pos, r.consumed);
            if (r.consumed > 0 && (!r.ok() || r.ret > 0))
                find_non_identical(data + pos, r.consumed, !r.ok());
            report_illegal_before(data + pos, r.consumed);
        } else if (probing_ && r.consumed > 0 && (!r.ok() || r.ret > 0)) {
            if (options_.stop_non_identical) {
                StreamStatus s = StreamStatus::kOk;
                if (stop_at_non_identical(data, pos, r.consumed, out_len_, r.written, s)) return s;
            } else {
                // A failed call's count of non-identical bytes is lost: look anyway.
                find_non_identical(data + pos, r.consumed, !r.ok());
            }
        }
        if (cp935_report_) {
            report_cp935_places(data + pos, r.consumed);
        } else if (scan_places_) {
            if (!scan_report_) scan_places(data + pos, r.consumed);
            const bool run = in_run_;
            account(data + pos, r.consumed);
            in_run_ = run;
        } else {
            account(data + pos, r.consumed);
        }
        pos += r.consumed;
        out_len_ += r.written;
        if (r.ok()) {
            // Success means all input was taken; anything else would loop.
            if (r.consumed == 0)
                return fail(StreamStatus::kConverterError, EIO, data + pos, len - pos);
            continue;
        }
        if (r.err == EINVAL) {
            // A form cut where the call ended, not where the piece does: the
            // next call goes on (a bad form may take the bytes after it).
            if (windowed) continue;
            if (end < len) {
                whole_next_ = true;
                continue;
            }
            break;  // a character continues in the next piece
        }
        if (r.err == E2BIG) {
            if (out_len_ == 0 && took) continue;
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
        OutputRoom room(*this);
        flush_all(conv_, room);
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
    OutputRoom room(*this);
    if (const int err = flush_all(conv_, room)) {
        if (room.sink_failed) return fail(StreamStatus::kWriteError, err);
        s = fail(StreamStatus::kConverterError, err);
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
    // The next text starts in single-byte mode.
    in_double_ = out_double_ = cp935_double_ = false;
    return StreamStatus::kOk;
}

StreamStatus StreamConverter::drain_output() {
    if (failed_) return error_.status;
    if (!drain()) return fail(StreamStatus::kWriteError, errno);
    return StreamStatus::kOk;
}

StreamStatus StreamConverter::write_output(const char* data, size_t len) {
    if (failed_) return error_.status;
    after_marker_ = false;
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
