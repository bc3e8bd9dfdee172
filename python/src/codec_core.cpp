// The conversion core of the Python extension (see codec_core.h).
#include "codec_core.h"

#include <cerrno>
#include <string_view>

namespace cp935py {

namespace {

constexpr unsigned char kSO = 0x0E;
constexpr unsigned char kSI = 0x0F;
constexpr int kHexBits = icvhost::kIllegalHex | icvhost::kNonIdHex;

bool is_shift(unsigned char b) { return b == kSO || b == kSI; }

// Drops whatever a converter writes for bytes fed only to move its state.
void feed_silently(icvhost::Converter& conv, const unsigned char* in, size_t len) {
    char scratch[256];
    const char* p = reinterpret_cast<const char*>(in);
    while (len > 0) {
        char* o = scratch;
        size_t oleft = sizeof scratch;
        icvhost::Result r = conv.convert(p, len, o, oleft);
        if (r.ok() || r.err == E2BIG) continue;
        break;  // illegal or cut input: the caller's bytes are well formed
    }
}

}  // namespace

RunResult run(icvhost::Converter& conv, const unsigned char* in, size_t len, Buf& out,
              size_t room_hint) {
    RunResult rr;
    const char* p = reinterpret_cast<const char*>(in);
    size_t left = len;
    out.reserve_room(room_hint < 64 ? 64 : room_hint);
    for (;;) {
        char* o = out.tail();
        size_t oleft = out.room();
        icvhost::Result r = conv.convert(p, left, o, oleft);
        out.advance(r.written);
        rr.consumed += r.consumed;
        if (r.ok()) break;
        if (r.err == E2BIG) {
            // Room for the rest at the rate so far, at least double the buffer.
            const size_t done = rr.consumed == 0 ? 1 : rr.consumed;
            const size_t est = static_cast<size_t>(static_cast<double>(out.size()) / done * left);
            out.reserve_room(est + 64 > out.capacity() ? est + 64 : out.capacity());
            continue;
        }
        rr.err = r.err;
        break;
    }
    return rr;
}

int flush(icvhost::Converter& conv, Buf& out) {
    out.reserve_room(64);
    for (;;) {
        char* o = out.tail();
        size_t oleft = out.room();
        icvhost::Result r = conv.flush(o, oleft);
        out.advance(r.written);
        if (r.ok()) return 0;
        if (r.err != E2BIG) return r.err;
        out.reserve_room(out.capacity());
    }
}

int probe_state(icvhost::Converter& conv, int behavior) {
    static const unsigned char probe[] = {0x41, 0x30};
    conv.set_behavior(icvhost::kIllegalHex);
    char buf[64];
    const char* p = reinterpret_cast<const char*>(probe);
    size_t left = sizeof probe;
    char* o = buf;
    size_t oleft = sizeof buf;
    icvhost::Result r = conv.convert(p, left, o, oleft);
    conv.reset();
    conv.set_behavior(behavior);
    if (!r.ok() || left != 0) return kStateUnknown;
    const std::string_view got(buf, r.written);
    int s = kStateUnknown;
    if (got == "IL--41\xC2\x90") {
        s = kStateSingle;
    } else if (got == "IL--0FIL--41\xC2\x90") {
        s = kStateSingleAfterSI;
    } else if (got == "IL--41IL--30") {
        s = kStateDouble;
    } else if (got == "IL--0EIL--41IL--30") {
        s = kStateDoubleAfterSO;
    }
    // Without a hex form the mode before shift bytes changes nothing (and the
    // reader does not keep it).
    if (s != kStateUnknown && !(behavior & kHexBits)) s &= 1;
    return s;
}

void enter_state(icvhost::Converter& conv, int s) {
    static const unsigned char so[] = {kSO};
    static const unsigned char so_dbcs[] = {kSO, 0x40, 0x40};
    static const unsigned char so_dbcs_si[] = {kSO, 0x40, 0x40, kSI};
    switch (s) {
        case kStateDoubleAfterSO: feed_silently(conv, so, sizeof so); break;
        case kStateSingleAfterSI: feed_silently(conv, so_dbcs_si, sizeof so_dbcs_si); break;
        case kStateDouble: feed_silently(conv, so_dbcs, sizeof so_dbcs); break;
        default: break;
    }
}

size_t illegal_span(icvhost::Converter& conv, int behavior, const unsigned char* in, size_t len) {
    conv.set_behavior(icvhost::kIllegalDiscard);
    // Byte by byte, so that the discard takes this character and nothing
    // after it: shift bytes in front are taken one at a time, the data bytes
    // together (a lead byte alone is cut input and stays).
    size_t pos = 0;
    size_t k = 1;
    char scratch[64];
    while (pos + k <= len) {
        const char* p = reinterpret_cast<const char*>(in + pos);
        size_t left = k;
        char* o = scratch;
        size_t oleft = sizeof scratch;
        icvhost::Result r = conv.convert(p, left, o, oleft);
        if (r.consumed > 0) {
            bool data = false;
            for (size_t i = 0; i < r.consumed; ++i) data = data || !is_shift(in[pos + i]);
            pos += r.consumed;
            k = 1;
            if (data) break;
            continue;
        }
        if (r.err == EINVAL) {
            ++k;
            continue;
        }
        break;
    }
    conv.set_behavior(behavior);
    if (pos == 0) pos = 1;  // never an empty span
    return pos;
}

void swap_newlines_utf8(const char* in, size_t len, Buf& out) {
    out.reserve_room(len + len / 2 + 16);
    size_t i = 0;
    while (i < len) {
        // Copy the stretch up to the next candidate byte in one go.
        size_t j = i;
        while (j < len && in[j] != '\n' && in[j] != '\xC2') ++j;
        out.reserve_room(j - i + 2);
        std::memcpy(out.tail(), in + i, j - i);
        out.advance(j - i);
        if (j == len) break;
        if (in[j] == '\n') {
            out.reserve_room(2);
            out.tail()[0] = '\xC2';
            out.tail()[1] = '\x85';
            out.advance(2);
            i = j + 1;
        } else if (j + 1 < len && in[j + 1] == '\x85') {
            out.reserve_room(1);
            out.tail()[0] = '\n';
            out.advance(1);
            i = j + 2;
        } else {
            out.reserve_room(1);
            out.tail()[0] = in[j];
            out.advance(1);
            i = j + 1;
        }
    }
}

void swap_newlines_tail(Buf& out, size_t from, Buf& scratch) {
    scratch.clear();
    swap_newlines_utf8(out.data() + from, out.size() - from, scratch);
    out.resize(from);
    out.append(scratch.data(), scratch.size());
}

BlockStart guess_block_start(const unsigned char* in, size_t cut, size_t lookback) {
    BlockStart bs;
    bs.cut = cut;
    const size_t stop = cut > lookback ? cut - lookback : 0;
    for (size_t i = cut; i > stop; --i) {
        const unsigned char b = in[i - 1];
        if (b == kSI) {
            bs.state = kStateSingle;
            return bs;
        }
        if (b == kSO) {
            const size_t after = i;  // first byte after the SO
            bs.cut = cut - ((cut - after) & 1);
            bs.state = bs.cut == after ? kStateDoubleAfterSO : kStateDouble;
            return bs;
        }
    }
    bs.state = kStateSingle;
    return bs;
}

namespace {

// Offset of the first byte at or after pos that is not a shift byte (the
// offset iconv935 reports), or pos when there is none.
size_t char_offset(const unsigned char* in, size_t len, size_t pos) {
    size_t i = pos;
    while (i < len && is_shift(in[i])) ++i;
    return i < len ? i : pos;
}

}  // namespace

BlockResult convert_block(const std::shared_ptr<const icvhost::Module>& module, int behavior,
                          bool lf, int state, const unsigned char* in, size_t len, bool last,
                          Buf& out) {
    BlockResult br;
    icvhost::Converter conv = icvhost::Converter::open(module, behavior);
    enter_state(conv, state);
    const size_t from = out.size();
    RunResult rr = run(conv, in, len, out, len + len / 2 + 64);
    br.consumed = rr.consumed;
    if (rr.err == EILSEQ || (rr.err == EINVAL && last)) {
        br.err = rr.err;
        br.err_offset = char_offset(in, len, rr.consumed);
    } else if (rr.err != 0 && rr.err != EINVAL) {
        throw icvhost::Error("conversion failed", rr.err);
    }
    const bool restore = behavior & (icvhost::kIllegalRestore | icvhost::kNonIdRestore);
    if (br.err == 0 && last) {
        // The end of the input: output the converter still holds.
        flush(conv, out);
    } else if (br.err == 0 && !restore) {
        br.end_state = probe_state(conv, behavior);
    } else if (br.err == 0) {
        // Anything the converter still holds is a restoration sequence cut
        // by the block's end: then the end is not a clean point.
        Buf held;
        flush(conv, held);
        if (held.size() != 0) {
            br.end_state = kStateUnknown;
        } else {
            // The reader's state does not depend on restoration: a second
            // converter without it reaches the same state at the end.
            icvhost::Converter twin = icvhost::Converter::open(
                module, behavior & ~(icvhost::kIllegalRestore | icvhost::kNonIdRestore));
            enter_state(twin, state);
            Buf dropped;
            run(twin, in, br.consumed, dropped, br.consumed + 64);
            br.end_state = probe_state(twin, behavior);
        }
    }
    if (lf) {
        Buf scratch;
        swap_newlines_tail(out, from, scratch);
    }
    return br;
}

}  // namespace cp935py
