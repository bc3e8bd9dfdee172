// The direct-call loop of the code page 935 -> UTF-8 pairing and the direct
// lookup index must give exactly what the descriptor-driven loop and the
// binary search over the table give.
#include <gtest/gtest.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <random>
#include <string>
#include <vector>

#include "IBM-CP935.h"
#include "IBM-ES1301.h"
#include "UTF-8.h"
#include "generic_iconv.h"
#include "generic_loop.h"
#include "iconv_common_impl.h"

namespace {

TEST(LookupIndex, AgreesWithBinarySearchForEveryCode) {
    // The six values past 0xFFFF have no row to find but tempt an index that looks at the low 16
    // bits alone: 0xFFFF4E4E would then pass for 0x4E4E, the double-byte code of U+5212.
    std::vector<uint32_t> codes;
    for (uint32_t c = 0; c <= 0xFFFF; ++c) codes.push_back(c);
    for (uint32_t c : {0x10000u, 0x14040u, 0x7FFFFFFFu, 0x80004040u, 0xFFFF4E4Eu, 0xFFFFFFFFu})
        codes.push_back(c);
    int hits = 0;
    for (uint32_t c : codes) {
        uint32_t expected = 0;
        const bool found =
            es1301_table_search({cp935_ucs2_tab.data(), CP935_UCS2_ROWS}, c, &expected);
        // Sentinels: a lookup that misses must leave both outputs as they were, which the else
        // branch checks.
        uint32_t ucs4 = 0xDEADBEEF;
        int32_t len = -7;
        const int r = cp935_inc_to_ucs4(&ucs4, &len, c);
        if (found) {
            ++hits;
            ASSERT_EQ(r, 4) << std::hex << c;
            ASSERT_EQ(ucs4, expected) << std::hex << c;
            ASSERT_EQ(len, 4);
        } else {
            ASSERT_EQ(r, 0) << std::hex << c;
            ASSERT_EQ(ucs4, 0xDEADBEEFu) << "output written for a code without a row";
            ASSERT_EQ(len, -7);
        }
    }
    // The codes are all different, so the count falls short if two rows share a key or a row out
    // of order is missed by the binary search.
    EXPECT_EQ(hits, CP935_UCS2_ROWS);
}

// A converter of the module's pairing: opened by the module's open, which
// registers the pairing's direct-call loop with the engine, or built by hand
// from the two descriptors; the slow one is run by the descriptor loop
// directly, so that the same input can go through either loop.
struct Converter {
    conv_state* st;
    Converter(uint32_t behavior, bool direct) {
        if (direct) {
            st = _icv_open();
            EXPECT_NE(st, reinterpret_cast<conv_state*>(-1));
            // Without a registered direct loop, both converters of a round could run the
            // descriptor loop and the comparison would prove nothing.
            EXPECT_NE(generic_direct_pairing(st), nullptr);
        } else {
            // Zeroed memory, so the hand-built state starts with nothing pending and no behaviour
            // bits before the two descriptors are set.
            st = static_cast<conv_state*>(std::calloc(1, sizeof(conv_state)));
            st->from_enc = &cp935_desc;
            st->to_enc = &utf8_desc;
            EXPECT_EQ(generic_iconv_open_with(st, nullptr), 1);
        }
        st->behavior = behavior;
    }
    ~Converter() {
        // The close call works on the state but leaves the block itself to the caller, so free
        // comes second, for states from either way of opening.
        _generic_iconv_close(st);
        std::free(st);
    }
};

struct CallResult {
    size_t ret;
    // Zero unless the call failed, so errno after a success takes no part in the comparison.
    int err;
    size_t consumed;
    size_t written;
    bool operator==(const CallResult&) const = default;
};

// Random code page 935 text with the things that take the slow paths:
// shift bytes in all places, illegal bytes, codes without rows, NULs and
// "IL--xx" / "NI--xx" escapes (EBCDIC), whole or broken.
std::vector<unsigned char> random_input(std::mt19937& rng) {
    static const unsigned char escapes[][6] = {
        {0xC9, 0xD3, 0x60, 0x60, 0xC3, 0xF3},  // IL--C3
        {0xD5, 0xC9, 0x60, 0x60, 0xF4, 0x81},  // NI--4a
        {0xC9, 0xD3, 0x60, 0x60, 0xF4, 0xC7},  // IL--4G
    };
    std::vector<unsigned char> v;
    const int n = std::uniform_int_distribution<int>(0, 60)(rng);
    std::uniform_int_distribution<int> pick(0, 99);
    std::uniform_int_distribution<int> byte(0, 255);
    // Follows the shift bytes written on purpose. A random byte may also be 0x0E or 0x0F, or half
    // a pair, and leaves this flag alone, so the text after it can be out of step with the
    // reader's mode.
    bool dbcs = false;
    for (int i = 0; i < n; ++i) {
        const int k = pick(rng);
        if (k < 8) {
            v.push_back(0x0E);
            dbcs = true;
        } else if (k < 16) {
            v.push_back(0x0F);
            dbcs = false;
        } else if (k < 22) {
            v.push_back(static_cast<unsigned char>(byte(rng)));
        } else if (k < 26) {
            // k is 22 to 25 here, so the entries picked are 1, 2, 0, 1. A length below 6 cuts the
            // escape short.
            const auto& e = escapes[k % 3];
            const int len = std::uniform_int_distribution<int>(1, 6)(rng);
            v.insert(v.end(), e, e + len);
        } else if (k < 27) {
            v.push_back(0x00);
        } else if (dbcs) {
            // Rows 165 to 9520 are taken as two-byte keys, written high byte first, and rows 0 to
            // 164 below as single bytes. Both ranges are inclusive and must follow the table if
            // its rows change.
            const code_pair& row =
                cp935_ucs2_tab[std::uniform_int_distribution<int>(165, 9520)(rng)];
            v.push_back(static_cast<unsigned char>(row.key >> 8));
            v.push_back(static_cast<unsigned char>(row.key));
        } else {
            v.push_back(static_cast<unsigned char>(
                cp935_ucs2_tab[std::uniform_int_distribution<int>(0, 164)(rng)].key));
        }
    }
    return v;
}

template <class Call>
CallResult call(Call&& conv, conv_state* st, const unsigned char* in, size_t inlen, char* out,
                size_t room) {
    const char* ip = reinterpret_cast<const char*>(in);
    size_t il = inlen;
    char* op = out;
    size_t ol = room;
    // A failing call that forgets to set errno reports 12345 instead of a leftover value.
    errno = 12345;
    const size_t r = conv(st, &ip, &il, &op, &ol);
    return {r, r == static_cast<size_t>(-1) ? errno : 0, inlen - il, room - ol};
}

void expect_same_state(const conv_state* a, const conv_state* b) {
    EXPECT_EQ(a->_errno, b->_errno);
    EXPECT_EQ(a->restored, b->restored);
    EXPECT_EQ(a->restore_len, b->restore_len);
    // Compared over the full array, not just restore_len bytes, so leftovers past the length must
    // agree too.
    EXPECT_EQ(0, std::memcmp(a->restore_buf, b->restore_buf, sizeof(a->restore_buf)));
    EXPECT_EQ(a->raw_len, b->raw_len);
    EXPECT_EQ(0, std::memcmp(a->raw_bytes, b->raw_bytes, sizeof(a->raw_bytes)));
    EXPECT_EQ(0, std::memcmp(a->from_enc_udata, b->from_enc_udata, sizeof(es1301_udata)));
}

TEST(FastPath, SameResultsAsDescriptorLoopForRandomInputsBehavioursAndPieces) {
    // The fixed seed repeats the same inputs, pieces and rooms on every run, so a reported round
    // number can be reproduced.
    std::mt19937 rng(935);
    const uint32_t behaviours[] = {
        0,
        BHV_ILLEGAL_DISCARD,
        BHV_SUBSTITUTE_INVALID,
        BHV_ILLEGAL_HEX,
        BHV_NON_ID_HEX,
        BHV_ILLEGAL_RESTORE,
        BHV_NON_ID_RESTORE | BHV_ILLEGAL_HEX,
        BHV_ILLEGAL_RESTORE | BHV_NON_ID_RESTORE | BHV_SUBSTITUTE_INVALID,
        BHV_SKIP_NUL | BHV_ILLEGAL_DISCARD | BHV_ILLEGAL_HEX};
    auto generic = [](conv_state* st, const char** ib, size_t* il, char** ob, size_t* ol) {
        generic_derive_modes(st);  // what _generic_iconv does before either loop
        return gi::convert<gi::generic_source, gi::generic_target>(st, ib, il, ob, ol);
    };
    for (int round = 0; round < 20000; ++round) {
        const uint32_t behavior = behaviours[round % std::size(behaviours)];
        // Nine behaviours and a cycle of five have no common factor, so every 45 rounds each
        // behaviour meets both settings of this flag.
        const bool whole_buffer = round % 5 == 4;
        const std::vector<unsigned char> input = random_input(rng);
        Converter fast(behavior, true), slow(behavior, false);
        fast.st->via_iconvstr = slow.st->via_iconvstr = whole_buffer;
        std::string out_fast, out_slow;
        size_t pos = 0;
        // A call may consume nothing, for instance when the room is too small, and is then retried
        // with newly drawn sizes; the cap ends a round that stops advancing.
        for (int calls = 0; pos < input.size() && calls < 400; ++calls) {
            // Drawn once and used for both converters. With 5 bytes left, a draw of 9 gives a
            // piece of 5.
            const size_t piece = std::min(input.size() - pos,
                                          size_t(std::uniform_int_distribution<int>(1, 12)(rng)));
            const size_t room = std::uniform_int_distribution<int>(1, 40)(rng);
            std::vector<char> bf(room), bs(room);
            const CallResult rf =
                call(_generic_iconv, fast.st, input.data() + pos, piece, bf.data(), room);
            const CallResult rs =
                call(generic, slow.st, input.data() + pos, piece, bs.data(), room);
            ASSERT_EQ(rf, rs) << "round " << round << " at " << pos;
            // The results are already known to be equal, so rf.written is also the slow loop's
            // length.
            ASSERT_EQ(0, std::memcmp(bf.data(), bs.data(), rf.written)) << "round " << round;
            // Checked after each call, because a difference in pending state may not show in the
            // output until a later piece.
            expect_same_state(fast.st, slow.st);
            out_fast.append(bf.data(), rf.written);
            out_slow.append(bs.data(), rs.written);
            // EINVAL before the end of the input is not skipped: the next piece starts at the
            // unconsumed bytes and may be long enough to complete the character. At the end
            // nothing more can come.
            if (rf.err == EILSEQ ||
                (rf.consumed == 0 && rf.err == EINVAL && pos + piece == input.size()))
                pos += 1;  // step over what cannot be converted
            else pos += rf.consumed;
        }
        EXPECT_EQ(out_fast, out_slow);
    }
}

}  // namespace
