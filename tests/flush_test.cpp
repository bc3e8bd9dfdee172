// Flush and reset (a conversion call without input), call by call: what a
// flush writes, when it fails, and the state it leaves for the next call.
//
// 0x4E is "+" in single-byte mode and, doubled, U+5212 in double-byte mode,
// so "4E 4E" after a call shows which mode the reader is in.
#include <cerrno>

#include "behav_support.h"
#include "encoding_common.h"

namespace {

using namespace behav;

constexpr int R = BHV_ILLEGAL_RESTORE;

std::vector<Scenario> flush_scenarios() {
    const std::string dao(kDao);
    const std::string so_dao = B({0x0E, 0x4E, 0x4E});
    const std::string nn = B({0x4E, 0x4E});
    return {
        // Nothing pending: a flush writes nothing and succeeds without room.
        {"first_call_flush_room_0", std::nullopt, {flush(0, ""), flush(16, ""), conv(nn, "++")}},
        {"first_call_reset", std::nullopt, {reset(), conv(nn, "++")}},
        {"no_flush_stays_double_byte", std::nullopt, {conv(so_dao, dao), conv(nn, dao)}},
        {"flush_room_0_in_double_byte_mode",
         std::nullopt,
         {conv(so_dao, dao), flush(0, ""), conv(nn, "++")}},
        {"flush_with_room_in_double_byte_mode",
         std::nullopt,
         {conv(so_dao, dao), flush(16, ""), conv(nn, "++")}},
        {"flush_after_shift_only_call",
         std::nullopt,
         {conv(B({0x0E}), ""), flush(0, ""), conv(nn, "++")}},
        // Without an output buffer: the shift state is reset all the same.
        {"reset_in_double_byte_mode", std::nullopt, {conv(so_dao, dao), reset(), conv(nn, "++")}},
        {"reset_null_target_in_double_byte_mode",
         std::nullopt,
         {conv(B({0x0E}), ""), reset(true), conv(nn, "++")}},
        {"reset_after_cut_lead_byte",
         std::nullopt,
         {conv(B({0x0E}), ""), conv(B({0x4E}), "", EINVAL, 0), reset(), conv(nn, "++")}},
        {"flush_after_cut_lead_byte",
         std::nullopt,
         {conv(B({0x0E}), ""), conv(B({0x4E}), "", EINVAL, 0), flush(0, ""), conv(nn, "++")}},
        {"flush_after_EILSEQ_in_double_byte_mode",
         std::nullopt,
         {conv(B({0x0E, 0x4E, 0x4E, 0x40, 0x41}), dao, EILSEQ, 3), flush(0, ""), conv(nn, "++")}},
        // Pending restoration values: a flush without output keeps them ...
        {"reset_keeps_pending", R, {conv(ebc("IL-"), ""), reset(), conv(ebc("-41"), "A")}},
        {"reset_null_target_keeps_pending",
         R,
         {conv(ebc("IL-"), ""), reset(true), conv(ebc("-41"), "A")}},
        {"reset_keeps_pending_then_flush_writes_them",
         R,
         {conv(ebc("IL"), ""), reset(), reset(true), flush(16, "IL"), conv(ebc("--41"), "--41")}},
        // ... a flush with output writes them as text, all or nothing.
        {"flush_writes_pending_IL_dash",
         R,
         {conv(ebc("IL-"), ""), flush(16, "IL-"), flush(16, ""), conv(ebc("-41"), "-41")}},
        {"flush_pending_exact_room", R, {conv(ebc("IL-"), ""), flush(3, "IL-")}},
        {"flush_two_pending_no_room",
         R,
         {conv(ebc("IL"), ""), flush(0, "", E2BIG), flush(1, "", E2BIG), flush(2, "IL"),
          flush(16, "")}},
        // A flush that fails keeps the values, so the sequence can still go on.
        {"failed_flush_keeps_sequence",
         R,
         {conv(ebc("IL"), ""), flush(0, "", E2BIG), conv(ebc("--41"), "A"), flush(0, "")}},
        // An earlier call's E2BIG does not make the flush fail or write twice.
        {"stale_E2BIG_then_flush",
         R,
         {conv(ebc("IL-"), ""), conv(ebc("X"), "I", E2BIG, 0, 1), flush(16, "L-"),
          conv(ebc("X"), "X"), flush(16, "")}},
        {"stale_EILSEQ_then_flush", R, {conv(B({0xCA}), "", EILSEQ, 0), flush(0, "")}},
        {"flush_after_restored_byte", R, {conv(ebc("IL--C3"), "\xC3"), flush(0, "")}},
        // The behaviour word survives a flush.
        {"flush_keeps_behaviour",
         BHV_ILLEGAL_HEX | 0x8000,
         {conv(B({0xCA}), "IL--CA"), flush(0, ""), reset(),
          expect_behavior(BHV_ILLEGAL_HEX | 0x8000), conv(B({0xCA}), "IL--CA")}},
    };
}

class BehavFlush : public ::testing::TestWithParam<std::tuple<Scenario, Loop>> {};
TEST_P(BehavFlush, CallByCall) { std::apply(run_scenario, GetParam()); }
INSTANTIATE_TEST_SUITE_P(Behav, BehavFlush, on_both_loops(flush_scenarios()), RowOnLoopName());

class BehavFlushForms : public ::testing::TestWithParam<Loop> {};

// The forms of a call without input: inbuf null or *inbuf null, with or
// without inbytesleft; the input count is not looked at.
TEST_P(BehavFlushForms, NullInputPointerOrNullInput) {
    const icvhost::EntryPoints& e = module(GetParam())->entry();
    for (int form = 0; form < 3; ++form) {
        SCOPED_TRACE("form " + std::to_string(form));
        Checked c(R, GetParam());
        std::string out;
        ASSERT_EQ(c.convert(ebc("IL-"), 16, out).err, 0);
        ASSERT_EQ(out, "");
        char buf[8] = {};
        char* op = buf;
        size_t ol = sizeof buf;
        const char* in = nullptr;
        size_t il = 123;
        errno = EDOM;
        size_t ret;
        if (form == 0) ret = e.iconv(c.handle(), nullptr, nullptr, &op, &ol);
        else if (form == 1) ret = e.iconv(c.handle(), &in, &il, &op, &ol);
        else ret = e.iconv(c.handle(), nullptr, &il, &op, &ol);
        EXPECT_EQ(ret, 0u);
        EXPECT_EQ(errno, EDOM) << "a flush leaves errno alone";
        EXPECT_EQ(il, 123u) << "the input count of a flush is not touched";
        EXPECT_EQ(in, nullptr);
        EXPECT_EQ(std::string(buf, op), "IL-");
        EXPECT_EQ(ol, sizeof buf - 3);
    }
}

INSTANTIATE_TEST_SUITE_P(Paths, BehavFlushForms, both_loops(), LoopName());

}  // namespace
