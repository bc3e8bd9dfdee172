// Hex restoration ("IL--XX" / "NI--XX" in the code page 935 input becomes
// the byte XX), given whole and at every split between calls.
//
// A begun sequence cut by the end of a call is kept pending (shift bytes at
// the end of the call inside it too); when the next call shows it is none,
// its first value is written as text and the attempt starts again at the
// next, as one call tries each character in turn. So every split gives the
// output of the whole input; only the bytes consumed by a call that stops
// for lack of room count the pending values an earlier call took.
#include <cerrno>

#include "behav_support.h"
#include "encoding_common.h"

namespace {

using namespace behav;

constexpr int R = BHV_ILLEGAL_RESTORE;
constexpr int N = BHV_NON_ID_RESTORE;

std::vector<Row> restore_rows() {
    const std::string dao(kDao);
    const std::string shifted = B({0xC9, 0xD3, 0x0E, 0x0F, 0x60, 0x60, 0xC3, 0xF3});
    const std::string digits_shifted = ebc("IL--C") + B({0x0E, 0x0F}) + ebc("3");
    return {
        {"IL_C3", R, ebc("IL--C3"), 4096, true, {"\xC3"}},
        {"IL_C3_no_flush", R, ebc("IL--C3"), 4096, false, {"\xC3"}},
        {"IL_lower_c3", R, ebc("IL--c3"), 4096, true, {"\xC3"}},
        {"lower_prefix_is_text", R, ebc("il--C3"), 4096, true, {"il--C3"}},
        {"NI_41_illegal_only", R, ebc("NI--41"), 4096, true, {"NI--41"}},
        {"NI_41_non_id_only", N, ebc("NI--41"), 4096, true, {"A"}},
        {"NI_41_both", R | N, ebc("NI--41"), 4096, true, {"A"}},
        {"NI_C3_both", R | N, ebc("NI--C3"), 4096, true, {"\xC3"}},
        {"IL_41_non_id_only", N, ebc("IL--41"), 4096, true, {"IL--41"}},
        {"IL_C3_illegal_only", R, ebc("IL--C3"), 4096, true, {"\xC3"}},
        {"IL_41_both", R | N, ebc("IL--41"), 4096, true, {"A"}},
        {"IL_C3_both", R | N, ebc("IL--C3"), 4096, true, {"\xC3"}},
        {"NI_lower_c3_both", R | N, ebc("NI--c3"), 4096, true, {"\xC3"}},
        {"IL_4G_text", R, ebc("IL--4G"), 4096, true, {"IL--4G"}},
        {"IIL_41",
         R,
         ebc("IIL--41"),
         4096,
         true,
         {"IA"}},
        {"IL_IL_41",
         R,
         ebc("IL-IL--41"),
         4096,
         true,
         {"IL-A"}},
        {"NIL_41",
         R | N,
         ebc("NIL--41"),
         4096,
         true,
         {"NA"}},
        {"INI_41", R | N, ebc("INI--41"), 4096, true, {"IA"}},
        {"NINI_41", R | N, ebc("NINI--41"), 4096, true, {"NIA"}},
        {"NI_IL_41_illegal_only", R, ebc("NIIL--C3"), 4096, true, {"NI\xC3"}},
        {"IL_X", R, ebc("IL-X"), 4096, true, {"IL-X"}},
        {"IL_dash_pending_flushed", R, ebc("IL-"), 4096, true, {"IL-"}},
        {"IL_dash_pending_not_flushed", R, ebc("IL-"), 4096, false, {""}},
        {"shift_bytes_inside",
         R,
         shifted,
         4096,
         true,
         {"\xC3"}},
        {"shift_bytes_between_digits",
         R,
         digits_shifted,
         4096,
         true,
         {"\xC3"}},
        // A piece that ends in "I" SO keeps the I pending and reads the SO
        // alone: the hex form of the illegal pair after it still names the
        // SO, as the state after the I (single-byte) differs from the pair's.
        {"hex_form_after_pending_and_shift_alone",
         R | BHV_ILLEGAL_HEX,
         B({0x0E, 0x4E, 0x4E, 0x0F, 0xC9, 0x0E, 0x40, 0x41, 0x0F, 0xD3}),
         4096,
         true,
         {dao + "IIL--0EIL--40IL--41L"}},
        {"after_double_byte_text",
         R,
         B({0x0E, 0x4E, 0x4E, 0x0F}) + ebc("IL--C3"),
         4096,
         true,
         {dao + "\xC3"}},
        {"double_byte_never_continues",
         R,
         ebc("IL-") + B({0x0E, 0x4E, 0x4E, 0x0F}) + ebc("-C3"),
         4096,
         true,
         {"IL-" + dao + "-C3"}},
        {"two_sequences", R, ebc("IL--C3IL--0E"), 4096, true, {"\xC3\x0E"}},
        {"illegal_inside_candidate_hex",
         R | BHV_ILLEGAL_HEX,
         ebc("IL-") + B({0xCA}) + ebc("-41"),
         4096,
         true,
         {"IL-IL--CA-41"}},
        {"illegal_inside_candidate",
         R,
         ebc("IL-") + B({0xCA}) + ebc("-41"),
         4096,
         true,
         {"IL-", EILSEQ, 3}},
        {"room_for_the_byte_only", R, ebc("IL--C3X"), 1, true, {"\xC3", E2BIG, 6}},
        {"room_short_for_pending",
         R,
         ebc("IL-X"),
         1,
         true,
         {"I", E2BIG, 1},
         {{{2}, {"I", E2BIG, 2}, "pending \"IL\" was consumed by the first call"},
          {{3}, {"I", E2BIG, 3}, "pending \"IL-\" was consumed by the first call"},
          {{kEvery}, {"I", E2BIG, 3}, "pending \"IL-\" was consumed by the earlier calls"}}},
        {"flush_room_short", R, ebc("IL-"), 2, true, {"", E2BIG}},
    };
}

class BehavRestore : public ::testing::TestWithParam<std::tuple<Row, Loop>> {};
TEST_P(BehavRestore, WholeAndEverySplit) { std::apply(check_row, GetParam()); }
INSTANTIATE_TEST_SUITE_P(Behav, BehavRestore, on_both_loops(restore_rows()), RowOnLoopName());

// Call by call.
std::vector<Scenario> restore_scenarios() {
    return {
        {"IL_dash_then_dash_41",
         R,
         {conv(ebc("IL-"), "", 0, 3), conv(ebc("-41"), "A"), flush(16, "")}},
        {"IL_dash_then_X", R, {conv(ebc("IL-"), ""), conv(ebc("X"), "IL-X")}},
        {"IL_dash_then_IL_41",
         R,
         {conv(ebc("IL-"), ""), conv(ebc("IL--41"), "IL-A"), flush(16, "")}},
        {"NI_then_L_41", R | N, {conv(ebc("NI"), ""), conv(ebc("L--41"), "NA"), flush(16, "")}},
        {"shift_bytes_alone_inside",
         R,
         {conv(ebc("IL"), ""), conv(B({0x0E}), ""), conv(B({0x0F}), ""), conv(ebc("--41"), "A"),
          flush(16, "")}},
        {"IL_IL_41_in_one_call", R, {conv(ebc("IL-IL--41"), "IL-A"), flush(16, "")}},
        {"IL_dash_then_flush",
         R,
         {conv(ebc("IL-"), ""), flush(16, "IL-"), conv(ebc("-41"), "-41")}},
        {"restored_flag",
         R,
         {expect_restored(0), conv(ebc("IL-X"), "IL-X"), expect_restored(0),
          conv(ebc("IL--C3"), "\xC3"), expect_restored(1), flush(16, ""), expect_restored(1),
          conv(ebc("AB"), "AB"), expect_restored(1)}},
        {"room_for_the_byte_only_then_rest",
         R,
         {conv(ebc("IL--C3X"), "\xC3", E2BIG, 6, 1), conv(ebc("X"), "X")}},
        {"pending_written_as_room_allows",
         R,
         {conv(ebc("IL-"), ""), conv(ebc("X"), "", E2BIG, 0, 0), conv(ebc("X"), "IL", E2BIG, 0, 2),
          conv(ebc("X"), "-X", 0, 1, 2)}},
        // With both restoration bits cleared the step does not run: the
        // values wait, and a flag set again lets the sequence go on.
        {"flags_cleared_while_pending_then_set",
         R,
         {conv(ebc("IL-"), ""), ctl(CTL_SET_BEHAVIOR, 0), conv(ebc("X"), "X"),
          ctl(CTL_SET_BEHAVIOR, R), conv(ebc("-41"), "A")}},
        {"flags_cleared_while_pending_then_flush",
         R,
         {conv(ebc("IL-"), ""), ctl(CTL_SET_BEHAVIOR, 0), conv(ebc("X-41"), "X-41"),
          flush(16, "IL-")}},
        // The prefix is judged by the flags of the call that goes on.
        {"non_id_prefix_after_switch_to_illegal_only",
         N,
         {conv(ebc("NI-"), ""), ctl(CTL_SET_BEHAVIOR, R), conv(ebc("-41"), "NI--41")}},
        {"illegal_only_switch_to_both",
         R,
         {conv(ebc("NI-"), "NI-"), ctl(CTL_SET_BEHAVIOR, R | N), conv(ebc("NI--41"), "A")}},
        // The restored byte goes straight to the output: any byte value.
        {"every_byte_value_restored",
         R,
         {conv(ebc("IL--00IL--FFIL--0fIL--8a"), std::string("\x00\xFF\x0F\x8A", 4)),
          expect_restored(1)}},
    };
}

class BehavRestoreCalls : public ::testing::TestWithParam<std::tuple<Scenario, Loop>> {};
TEST_P(BehavRestoreCalls, CallByCall) { std::apply(run_scenario, GetParam()); }
INSTANTIATE_TEST_SUITE_P(Behav, BehavRestoreCalls, on_both_loops(restore_scenarios()),
                         RowOnLoopName());

class BehavRestoreBytes : public ::testing::TestWithParam<Loop> {};

// Every byte value round trip: the hex form of byte b, written in code page
// 935, gives b back whatever digits (upper or lower case) it uses.
TEST_P(BehavRestoreBytes, AllByteValuesBothCases) {
    const char* hex_upper = kHexDigits;
    const char* hex_lower = "0123456789abcdef";
    for (const char* digits : {hex_upper, hex_lower}) {
        std::string in, want;
        for (int b = 0; b < 256; ++b) {
            in += ebc("IL--");
            in += ebc(std::string{digits[b >> 4], digits[b & 0xF]});
            want.push_back(static_cast<char>(b));
        }
        Checked c(R, GetParam());
        std::string out;
        const Call k = c.convert(in, 1024, out);
        EXPECT_EQ(k.err, 0);
        EXPECT_EQ(show(out), show(want)) << digits;
    }
}

INSTANTIATE_TEST_SUITE_P(Paths, BehavRestoreBytes, both_loops(), LoopName());

}  // namespace
