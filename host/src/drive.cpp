// Driving a converter (see drive.h).
#include "icvhost/drive.h"

#include <cerrno>
#include <string_view>

#include "ebcdic_bytes.h"

namespace icvhost {

namespace {

// Drives a converter over whole buffers and works out or sets its shift state. convert_all and
// flush_all call the converter until it stops asking for room, and feed_dropping_output throws the
// result away. step_over_illegal gets past one character under a temporary behaviour word, using
// the table from shift_bytes to tell shifts from characters. The read functions learn the state
// from output they provoke, which uses the state up; the enter functions build a state by feeding
// a few bytes.
struct ShiftTables {
    bool none[256] = {};
    bool cp935[256] = {};
    ShiftTables() { cp935[ebcdic::SO] = cp935[ebcdic::SI] = true; }
};
const ShiftTables kShiftTables;

}  // namespace

// Transliteration is tested first because its 12 exceeds the 6 of a hex form such as IL--41, so a
// word with both bits gets the larger bound.
size_t max_output_per_byte(Direction direction, int behavior) {
    if (direction == Direction::kEncode && (behavior & kNonIdTranslit)) return 12;
    if (behavior & (kIllegalHex | kNonIdHex)) return 6;
    return direction == Direction::kDecode ? 3 : 2;
}

size_t max_output(Direction direction, size_t n, int behavior) {
    return max_output_per_byte(direction, behavior) * n + 16;
}

// convert moves p and left on by reference, so a retry after E2BIG resumes where the last call
// stopped. On failure o.consumed tells how far the input got.
Outcome convert_all(Converter& conv, const char* in, size_t len, OutputSpace& out) {
    Outcome o;
    size_t written = 0;
    const char* p = in;
    size_t left = len;
    for (;;) {
        char* dst = out.tail();
        size_t room = out.room();
        const Result r = conv.convert(p, left, dst, room);
        out.advance(r.written);
        written += r.written;
        o.consumed += r.consumed;
        if (r.ok()) {
            o.ret += r.ret;
            break;
        }
        if (r.err != E2BIG) {
            o.err = r.err;
            break;
        }
        // Room for the rest at the rate so far.
        const size_t done = o.consumed == 0 ? 1 : o.consumed;
        // With 300 bytes written for 100 consumed and 50 left this asks for 300 / 100 * 50 + 64 =
        // 214. The 64 keeps the request above zero when nothing has been written yet.
        const size_t want =
            static_cast<size_t>(static_cast<double>(written) / static_cast<double>(done) *
                                static_cast<double>(left)) +
            64;
        if (!out.more_room(want)) {
            o.err = errno != 0 ? errno : ENOMEM;
            break;
        }
    }
    return o;
}

int flush_all(Converter& conv, OutputSpace& out) {
    for (;;) {
        char* dst = out.tail();
        size_t room = out.room();
        const Result r = conv.flush(dst, room);
        out.advance(r.written);
        if (r.ok()) return 0;
        if (r.err != E2BIG) return r.err;
        if (!out.more_room(64)) return errno != 0 ? errno : ENOMEM;
    }
}

bool feed_dropping_output(Converter& conv, const char* in, size_t len) {
    Discard dropped;
    return convert_all(conv, in, len, dropped).err == 0;
}

const bool* shift_bytes(Direction input_of) {
    return input_of == Direction::kDecode ? kShiftTables.cp935 : kShiftTables.none;
}

// Offers one byte, then two and so on, so that the converter stops after a single character. It
// counts as taken once there is output or a consumed byte is no shift byte; with a null table any
// consumed byte counts.
Step step_over_illegal(Converter& conv, const char* in, size_t len, int bits, int after,
                       const bool* shift, OutputSpace& out) {
    Step st;
    Result r = conv.set_behavior(bits);
    if (!r.ok()) {
        st.err = r.err;
        return st;
    }
    for (size_t k = 1; k <= len - st.consumed && !st.took && st.err == 0;) {
        const char* p = in + st.consumed;
        size_t left = k;
        char* o = out.tail();
        size_t oleft = out.room();
        r = conv.convert(p, left, o, oleft);
        out.advance(r.written);
        // Shift bytes taken alone are not the character: go on after them.
        bool took = r.written > 0;
        for (size_t i = 0; i < r.consumed && !took; ++i)
            took = shift == nullptr || !shift[static_cast<unsigned char>(in[st.consumed + i])];
        st.consumed += r.consumed;
        st.took = took;
        // Only shift bytes went in, so the trial length starts over at one behind them.
        if (r.consumed > 0 && !took) {
            k = 1;
        } else if (r.ok() || r.err == EINVAL) {
            ++k;
        } else if (r.err == E2BIG) {
            if (!out.more_room(256)) {
                st.err = errno != 0 ? errno : E2BIG;
                st.no_room = true;
            }
        } else {
            st.err = r.err;
        }
    }
    // Runs after a failed step too, so that the temporary bits do not stay; the step's own error
    // wins over one from here.
    r = conv.set_behavior(after);
    if (st.err == 0 && !r.ok()) st.err = r.err;
    return st;
}

// Single-byte mode shows 0x41 as IL--41 and turns 0x30 into U+0090 (C2 90), while double-byte mode
// gives both bytes in hex. The probe ends in a reset, so a caller that goes on converting must
// enter the state again.
int read_reader_state(Converter& conv, int behavior) {
    static const char probe[] = {0x41, 0x30};
    conv.set_behavior(kIllegalHex);
    char buf[64];
    const char* p = probe;
    size_t left = sizeof probe;
    char* o = buf;
    size_t oleft = sizeof buf;
    const Result r = conv.convert(p, left, o, oleft);
    conv.reset();
    conv.set_behavior(behavior);
    if (!r.ok() || left != 0) return kReaderUnknown;
    const std::string_view got(buf, r.written);
    int s = kReaderUnknown;
    if (got == "IL--41\xC2\x90") {
        s = kReaderSingle;
    } else if (got == "IL--0FIL--41\xC2\x90") {
        s = kReaderSingleAfterSI;
    } else if (got == "IL--41IL--30") {
        s = kReaderDouble;
    } else if (got == "IL--0EIL--41IL--30") {
        s = kReaderDoubleAfterSO;
    }
    // Without a hex form the mode before shift bytes changes nothing (and the
    // reader does not keep it).
    if (s != kReaderUnknown && !(behavior & (kIllegalHex | kNonIdHex))) s &= 1;
    return s;
}

// Expects a converter in its initial state, since kReaderSingle feeds nothing. kReaderDouble adds
// a whole character so that SO is no longer the last byte read.
void enter_reader_state(Converter& conv, int s) {
    using ebcdic::SI, ebcdic::SO, ebcdic::SPACE;
    static const char so[] = {SO};
    static const char so_dbcs[] = {SO, SPACE, SPACE};  // the ideographic space
    static const char so_dbcs_si[] = {SO, SPACE, SPACE, SI};
    switch (s) {
        case kReaderDoubleAfterSO: feed_dropping_output(conv, so, sizeof so); break;
        case kReaderSingleAfterSI: feed_dropping_output(conv, so_dbcs_si, sizeof so_dbcs_si); break;
        case kReaderDouble: feed_dropping_output(conv, so_dbcs, sizeof so_dbcs); break;
        default: break;
    }
}

WriterState read_writer_state(Converter& conv) {
    char buf[64];
    char* o = buf;
    size_t room = sizeof buf;
    const Result r = conv.flush(o, room);
    const size_t n = sizeof buf - room;
    const auto* t = reinterpret_cast<const unsigned char*>(buf);
    WriterState w;
    // Flush output of one SI means double-byte mode, and SI SI means an open pair as well.
    // Anything beyond those bytes, or a failed flush, sets other.
    w.double_byte = n >= 1 && t[n - 1] == ebcdic::SI;
    w.open_pair = w.double_byte && n >= 2 && t[n - 2] == ebcdic::SI;
    w.other = !r.ok() || n > size_t(w.double_byte) + size_t(w.open_pair);
    return w;
}

void enter_double_byte(Converter& conv, bool open_pair) {
    static const char space[] = "\xE3\x80\x80";  // U+3000
    static const char space_and_lead[] = "\xE3\x80\x80IL--41";
    if (open_pair) feed_dropping_output(conv, space_and_lead, sizeof space_and_lead - 1);
    else feed_dropping_output(conv, space, sizeof space - 1);
}

}  // namespace icvhost
