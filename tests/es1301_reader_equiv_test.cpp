// The code page 935 reader takes its common cases in straight code before
// the byte-by-byte state machine; both must give the same result for every
// input: every sequence of one to three bytes and a random sample of longer
// ones, from either shift state, with and without the raw-byte record.
#include <gtest/gtest.h>

#include <cstring>
#include <random>
#include <string>
#include <vector>

#include "IBM-ES1301.h"

namespace {

constexpr unsigned char kRawFill = 0xEE;
constexpr uint32_t kRawPreset = 5;

// The state a read starts from: reading state, and for the record the
// shift state at the pass's start and the one kept before shift bytes.
struct Start {
    es1301_mode mode;
    es1301_shift saved_shift;
    es1301_shift pending;
    uint32_t behavior;
};

es1301_shift shift_of(es1301_mode m) {
    return m == es1301_mode::double_byte ? es1301_shift::double_byte : es1301_shift::single_byte;
}

struct Outcome {
    size_t ret;
    int err;
    uint32_t inc;
    es1301_udata block;
    uint32_t raw_len;
    unsigned char raw_bytes[sizeof(conv_state::raw_bytes)];
};

template <bool Shortcuts>
Outcome read_once(const Start& s, const unsigned char* in, size_t n) {
    es1301_udata block{};
    block.curr_states._cstate = s.mode;
    block.curr_states._rstate = s.mode;
    block.curr_states._sstate = shift_of(s.mode);
    block.curr_states._pstate = s.pending;
    block.saved_states = block.curr_states;
    block.saved_states._sstate = s.saved_shift;
    block.saved_states._pstate = es1301_shift::none;
    conv_state st{};
    st.behavior = s.behavior;
    st.from_enc_udata = &block;
    std::memset(st.raw_bytes, kRawFill, sizeof(st.raw_bytes));
    st.raw_len = kRawPreset;
    Outcome o{};
    o.inc = INC_NONE;
    o.ret = es1301_detail::read_char<Shortcuts>(&st, in, n, &o.inc);
    o.err = st._errno;
    o.block = block;
    o.raw_len = st.raw_len;
    std::memcpy(o.raw_bytes, st.raw_bytes, sizeof(o.raw_bytes));
    return o;
}

uint32_t word(const es1301_states& s) {
    uint32_t w;
    std::memcpy(&w, &s, sizeof(w));
    return w;
}

// Empty when both paths agree, else what differs.
std::string compare(const Start& s, const unsigned char* in, size_t n) {
    const Outcome a = read_once<true>(s, in, n);
    const Outcome b = read_once<false>(s, in, n);
    std::string diff;
    if (a.ret != b.ret) diff += " count";
    if (a.err != b.err) diff += " error";
    if (a.inc != b.inc) diff += " inc";
    if (word(a.block.curr_states) != word(b.block.curr_states) ||
        word(a.block.saved_states) != word(b.block.saved_states))
        diff += " state";
    if (a.raw_len != b.raw_len || std::memcmp(a.raw_bytes, b.raw_bytes, sizeof(a.raw_bytes)) != 0)
        diff += " record";
    if (diff.empty()) return diff;
    std::string where = "input";
    static const char digits[] = "0123456789ABCDEF";
    for (size_t i = 0; i < n; ++i) {
        where += ' ';
        where += digits[in[i] >> 4];
        where += digits[in[i] & 0xF];
    }
    where +=
        s.mode == es1301_mode::double_byte ? " from double-byte mode" : " from single-byte mode";
    if (s.behavior) where += ", with record";
    return where + ": differs in" + diff;
}

std::vector<Start> plain_starts() {
    std::vector<Start> v;
    for (es1301_mode m : {es1301_mode::single_byte, es1301_mode::double_byte})
        for (uint32_t behavior : {0u, static_cast<uint32_t>(BHV_ILLEGAL_HEX)})
            v.push_back({m, shift_of(m), es1301_shift::none, behavior});
    return v;
}

TEST(Es1301ReaderPaths, AgreeOnEverySequenceOfOneToThreeBytes) {
    int failures = 0;
    for (const Start& s : plain_starts()) {
        unsigned char in[3];
        for (size_t n = 1; n <= 3; ++n) {
            const uint32_t count = 1u << (8 * n);
            for (uint32_t v = 0; v < count; ++v) {
                for (size_t i = 0; i < n; ++i) in[i] = static_cast<unsigned char>(v >> (8 * i));
                const std::string d = compare(s, in, n);
                if (!d.empty()) {
                    ADD_FAILURE() << d;
                    if (++failures == 10) return;
                }
            }
        }
    }
}

// Longer inputs made of the bytes the reader tells apart (shift bytes,
// double-byte bytes at and inside the range ends, others), from starts whose
// record state differs from the current one as well (shift bytes read
// alone earlier, or a pass that began in the other mode).
TEST(Es1301ReaderPaths, AgreeOnRandomLongerSequences) {
    static const unsigned char kinds[] = {0x0E, 0x0F, 0x40, 0x41, 0x4E, 0xFD,
                                          0xFE, 0x00, 0x05, 0x3F, 0xC1, 0xFF};
    std::mt19937 rng(1301);
    std::uniform_int_distribution<int> len(4, 12);
    std::uniform_int_distribution<int> pick(0, sizeof(kinds) - 1);
    std::uniform_int_distribution<int> any(0, 255);
    std::uniform_int_distribution<int> coin(0, 3);
    const es1301_shift shifts[] = {es1301_shift::none, es1301_shift::single_byte,
                                   es1301_shift::double_byte};
    int failures = 0;
    for (int round = 0; round < 300000; ++round) {
        Start s{};
        s.mode = coin(rng) & 1 ? es1301_mode::double_byte : es1301_mode::single_byte;
        s.saved_shift =
            coin(rng) == 0 ? shift_of(s.mode == es1301_mode::double_byte ? es1301_mode::single_byte
                                                                         : es1301_mode::double_byte)
                           : shift_of(s.mode);
        s.pending = shifts[coin(rng) % 3];
        s.behavior = coin(rng) & 1 ? static_cast<uint32_t>(BHV_NON_ID_HEX) : 0u;
        unsigned char in[12];
        const size_t n = static_cast<size_t>(len(rng));
        for (size_t i = 0; i < n; ++i)
            in[i] = coin(rng) == 0 ? static_cast<unsigned char>(any(rng)) : kinds[pick(rng)];
        const std::string d = compare(s, in, n);
        if (!d.empty()) {
            ADD_FAILURE() << d;
            if (++failures == 10) return;
        }
    }
}

}  // namespace
