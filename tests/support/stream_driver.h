// fuzz_stream and fuzz_records: the host library's stream and record
// converters, however their input is cut.
//
// check_stream: StreamConverter with the CLI's behaviour words (the module's
// bits and the stream's illegal_bits), the places handed to on_place (what
// --report prints; with a probe for the characters code page 935 lacks) and
// the newline swap. The input fed in pieces of any size, through output
// buffers of any size, must give the output, status, error and places of the
// whole input fed at once; from code page 935, the places the stream finds
// in the input the converter took in bulk must be those it finds handling
// each one alone (the same module bound, without the lookup of its codes
// that the stream reads from a loaded module). With restoration a cut goes
// only where no escape can be pending (after a byte that is no escape letter
// and no shift byte): a piece that ends in the start of an escape changes
// the result, as the module's contract says.
//
// check_records: RecordConverter (fixed-length records or descriptor words,
// trimmed or not) gives the same output, status and error however its input
// is cut; and without trimming, each record of a whole conversion is what one
// call over the record and the flush give, followed by the newline.
#pragma once

#include <algorithm>
#include <cerrno>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "icvhost/host.h"
#include "icvhost/records.h"
#include "icvhost/stream.h"
#include "split_driver.h"

namespace rel {

namespace stream_detail {

// The CLI's words: the module's behaviour bits and the stream's illegal_bits.
struct Word {
    const char* name;
    int conv_bits;
    int illegal_bits;
};
inline constexpr int kRestore = icvhost::kIllegalRestore | icvhost::kNonIdRestore;
inline const Word kWords[] = {
    {"(none)", 0, 0},
    {"-c", icvhost::kNonIdDiscard, icvhost::kIllegalDiscard},
    {"--substitute", 0, icvhost::kSubstituteInvalid},
    {"--hex", icvhost::kNonIdHex, icvhost::kIllegalHex},
    {"--restore", kRestore, 0},
    {"-c --restore", icvhost::kNonIdDiscard | kRestore, icvhost::kIllegalDiscard},
    {"--substitute --restore", kRestore, icvhost::kSubstituteInvalid},
    {"--hex --restore", icvhost::kNonIdHex | kRestore, icvhost::kIllegalHex},
};

inline std::optional<int> bits_or_default(int bits) {
    return bits != 0 ? std::optional<int>(bits) : std::nullopt;
}

// Letters of the escapes in the source's codes, and shift bytes: a cut right
// after one may leave an escape pending.
inline bool escape_or_shift(unsigned char b, bool utf8_source) {
    if (utf8_source)
        return b == 'I' || b == 'L' || b == 'N' || b == '-' || (b >= '0' && b <= '9') ||
               (b >= 'A' && b <= 'F') || (b >= 'a' && b <= 'f');
    return b == 0x0E || b == 0x0F || b == 0xC9 || b == 0xD3 || b == 0xD5 || b == 0x60 ||
           (b >= 0xF0 && b <= 0xF9) || (b >= 0xC1 && b <= 0xC6) || (b >= 0x81 && b <= 0x86);
}

// Piece sizes from a seed: 1 to max, a small generator of its own.
struct Cuts {
    uint32_t state;
    size_t max;
    size_t next() {
        state = state * 1103515245u + 12345u;
        return 1 + (state >> 16) % max;
    }
};

struct StreamRun {
    icvhost::StreamStatus status = icvhost::StreamStatus::kOk;
    icvhost::StreamError error;
    std::string out;
    std::vector<icvhost::Place> places;
    uint64_t omitted = 0, first_offset = 0, first_line = 0, consumed = 0, line = 0, nonid = 0;
};

inline std::string describe(const icvhost::Place& p) {
    return std::to_string(p.offset) + "/" + std::to_string(p.line) + "/" +
           split_detail::show(p.bytes) + (p.non_identical ? "/n" : "/i");
}

}  // namespace stream_detail

// Input: byte 0 the direction (bit 0: encoding), a probe for --report (bit
// 1), the newline swap (bit 2), the CLI word (bits 3-5) and the CLI's bulk
// path (bit 6: the module handles illegal input itself, places counted for
// -c, as without --report; its count and first place must also be the
// place-by-place path's, over the whole input); byte 1 the
// largest piece (1 to 128); byte 2 the output buffer (64 + 0 to 255 bytes:
// room for any one character's output, the longest hex form included); byte
// 3 the seed of the piece sizes; the rest the text.
inline std::string check_stream(const uint8_t* data, size_t size) {
    using namespace stream_detail;
    if (size < 4) return {};
    const bool encode = data[0] & 1;
    const bool report = data[0] & 2;
    const bool swap = data[0] & 4;
    const Word& word = kWords[(data[0] >> 3) & 7];
    const bool bulk = (data[0] & 64) && word.illegal_bits != 0;
    const size_t max_piece = 1 + data[1] % 128;
    const size_t out_size = 64 + data[2];
    const std::string in(reinterpret_cast<const char*>(data) + 4, size - 4);
    const auto& mod = split_detail::module(encode);

    auto run = [&](bool whole, bool in_bulk, const std::shared_ptr<const icvhost::Module>& m) {
        StreamRun r;
        icvhost::Converter conv = icvhost::Converter::open(m, bits_or_default(word.conv_bits));
        std::optional<icvhost::Converter> probe;
        icvhost::StreamOptions so;
        if (in_bulk)
            so.places = word.illegal_bits == icvhost::kIllegalDiscard
                            ? icvhost::StreamOptions::Places::kCount
                            : icvhost::StreamOptions::Places::kNone;
        // With restoration the pieces fed are the stream's pieces (feed()
        // cuts a longer one at its piece size, anywhere).
        const bool restoring = word.conv_bits & kRestore;
        so.piece_size = whole || restoring ? std::max<size_t>(in.size(), 1) : max_piece;
        so.output_size = whole ? 8 * in.size() + 64 : out_size;
        so.illegal_bits = word.illegal_bits;
        so.newline_bytes = encode ? std::string("\n") : std::string("\x25\x15", 2);
        if (swap) so.newline_swap = encode ? icvhost::NewlineSwap::kOutput : icvhost::NewlineSwap::kInput;
        if (!in_bulk) so.on_place = [&](const icvhost::Place& p) { r.places.push_back(p); };
        // The CLI's probe: for --report, and for the counts of -c and
        // --substitute into code page 935.
        const bool counts = word.illegal_bits == icvhost::kIllegalDiscard ||
                            word.illegal_bits == icvhost::kSubstituteInvalid;
        if (encode && (report || (bulk && counts))) {
            probe.emplace(icvhost::Converter::open(mod, bits_or_default(word.conv_bits)));
            so.probe = &*probe;
            so.count_non_identical = bulk && counts;
        }
        icvhost::StreamConverter stream(
            conv,
            [&](const char* d, size_t n) {
                r.out.append(d, n);
                return true;
            },
            so);
        Cuts cuts{data[3], max_piece};
        for (size_t at = 0; at < in.size() && r.status == icvhost::StreamStatus::kOk;) {
            size_t n = whole ? in.size() : std::min(cuts.next(), in.size() - at);
            // A piece ends where no escape can be pending (or at the end).
            if (restoring)
                while (at + n < in.size() &&
                       escape_or_shift(static_cast<unsigned char>(in[at + n - 1]), encode))
                    ++n;
            r.status = stream.feed(in.data() + at, n);
            at += n;
        }
        if (r.status == icvhost::StreamStatus::kOk) r.status = stream.finish();
        r.error = stream.error();
        r.omitted = stream.omitted_places();
        r.first_offset = stream.first_omitted_offset();
        r.first_line = stream.first_omitted_line();
        r.consumed = stream.consumed();
        r.line = stream.line();
        r.nonid = stream.non_identical_places();
        return r;
    };
    const StreamRun want = run(true, bulk, mod);
    const StreamRun got = run(false, bulk, mod);
    const std::string where = std::string(encode ? " encoding" : " decoding") + ", " + word.name +
                              (report ? ", report" : "") + (bulk ? ", bulk" : "") +
                              (swap ? ", swap" : "") +
                              ", pieces up to " + std::to_string(max_piece) + ", output " +
                              std::to_string(out_size) + ", text " + split_detail::show(in);
    if (got.status != want.status)
        return "status " + std::to_string(int(got.status)) + ", whole " +
               std::to_string(int(want.status)) + where;
    if (got.out != want.out)
        return "output " + split_detail::show(got.out) + ", whole " + split_detail::show(want.out) +
               where;
    if (want.status != icvhost::StreamStatus::kOk) {
        const icvhost::StreamError& a = got.error;
        const icvhost::StreamError& b = want.error;
        if (a.err != b.err || a.offset != b.offset || a.line != b.line || a.bytes != b.bytes)
            return "error " + std::to_string(a.err) + " at " + std::to_string(a.offset) + "/" +
                   std::to_string(a.line) + " " + split_detail::show(a.bytes) + ", whole " +
                   std::to_string(b.err) + " at " + std::to_string(b.offset) + "/" +
                   std::to_string(b.line) + " " + split_detail::show(b.bytes) + where;
    } else if (got.consumed != in.size() || got.line != want.line) {
        return "consumed " + std::to_string(got.consumed) + " line " + std::to_string(got.line) +
               ", whole line " + std::to_string(want.line) + where;
    }
    if (got.places.size() != want.places.size())
        return std::to_string(got.places.size()) + " places, whole " +
               std::to_string(want.places.size()) + where;
    for (size_t i = 0; i < got.places.size(); ++i)
        if (describe(got.places[i]) != describe(want.places[i]))
            return "place " + std::to_string(i) + " " + describe(got.places[i]) + ", whole " +
                   describe(want.places[i]) + where;
    if (got.omitted != want.omitted || got.first_offset != want.first_offset ||
        got.first_line != want.first_line)
        return "omitted " + std::to_string(got.omitted) + " first at " +
               std::to_string(got.first_offset) + ", whole " + std::to_string(want.omitted) +
               " first at " + std::to_string(want.first_offset) + where;
    if (got.nonid != want.nonid)
        return "lacking " + std::to_string(got.nonid) + ", whole " + std::to_string(want.nonid) +
               where;
    // The bulk path counts as the place-by-place one (the CLI's warning is
    // the same with and without --report).
    if (bulk && word.illegal_bits == icvhost::kIllegalDiscard &&
        want.status == icvhost::StreamStatus::kOk) {
        const StreamRun each = run(true, false, mod);
        if (each.out != want.out || each.omitted != want.omitted ||
            (want.omitted > 0 && (each.first_offset != want.first_offset ||
                                  each.first_line != want.first_line)) ||
            (encode && report && each.nonid != want.nonid))
            return "bulk omitted " + std::to_string(want.omitted) + " first at " +
                   std::to_string(want.first_offset) + "/" + std::to_string(want.first_line) +
                   " lacking " + std::to_string(want.nonid) + ", place by place " +
                   std::to_string(each.omitted) + " first at " + std::to_string(each.first_offset) +
                   "/" + std::to_string(each.first_line) + " lacking " +
                   std::to_string(each.nonid) + " output " + split_detail::show(each.out) + where;
    }
    // The report from code page 935 input: the stream finds the places in
    // the input the converter took in bulk; with the module bound (no file,
    // so no lookup of its codes for the stream) it handles each place alone.
    // Both give the same places, output, status and error.
    if (!encode && !bulk && word.illegal_bits != 0 && !(word.conv_bits & kRestore)) {
        static const auto bound = icvhost::Module::bind(mod->entry(), mod->name());
        const StreamRun each = run(false, false, bound);
        if (each.status != got.status || each.out != got.out ||
            each.error.offset != got.error.offset || each.error.line != got.error.line ||
            each.error.bytes != got.error.bytes || each.places.size() != got.places.size() ||
            each.omitted != got.omitted || each.first_offset != got.first_offset ||
            each.first_line != got.first_line)
            return "found places " + std::to_string(got.places.size()) + " omitted " +
                   std::to_string(got.omitted) + " first at " + std::to_string(got.first_offset) +
                   " status " + std::to_string(int(got.status)) + " output " +
                   split_detail::show(got.out) + ", place by place " +
                   std::to_string(each.places.size()) + " omitted " +
                   std::to_string(each.omitted) + " first at " +
                   std::to_string(each.first_offset) + " status " +
                   std::to_string(int(each.status)) + " output " + split_detail::show(each.out) +
                   where;
        for (size_t i = 0; i < got.places.size(); ++i)
            if (describe(got.places[i]) != describe(each.places[i]))
                return "found place " + std::to_string(i) + " " + describe(got.places[i]) +
                       ", place by place " + describe(each.places[i]) + where;
    }
    return {};
}

// Input: byte 0 the format (bit 0: descriptor words), trim (bit 1), stop at
// a record ending in double-byte mode (bit 2) and the CLI word (bits 3-5);
// byte 1 the record length (1 to 64); byte 2 the stream's piece (1 to 256);
// byte 3 the seed of the cuts of the input; the rest the code page 935 input.
inline std::string check_records(const uint8_t* data, size_t size) {
    using namespace stream_detail;
    if (size < 4) return {};
    const bool rdw = data[0] & 1;
    const bool trim = data[0] & 2;
    const bool stop = data[0] & 4;
    const Word& word = kWords[(data[0] >> 3) & 7];
    const size_t length = 1 + data[1] % 64;
    const size_t piece = 1 + data[2];
    const std::string in(reinterpret_cast<const char*>(data) + 4, size - 4);
    const auto& mod = split_detail::module(false);

    struct RecordRun {
        icvhost::RecordStatus status = icvhost::RecordStatus::kOk;
        icvhost::RecordError error;
        icvhost::StreamError stream_error;
        std::string out;
        uint64_t record = 0, open_shift = 0, first_open_shift = 0;
    };
    auto run = [&](bool whole) {
        RecordRun r;
        icvhost::Converter conv = icvhost::Converter::open(mod, bits_or_default(word.conv_bits));
        icvhost::StreamOptions so;
        so.piece_size = piece;
        so.illegal_bits = word.illegal_bits;
        so.newline_bytes.clear();
        icvhost::StreamConverter stream(
            conv,
            [&](const char* d, size_t n) {
                r.out.append(d, n);
                return true;
            },
            so);
        icvhost::RecordOptions ro;
        ro.format = rdw ? icvhost::RecordOptions::Format::kDescriptorWord
                        : icvhost::RecordOptions::Format::kFixed;
        ro.length = length;
        ro.trim = trim;
        ro.stop_at_open_shift = stop;
        {
            icvhost::RecordConverter records(stream, ro);
            Cuts cuts{data[3], 97};
            for (size_t at = 0; at < in.size() && r.status == icvhost::RecordStatus::kOk;) {
                const size_t n = whole ? in.size() : std::min(cuts.next(), in.size() - at);
                r.status = records.feed(in.data() + at, n);
                at += n;
            }
            if (r.status == icvhost::RecordStatus::kOk) r.status = records.finish();
            r.error = records.error();
            r.record = records.record();
            r.open_shift = records.open_shift_records();
            r.first_open_shift = records.first_open_shift_record();
        }
        r.stream_error = stream.error();
        return r;
    };
    const RecordRun want = run(true);
    const RecordRun got = run(false);
    const std::string where = std::string(rdw ? " descriptor words" : " fixed ") +
                              (rdw ? "" : std::to_string(length)) + (trim ? ", trim" : "") +
                              (stop ? ", stop at open shift" : "") + ", " + word.name +
                              ", piece " + std::to_string(piece) + ", input " +
                              split_detail::show(in);
    if (got.status != want.status)
        return "status " + std::to_string(int(got.status)) + ", whole " +
               std::to_string(int(want.status)) + where;
    if (got.out != want.out)
        return "output " + split_detail::show(got.out) + ", whole " + split_detail::show(want.out) +
               where;
    const icvhost::RecordError& a = got.error;
    const icvhost::RecordError& b = want.error;
    if (a.status != b.status || a.record != b.record || a.offset != b.offset || a.have != b.have ||
        a.want != b.want || a.descriptor_cut != b.descriptor_cut || a.bytes != b.bytes ||
        got.record != want.record || got.open_shift != want.open_shift ||
        got.first_open_shift != want.first_open_shift)
        return "record " + std::to_string(got.record) + " error at record " +
               std::to_string(a.record) + " offset " + std::to_string(a.offset) + ", whole " +
               std::to_string(want.record) + " error at record " + std::to_string(b.record) +
               " offset " + std::to_string(b.offset) + where;
    if (want.status == icvhost::RecordStatus::kStream) {
        const icvhost::StreamError& x = got.stream_error;
        const icvhost::StreamError& y = want.stream_error;
        if (x.status != y.status || x.err != y.err || x.offset != y.offset || x.bytes != y.bytes)
            return "stream error " + std::to_string(x.err) + " at " + std::to_string(x.offset) +
                   ", whole " + std::to_string(y.err) + " at " + std::to_string(y.offset) + where;
    }

    // Record by record, one call and the flush each, without trimming; only
    // for a whole conversion (a failure is the stream's to describe), and
    // with restoration only where the stream takes each record in one piece
    // (a piece that ends in the start of an escape changes the result).
    if (trim || want.status != icvhost::RecordStatus::kOk) return {};
    const bool restoring = word.conv_bits & kRestore;
    std::string expect;
    size_t at = 0;
    while (at < in.size()) {
        size_t n = length;
        if (rdw) {
            const size_t total = (size_t(uint8_t(in[at])) << 8) | uint8_t(in[at + 1]);
            at += 4;
            n = total - 4;
        }
        const std::string rec = in.substr(at, n);
        at += n;
        if (restoring && rec.size() > piece) return {};
        icvhost::Converter conv =
            icvhost::Converter::open(mod, bits_or_default(word.conv_bits | word.illegal_bits));
        std::string out(8 * rec.size() + 64, '\0');
        const char* ip = rec.data();
        size_t il = rec.size();
        char* op = out.data();
        size_t ol = out.size();
        if (!rec.empty() && !conv.convert(ip, il, op, ol).ok())
            return "record at " + std::to_string(at - n) + " fails in one call" + where;
        conv.flush(op, ol);
        out.resize(out.size() - ol);
        expect += out + "\n";
    }
    if (want.out != expect)
        return "output " + split_detail::show(want.out) + ", record by record " +
               split_detail::show(expect) + where;
    return {};
}

}  // namespace rel
