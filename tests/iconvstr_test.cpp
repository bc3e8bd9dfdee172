// Whole-buffer conversion (_icv_iconvstr): the flag mask, the NUL rule, the
// cut-off character, and the result, errno and both counts for each outcome.
//
// The outcomes: conversion and flush succeed -> the conversion's result (0);
// the flush fails for lack of room -> -1 E2BIG (it has nothing to write with
// this module, so a conversion that fills the output exactly still succeeds);
// the conversion fails with EILSEQ or EINVAL -> -1 with that errno after the
// flush; the conversion fails with E2BIG -> -1 E2BIG, no flush.
#include <cerrno>
#include <cstring>

#include "behav_support.h"
#include "encoding_common.h"

namespace {

using namespace behav;

struct StrRow {
    const char* name;
    int flags;
    std::optional<std::string> input;  // nullopt: a null input pointer
    size_t room;
    int err;                   // 0: result 0; else result -1 with this errno
    std::string out;           // bytes written
    size_t left_after;         // *input_left after the call
    size_t left_given = kAll;  // *input_left given (kAll: the input's size)
};

std::ostream& operator<<(std::ostream& os, const StrRow& r) { return os << r.name; }

std::vector<StrRow> str_rows() {
    const std::string text = B({0xC1, 0x0E, 0x4E, 0x4E, 0x0F, 0xC2});
    const std::string text_utf8 = std::string("A") + kDao + "B";
    const std::string ca = B({0xC1, 0xCA, 0xC2});
    const std::string ca_sub = std::string("A") + kFFFD + "B";
    const std::string cut = B({0xC1, 0x0E, 0x4E});
    const std::string a_sub = std::string("A") + kFFFD;
    const int all = -1;
    const int not_low = ~(BHV_SKIP_NUL | BHV_SUBSTITUTE_INVALID);
    return {
        {"text", 0, text, 64, 0, text_utf8, 0},
        {"text_exact_room", 0, text, 5, 0, text_utf8, 0},
        {"text_room_short", 0, text, 3, E2BIG, "A", 5},
        {"text_room_0", 0, text, 0, E2BIG, "", 6},
        {"text_room_0_all_flags", all, text, 0, E2BIG, "", 6},

        {"nul_ends_input", 0, B({0xC1, 0x00, 0xC2}), 64, 0, "A", 2},
        {"nul_first", 0, B({0x00, 0xC1}), 64, 0, "", 2},
        {"nul_ends_before_illegal", 0, B({0xC1, 0x00, 0xCA}), 64, 0, "A", 2},
        {"nul_ends_before_cut_lead", 0, B({0xC1, 0x00, 0x0E, 0x4E}), 64, 0, "A", 3},
        {"nul_skipped", BHV_SKIP_NUL, B({0xC1, 0x00, 0xC2, 0x00}), 64, 0, "AB", 0},
        {"nul_skipped_with_substitute", BHV_SKIP_NUL | BHV_SUBSTITUTE_INVALID,
         B({0xC1, 0x00, 0xCA, 0xC2}), 64, 0, ca_sub, 0},
        {"nul_rule_substitute_only", BHV_SUBSTITUTE_INVALID, B({0xC1, 0x00, 0xCA}), 64, 0, "A", 2},

        {"empty", 0, std::string(), 64, 0, "", 0},
        {"empty_room_0", 0, std::string(), 0, 0, "", 0},
        {"null_input", 0, std::nullopt, 64, 0, "", 5, 5},
        {"null_input_room_0", all, std::nullopt, 0, 0, "", 7, 7},

        {"cut_lead_byte", 0, cut, 64, EINVAL, "A", 2},
        {"cut_lead_byte_substitute", BHV_SUBSTITUTE_INVALID, cut, 64, 0, a_sub, 0},
        {"cut_lead_byte_substitute_skip_nul", BHV_SKIP_NUL | BHV_SUBSTITUTE_INVALID, cut, 64, 0,
         a_sub, 0},
        {"cut_lead_byte_discard_masked", BHV_ILLEGAL_DISCARD, cut, 64, EINVAL, "A", 2},
        {"cut_lead_byte_hex_masked", BHV_ILLEGAL_HEX, cut, 64, EINVAL, "A", 2},
        {"cut_lead_byte_substitute_room_short", BHV_SUBSTITUTE_INVALID, cut, 3, E2BIG, "A", 2},
        {"cut_after_illegal_substitute", BHV_SUBSTITUTE_INVALID, B({0xCA, 0x0E, 0x4E}), 64, 0,
         std::string(kFFFD) + kFFFD, 0},
        {"ends_after_SO", 0, B({0xC1, 0x0E}), 64, 0, "A", 0},

        {"illegal", 0, ca, 64, EILSEQ, "A", 2},
        {"illegal_discard_masked", BHV_ILLEGAL_DISCARD, ca, 64, EILSEQ, "A", 2},
        {"illegal_hex_masked", BHV_ILLEGAL_HEX, ca, 64, EILSEQ, "A", 2},
        {"illegal_discard_hex_masked", BHV_ILLEGAL_DISCARD | BHV_ILLEGAL_HEX, ca, 64, EILSEQ, "A",
         2},
        {"illegal_every_other_bit", not_low, ca, 64, EILSEQ, "A", 2},
        {"illegal_substitute", BHV_SUBSTITUTE_INVALID, ca, 64, 0, ca_sub, 0},
        {"illegal_substitute_discard_masked", BHV_SUBSTITUTE_INVALID | BHV_ILLEGAL_DISCARD, ca, 64,
         0, ca_sub, 0},
        {"illegal_substitute_hex_masked", BHV_SUBSTITUTE_INVALID | BHV_ILLEGAL_HEX, ca, 64, 0,
         ca_sub, 0},
        {"illegal_all_bits", all, ca, 64, 0, ca_sub, 0},
        {"illegal_least_room", 0, ca, 2, EILSEQ, "A", 2},
        {"illegal_double_byte", 0, B({0xC1, 0x0E, 0x40, 0x41, 0x0F}), 64, EILSEQ, "A", 4},
        {"illegal_rejected_trail", 0, B({0xC1, 0x0E, 0x4E, 0x05, 0x0F}), 64, EILSEQ, "A", 4},
        {"illegal_rejected_trail_substitute", BHV_SUBSTITUTE_INVALID,
         B({0xC1, 0x0E, 0x4E, 0x05, 0x0F, 0xC1}), 64, 0, ca_sub.substr(0, 4) + "A", 0},
        {"restore_masked", BHV_ILLEGAL_RESTORE | BHV_NON_ID_RESTORE, ebc("IL--C3NI--41"), 64, 0,
         "IL--C3NI--41", 0},
    };
}

class BehavIconvstr : public ::testing::TestWithParam<std::tuple<StrRow, Loop>> {};

TEST_P(BehavIconvstr, Row) {
    const auto& [r, loop] = GetParam();
    const size_t given = r.left_given == kAll ? r.input->size() : r.left_given;
    std::vector<char> buf(r.room + 32, '\x5C');
    size_t il = given;
    size_t ol = r.room;
    const char* in = r.input ? r.input->data() : nullptr;
    errno = EDOM;
    const size_t ret = module(loop)->entry().iconvstr(in, &il, buf.data(), &ol, r.flags);
    const int e = errno;
    if (r.err) {
        EXPECT_EQ(ret, kFailed);
        EXPECT_EQ(e, r.err) << std::strerror(e);
    } else {
        EXPECT_EQ(ret, 0u);
        // A call with input sets errno to 0; with a null input the call is a
        // flush, which leaves errno alone.
        EXPECT_EQ(e, r.input ? 0 : EDOM) << std::strerror(e);
    }
    EXPECT_EQ(il, r.left_after) << "*input_left";
    ASSERT_LE(ol, r.room);
    EXPECT_EQ(ol, r.room - r.out.size()) << "*output_left";
    EXPECT_EQ(show(std::string(buf.data(), r.room - ol)), show(r.out));
    for (size_t i = r.room; i < buf.size(); ++i)
        ASSERT_EQ(buf[i], '\x5C') << "written past the output room at " << i;
}

INSTANTIATE_TEST_SUITE_P(Behav, BehavIconvstr, on_both_loops(str_rows()), RowOnLoopName());

class BehavIconvstrState : public ::testing::TestWithParam<Loop> {};

// Each call has a converter of its own: no shift state carries over.
TEST_P(BehavIconvstrState, NothingCarriesBetweenCalls) {
    const icvhost::EntryPoints& e = module(GetParam())->entry();
    char out[16];
    std::string so = B({0x0E, 0x4E, 0x4E});
    size_t il = so.size(), ol = sizeof out;
    ASSERT_EQ(e.iconvstr(so.data(), &il, out, &ol, 0), 0u);
    EXPECT_EQ(std::string(out, sizeof out - ol), kDao);
    std::string nn = B({0x4E, 0x4E});
    il = nn.size();
    ol = sizeof out;
    ASSERT_EQ(e.iconvstr(nn.data(), &il, out, &ol, 0), 0u);
    EXPECT_EQ(std::string(out, sizeof out - ol), "++");
}

// The fixture in one call, with exactly the room its text needs.
TEST_P(BehavIconvstrState, FixtureExactRoom) {
    const std::string& in = fixture_cp935();
    const std::string& want = fixture_utf8();
    ASSERT_FALSE(in.empty());
    std::vector<char> out(want.size());
    size_t il = in.size(), ol = out.size();
    errno = EDOM;
    EXPECT_EQ(module(GetParam())->entry().iconvstr(in.data(), &il, out.data(), &ol, 0), 0u);
    EXPECT_EQ(errno, 0);
    EXPECT_EQ(il, 0u);
    EXPECT_EQ(ol, 0u);
    EXPECT_TRUE(std::string(out.data(), out.size()) == want);
    // One byte less: E2BIG, and the counts say how far it got.
    il = in.size();
    ol = out.size() - 1;
    EXPECT_EQ(module(GetParam())->entry().iconvstr(in.data(), &il, out.data(), &ol, 0), kFailed);
    EXPECT_EQ(errno, E2BIG);
    EXPECT_GT(il, 0u);
    EXPECT_LT(ol, 3u);
    EXPECT_TRUE(want.compare(0, want.size() - 1 - ol, out.data(), want.size() - 1 - ol) == 0);
}

INSTANTIATE_TEST_SUITE_P(Paths, BehavIconvstrState, both_loops(), LoopName());

}  // namespace
