// Control requests (_icv_iconvctl) and the behaviour word set at open
// (_icv_open_attr): what each request stores or answers, the requests that
// are refused, and that the word in force is what the next character sees.
#include <cerrno>
#include <climits>
#include <cstring>
#include <utility>

#include "behav_support.h"
#include "encoding_common.h"

namespace {

using namespace behav;

// CTL_SET_DISCARD is expected to set or clear these two bits together, while CTL_GET_DISCARD
// answers 1 when either of them is set.
constexpr int DISCARDS = BHV_ILLEGAL_DISCARD | BHV_NON_ID_DISCARD;  // 0x0900
constexpr int TRANSLIT = BHV_NON_ID_TRANSLIT;
// Fills *arg before a request that should answer through it. No row expects this value from a
// request that is carried out, so an answer that was never written shows up; the refused rows
// expect to find it intact.
constexpr int kSentinel = 0x5A5A;

// One request made on a newly opened converter, with everything that must be observable
// afterwards.
struct CtlRow {
    const char* name;
    // An empty optional is not the same as 0: it opens through _icv_open, which takes no behaviour
    // word.
    std::optional<int> flags;                 // open: _icv_open_attr(flags) or _icv_open
    std::vector<std::pair<int, int>> before;  // requests made first
    int request;
    int arg;
    // Otherwise the errno expected, and the call must then return -1.
    int err;        // 0: the request is carried out
    // A set request leaves the caller's value as it was, so set_discard_7 expects 7 here and not
    // the 1 that CTL_GET_DISCARD would answer.
    int arg_after;  // *arg after the call
    // Also the word that the reference converter is opened with in the Request test.
    int word;       // behaviour word after the call
};

// Lets GoogleTest print a row by its name when a test on it fails.
std::ostream& operator<<(std::ostream& os, const CtlRow& r) { return os << r.name; }

// The set rows start from words with unrelated bits set, to show that only the named bits move.
// For example, 0x8202 with discard set becomes 0x8202 | 0x0900 = 0x8B02, and clearing discard from
// 0x8B02 gives 0x8202 back. The "all_other_bits" rows do the reverse for the get requests: every
// bit but the one asked about is set, and the answer must still be 0.
std::vector<CtlRow> ctl_rows() {
    const int all = -1;
    return {
        {"get_behavior_open", std::nullopt, {}, CTL_GET_BEHAVIOR, kSentinel, 0, 0, 0},
        {"get_behavior_8000", 0x8000, {}, CTL_GET_BEHAVIOR, kSentinel, 0, 0x8000, 0x8000},
        {"get_behavior_all_bits", all, {}, CTL_GET_BEHAVIOR, kSentinel, 0, all, all},
        {"get_behavior_top_bit", INT_MIN, {}, CTL_GET_BEHAVIOR, kSentinel, 0, INT_MIN, INT_MIN},
        {"get_behavior_mixed", 0x0A02, {}, CTL_GET_BEHAVIOR, kSentinel, 0, 0x0A02, 0x0A02},

        {"get_discard_none", std::nullopt, {}, CTL_GET_DISCARD, kSentinel, 0, 0, 0},
        {"get_discard_illegal",
         BHV_ILLEGAL_DISCARD,
         {},
         CTL_GET_DISCARD,
         kSentinel,
         0,
         1,
         BHV_ILLEGAL_DISCARD},
        {"get_discard_non_id_only",
         BHV_NON_ID_DISCARD,
         {},
         CTL_GET_DISCARD,
         kSentinel,
         0,
         1,
         BHV_NON_ID_DISCARD},
        {"get_discard_both", DISCARDS, {}, CTL_GET_DISCARD, kSentinel, 0, 1, DISCARDS},
        {"get_discard_all_other_bits", ~DISCARDS, {}, CTL_GET_DISCARD, kSentinel, 0, 0, ~DISCARDS},

        {"get_translit_none", std::nullopt, {}, CTL_GET_TRANSLIT, kSentinel, 0, 0, 0},
        {"get_translit_set", TRANSLIT, {}, CTL_GET_TRANSLIT, kSentinel, 0, 1, TRANSLIT},
        {"get_translit_all_other_bits",
         ~TRANSLIT,
         {},
         CTL_GET_TRANSLIT,
         kSentinel,
         0,
         0,
         ~TRANSLIT},
        {"get_translit_after_set_5",
         std::nullopt,
         {{CTL_SET_TRANSLIT, 5}},
         CTL_GET_TRANSLIT,
         kSentinel,
         0,
         1,
         TRANSLIT},
        {"get_discard_after_set_discard",
         std::nullopt,
         {{CTL_SET_DISCARD, 1}},
         CTL_GET_DISCARD,
         kSentinel,
         0,
         1,
         DISCARDS},

        {"set_behavior_any_word",
         std::nullopt,
         {},
         CTL_SET_BEHAVIOR,
         0x12345678,
         0,
         0x12345678,
         0x12345678},
        {"set_behavior_all_bits", BHV_ILLEGAL_HEX, {}, CTL_SET_BEHAVIOR, all, 0, all, all},
        {"set_behavior_top_bit", std::nullopt, {}, CTL_SET_BEHAVIOR, INT_MIN, 0, INT_MIN, INT_MIN},
        {"set_behavior_zero", 0xFFFF, {}, CTL_SET_BEHAVIOR, 0, 0, 0, 0},

        {"set_discard_1_keeps_others", 0x8202, {}, CTL_SET_DISCARD, 1, 0, 1, 0x8B02},
        {"set_discard_0_keeps_others", 0x8B02, {}, CTL_SET_DISCARD, 0, 0, 0, 0x8202},
        {"set_discard_0_clears_illegal", BHV_ILLEGAL_DISCARD, {}, CTL_SET_DISCARD, 0, 0, 0, 0},
        {"set_discard_0_clears_non_id", BHV_NON_ID_DISCARD, {}, CTL_SET_DISCARD, 0, 0, 0, 0},
        {"set_discard_7", std::nullopt, {}, CTL_SET_DISCARD, 7, 0, 7, DISCARDS},
        {"set_discard_minus_1", std::nullopt, {}, CTL_SET_DISCARD, -1, 0, -1, DISCARDS},
        {"set_discard_0_on_all_bits", all, {}, CTL_SET_DISCARD, 0, 0, 0, ~DISCARDS},
        {"set_discard_1_when_set", DISCARDS, {}, CTL_SET_DISCARD, 1, 0, 1, DISCARDS},

        {"set_translit_5", std::nullopt, {}, CTL_SET_TRANSLIT, 5, 0, 5, TRANSLIT},
        {"set_translit_1_keeps_others",
         DISCARDS,
         {},
         CTL_SET_TRANSLIT,
         1,
         0,
         1,
         DISCARDS | TRANSLIT},
        {"set_translit_0_keeps_others", 0xFFFF, {}, CTL_SET_TRANSLIT, 0, 0, 0, 0xFFFF & ~TRANSLIT},
        {"set_translit_0_on_all_bits", all, {}, CTL_SET_TRANSLIT, 0, 0, 0, ~TRANSLIT},
        {"set_translit_minus_1", std::nullopt, {}, CTL_SET_TRANSLIT, -1, 0, -1, TRANSLIT},

        {"is_trivial_open", std::nullopt, {}, CTL_IS_TRIVIAL, kSentinel, 0, 0, 0},
        {"is_trivial_all_bits", all, {}, CTL_IS_TRIVIAL, kSentinel, 0, 0, all},

        {"request_0", 0x0202, {}, 0, kSentinel, ENOTSUP, kSentinel, 0x0202},
        {"request_8", 0x0202, {}, 8, kSentinel, ENOTSUP, kSentinel, 0x0202},
        {"request_minus_1", 0x0202, {}, -1, kSentinel, ENOTSUP, kSentinel, 0x0202},
        {"request_100", 0x0202, {}, 100, kSentinel, ENOTSUP, kSentinel, 0x0202},
        {"request_int_min", 0x0202, {}, INT_MIN, kSentinel, ENOTSUP, kSentinel, 0x0202},
        {"request_int_max", 0x0202, {}, INT_MAX, kSentinel, ENOTSUP, kSentinel, 0x0202},
        {"request_8_arg_0", 0x0202, {}, 8, 0, ENOTSUP, 0, 0x0202},
    };
}

// An input that every behaviour bit acts on differently: illegal single and
// double-byte codes, a NUL, an escape.
std::string probe() {
    // In order: a good letter, 0xCA with no mapping, another good letter, a shift-out, the valid
    // pair 0x4E4E, the pair 0x4041 that has no mapping, a shift-in, a NUL, and text that spells a
    // hex escape. Two converters with different words in force should therefore differ somewhere
    // in output, error or bytes consumed.
    return ebc("A") + B({0xCA}) + ebc("B") + B({0x0E, 0x4E, 0x4E, 0x40, 0x41, 0x0F, 0x00}) +
           ebc("IL--C3");
}

// Makes one call on the converter as it stands, without resetting it first, so anything an earlier
// request left behind can show in the result.
Outcome probe_with(Checked& c) {
    Outcome o;
    const Call k = c.convert(probe(), 4096, o.out);
    o.err = k.err;
    o.consumed = k.consumed;
    return o;
}

class BehavControl : public ::testing::TestWithParam<std::tuple<CtlRow, Loop>> {};

// Opens a converter, brings it to the starting state, makes the request under test, then checks
// the return value, errno, *arg and the stored word before comparing real conversions.
TEST_P(BehavControl, Request) {
    const auto& [r, loop] = GetParam();
    Checked c(r.flags, loop);
    // These requests only set the scene, so a failure here ends the test: the expectations below
    // would mean nothing from another starting state.
    for (const auto& [req, val] : r.before) {
        int v = val;
        ASSERT_EQ(c.control(req, &v), 0);
    }
    // A copy, because the request may write through the pointer and the row has to keep its
    // original value.
    int arg = r.arg;
    int err = 0;
    const int rc = c.control(r.request, &arg, &err);
    EXPECT_EQ(rc, r.err ? -1 : 0);
    EXPECT_EQ(err, r.err) << std::strerror(err);
    EXPECT_EQ(arg, r.arg_after) << "*arg after the request";
    EXPECT_EQ(c.behavior(), r.word) << "behaviour word after the request";
    // The converter converts as one opened with that word.
    Checked fresh(r.word, loop);
    // One converter reached this word by requests and the other was opened with it. Equal results
    // show that a request changes how characters are converted and not just the number that is
    // answered. For set_discard_1_keeps_others, the first was opened with 0x8202 and changed, the
    // second opened with 0x8B02.
    const Outcome got = probe_with(c);
    const Outcome want = probe_with(fresh);
    EXPECT_EQ(show(got.out), show(want.out));
    EXPECT_EQ(got.err, want.err);
    EXPECT_EQ(got.consumed, want.consumed);
}

INSTANTIATE_TEST_SUITE_P(Behav, BehavControl, on_both_loops(ctl_rows()), RowOnLoopName());

class BehavControlNull : public ::testing::TestWithParam<Loop> {};

// A null converter is EBADF and a null argument EINVAL, for every request
// number and before the request number is looked at; nothing crashes and
// nothing changes.
TEST_P(BehavControlNull, NullHandleAndNullArg) {
    // The entry points are called directly, since a null handle cannot be passed through Checked.
    const icvhost::EntryPoints& e = module(GetParam())->entry();
    Checked c(0x0A02, GetParam());
    // Numbers 0, 8 and -1 are refused with ENOTSUP in the rows above when handle and argument are
    // good; here they must give EBADF or EINVAL, which proves the pointers are checked first.
    for (int req : {1, 2, 3, 4, 5, 6, 7, 0, 8, -1}) {
        SCOPED_TRACE("request " + std::to_string(req));
        int v = kSentinel;
        // Cleared before each call, because a successful or silent call need not touch errno and a
        // value left by the previous call could pass for the right one.
        errno = 0;
        EXPECT_EQ(e.iconvctl(nullptr, req, &v), -1);
        EXPECT_EQ(errno, EBADF);
        EXPECT_EQ(v, kSentinel);
        errno = 0;
        // With both pointers null the handle decides: EBADF, not EINVAL.
        EXPECT_EQ(e.iconvctl(nullptr, req, nullptr), -1);
        EXPECT_EQ(errno, EBADF);
        errno = 0;
        EXPECT_EQ(e.iconvctl(c.handle(), req, nullptr), -1);
        EXPECT_EQ(errno, EINVAL);
        // Holds for the set requests too: without an argument they must not fall back to storing
        // 0.
        EXPECT_EQ(c.behavior(), 0x0A02);
    }
}

INSTANTIATE_TEST_SUITE_P(Paths, BehavControlNull, both_loops(), LoopName());

// Each scenario is a list of steps carried out in order on one converter, so a step depends on the
// word and shift state left by those before it.
std::vector<Scenario> ctl_scenarios() {
    // CA is a single byte with no mapping. In change_between_calls it is first refused with EILSEQ
    // after one byte is consumed, so the next call passes it again and gets the substitute; later
    // it becomes "IL--CA", then vanishes while discard is on, which shows that discard wins over
    // the hex form. Clearing discard must bring the hex form back.
    const std::string A = ebc("A"), Bc = ebc("B"), CA = B({0xCA});
    return {
        // The word in force when a character is read decides for it.
        {"change_between_calls",
         std::nullopt,
         {conv(A + CA + Bc, "A", EILSEQ, 1), ctl(CTL_SET_BEHAVIOR, BHV_SUBSTITUTE_INVALID),
          conv(CA + Bc, std::string(kFFFD) + "B"), ctl(CTL_SET_BEHAVIOR, BHV_ILLEGAL_HEX),
          conv(CA, "IL--CA"), ctl(CTL_SET_DISCARD, 1), conv(CA, ""), ctl(CTL_SET_DISCARD, 0),
          expect_behavior(BHV_ILLEGAL_HEX), conv(CA, "IL--CA"), ctl(CTL_SET_BEHAVIOR, 0),
          conv(CA, "", EILSEQ, 0)}},
        // The shift-out read in an earlier call is part of the hex form only
        // if a hex bit was on then: the reader records raw bytes only while
        // one is set.
        {"hex_on_after_the_shift_byte",
         std::nullopt,
         {conv(B({0x0E}), ""), ctl(CTL_SET_BEHAVIOR, BHV_ILLEGAL_HEX),
          conv(B({0x40, 0x41}), "IL--40IL--41")}},
        {"hex_on_before_the_shift_byte",
         BHV_ILLEGAL_HEX,
         {conv(B({0x0E}), ""), conv(B({0x40, 0x41}), "IL--0EIL--40IL--41")}},
        {"non_id_hex_keeps_the_record_too",
         BHV_NON_ID_HEX,
         {conv(B({0x0E}), ""), ctl(CTL_SET_BEHAVIOR, BHV_ILLEGAL_HEX),
          conv(B({0x40, 0x41}), "IL--0EIL--40IL--41")}},
        // SKIP_NUL acts only in whole-buffer mode.
        {"skip_nul_on_open_converter",
         std::nullopt,
         {ctl(CTL_SET_BEHAVIOR, BHV_SKIP_NUL), conv(A + B({0x00}) + Bc, std::string("A\0B", 3)),
          expect_behavior(BHV_SKIP_NUL)}},
        // Transliteration can be switched on whether or not a library is there.
        {"translit_on",
         std::nullopt,
         {ctl(CTL_SET_TRANSLIT, 1), expect_behavior(TRANSLIT),
          conv(A + B({0x0E, 0x4E, 0x4E, 0x0F}), std::string("A") + kDao), conv(CA, "", EILSEQ, 0)}},
        {"restore_on_mid_text",
         std::nullopt,
         {conv(ebc("IL--"), "IL--"), ctl(CTL_SET_BEHAVIOR, BHV_ILLEGAL_RESTORE),
          conv(ebc("C3"), "C3"), conv(ebc("IL--C3"), "\xC3")}},
        {"refused_request_changes_nothing",
         BHV_ILLEGAL_HEX,
         {ctl(8, 1, ENOTSUP), ctl(0, 0, ENOTSUP), ctl(-1, 0, ENOTSUP),
          expect_behavior(BHV_ILLEGAL_HEX), conv(CA, "IL--CA")}},
    };
}

class BehavControlCalls : public ::testing::TestWithParam<std::tuple<Scenario, Loop>> {};
// std::apply spreads the parameter tuple into the two arguments of run_scenario, the scenario and
// the loop.
TEST_P(BehavControlCalls, CallByCall) { std::apply(run_scenario, GetParam()); }
INSTANTIATE_TEST_SUITE_P(Behav, BehavControlCalls, on_both_loops(ctl_scenarios()), RowOnLoopName());

class BehavControlUnknownBit : public ::testing::TestWithParam<Loop> {};

// _icv_open_attr(0x8000): the bit is kept and answered, and conversions are
// those of flags 0 and of _icv_open, whole and in pieces.
TEST_P(BehavControlUnknownBit, Open8000ConvertsAsFlags0) {
    {
        // The scope ends this converter's life before the comparisons open their own.
        Checked c(0x8000, GetParam());
        EXPECT_EQ(c.behavior(), 0x8000);
    }
    // The inputs include NULs, text that looks like escapes, an input that stops halfway through a
    // pair, and a pair whose second byte is 0x05.
    const std::vector<std::string> inputs = {
        probe(),
        ebc("IL--C3 NI--41"),
        B({0xC1, 0x00, 0xC2}),
        B({0xC1, 0x0E, 0x4E}),
        B({0x0E, 0x4E, 0x05, 0x0F, 0xC1}),
        B({0xC1, 0x0E, 0x4E, 0x4E, 0x0F, 0xC2}),
    };
    for (const std::string& in : inputs) {
        // Room 2 is too small for most of these results at once, so conversion also has to stop
        // and resume for lack of output space; room 4096 holds each of them.
        for (size_t room : {size_t(2), size_t(4096)}) {
            SCOPED_TRACE(show(in) + " room " + std::to_string(room));
            // s = 0 passes the input whole, and each other s cuts it before byte s. An input of
            // five bytes is run once whole and four times in two pieces, so cuts fall inside pairs
            // and next to shift bytes as well.
            for (size_t s = 0; s < in.size(); ++s) {
                std::vector<size_t> splits;
                if (s) splits.push_back(s);
                // The same row is reused for all three runs with only the flags changed, so a
                // difference can come from nothing but the way the converter was opened.
                Row r{"", 0x8000, in, room, true, {}};
                const Outcome got = run_pieces(r, splits, GetParam());
                r.flags = 0;
                const Outcome zero = run_pieces(r, splits, GetParam());
                r.flags = std::nullopt;
                const Outcome open = run_pieces(r, splits, GetParam());
                // The run with flags 0 is the reference for the other two, which makes all three
                // equal when these checks pass.
                EXPECT_EQ(show(got.out), show(zero.out)) << "split " << s;
                EXPECT_EQ(got.err, zero.err);
                EXPECT_EQ(got.consumed, zero.consumed);
                EXPECT_EQ(show(open.out), show(zero.out));
                EXPECT_EQ(open.err, zero.err);
                EXPECT_EQ(open.consumed, zero.consumed);
            }
        }
    }
}

INSTANTIATE_TEST_SUITE_P(Paths, BehavControlUnknownBit, both_loops(), LoopName());

}  // namespace
