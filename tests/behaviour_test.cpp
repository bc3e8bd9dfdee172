// Behaviour bits and their precedence on illegal input, seen through the
// module's entry points: one table of rows (behaviour word, input, output
// room, expected output, errno, bytes consumed), each run whole and at every
// split between calls; and the resumption after every failed call. Like the
// other behaviour suites (restoration, control, flush, whole-buffer call),
// every test runs on the direct-call loop and on the descriptor loop.
#include <cerrno>
#include <cstring>

#include "behav_support.h"
#include "encoding_common.h"

namespace {

using namespace behav;

// ------------------------------------------------------------------ literal rows
//
// The documented examples spelled out byte for byte.

std::vector<Row> literal_rows() {
    const std::string A = ebc("A"), Bc = ebc("B");
    const std::string ABC = B({0xC1, 0x0E, 0x4E, 0x4E, 0x0F, 0xC2});  // "A" U+5212 "B"
    const std::string abc = std::string("A") + kDao + "B";
    std::vector<Row> rows = {
        // The single byte 0xCA has no row in single-byte mode.
        {"CA_no_behaviour", 0, B({0xCA}), 4096, false, {"", EILSEQ, 0}},
        {"CA_hex", BHV_ILLEGAL_HEX, B({0xCA}), 4096, false, {"IL--CA"}},
        {"CA_substitute", BHV_SUBSTITUTE_INVALID, B({0xCA}), 4096, false, {"\xEF\xBF\xBD"}},
        {"CA_discard", BHV_ILLEGAL_DISCARD, A + B({0xCA}) + Bc, 4096, false, {"AB"}},
        // Hex digits are upper case.
        {"AB_hex_upper_case", BHV_ILLEGAL_HEX, B({0xAB}), 4096, false, {"IL--AB"}},
        {"AA_AF_hex_upper_case", BHV_ILLEGAL_HEX, B({0xAA, 0xAF}), 4096, false, {"IL--AAIL--AF"}},
        // Precedence: DISCARD > SUBSTITUTE > HEX > error.
        {"precedence_discard_substitute_hex",
         BHV_ILLEGAL_DISCARD | BHV_SUBSTITUTE_INVALID | BHV_ILLEGAL_HEX,
         A + B({0xCA}) + Bc,
         4096,
         false,
         {"AB"}},
        {"precedence_substitute_hex",
         BHV_SUBSTITUTE_INVALID | BHV_ILLEGAL_HEX,
         A + B({0xCA}) + Bc,
         4096,
         false,
         {std::string("A") + kFFFD + "B"}},
        // Non-identical bits do not act on illegal input; 0x8000 names nothing.
        {"non_id_discard_on_illegal",
         BHV_NON_ID_DISCARD,
         A + B({0xCA}) + Bc,
         4096,
         false,
         {"A", EILSEQ, 1}},
        {"non_id_hex_on_illegal",
         BHV_NON_ID_HEX,
         A + B({0xCA}) + Bc,
         4096,
         false,
         {"A", EILSEQ, 1}},
        {"unknown_bit_8000", 0x8000, A + B({0xCA}) + Bc, 4096, false, {"A", EILSEQ, 1}},
        // 0x4041 has no row: read together with the shift-out byte in front of
        // it, the hex form covers 0x0E 0x40 0x41.
        {"DB_4041_hex_with_SO",
         BHV_ILLEGAL_HEX,
         B({0x0E, 0x40, 0x41}),
         4096,
         false,
         {"IL--0EIL--40IL--41"}},
        // Already in double-byte mode: no shift byte was read with it.
        {"DB_4041_hex_in_double_byte_mode",
         BHV_ILLEGAL_HEX,
         B({0x0E, 0x4E, 0x4E, 0x40, 0x41, 0x0F}),
         4096,
         false,
         {std::string(kDao) + "IL--40IL--41"}},
        // SI then SO in front: the shift state ends as it began, so the form
        // has no shift byte, also when the SI ended a piece of its own.
        {"DB_4041_hex_after_SI_SO",
         BHV_ILLEGAL_HEX,
         B({0x0E, 0x4E, 0x4E, 0x0F, 0x0E, 0x40, 0x41, 0x0F}),
         4096,
         false,
         {std::string(kDao) + "IL--40IL--41"}},
        // A rejected trail byte: the form covers the lead byte and the rejected
        // one, and the shift-out read with them.
        {"DB_rejected_trail_hex",
         BHV_ILLEGAL_HEX,
         B({0x0E, 0x4E, 0x05, 0x0F, 0xC1}),
         4096,
         false,
         {"IL--0EIL--4EIL--05A"}},
        {"DB_rejected_trail_in_double_byte_mode_hex",
         BHV_ILLEGAL_HEX,
         B({0x0E, 0x4E, 0x4E, 0x4E, 0x05, 0x0F}),
         4096,
         false,
         {std::string(kDao) + "IL--4EIL--05"}},
        {"DB_rejected_trail_no_behaviour",
         0,
         B({0xC1, 0x0E, 0x4E, 0x05, 0x0F, 0xC1}),
         4096,
         false,
         {"A", EILSEQ, 1},
         {{{2}, {"A", EILSEQ, 2}, "the shift-out ended the first piece and was consumed there"},
          {{kEvery}, {"A", EILSEQ, 2}, "the shift-out was a piece of its own"}}},
        // An SI in place of the trail byte is the rejected byte: the converter
        // stays in double-byte mode, so 0xC1 0xC2 is read as the code 0xC1C2
        // (no row) and is illegal too.
        {"DB_SI_as_trail_byte_hex",
         BHV_ILLEGAL_HEX,
         B({0x0E, 0x4E, 0x0F, 0xC1, 0xC2, 0x0F, 0xC3}),
         4096,
         false,
         {"IL--0EIL--4EIL--0FIL--C1IL--C2C"}},
        // Outside whole-buffer mode a NUL is written and SKIP_NUL has no effect.
        {"NUL_written_with_skip_nul",
         BHV_SKIP_NUL,
         A + B({0x00}) + Bc,
         4096,
         false,
         {std::string("A\0B", 3)}},
        // Output room: all or nothing per character.
        {"room_0", 0, ABC, 0, false, {"", E2BIG, 0}},
        {"room_1", 0, ABC, 1, false, {"A", E2BIG, 1}},
        {"room_2",
         0,
         ABC,
         2,
         false,
         {"A", E2BIG, 1},
         {{{2}, {"A", E2BIG, 2}, "the first piece ended with the shift-out, consumed there"},
          {{kEvery}, {"A", E2BIG, 2}, "the shift-out was a piece of its own"}}},
        {"room_4", 0, ABC, 4, false, {std::string("A") + kDao, E2BIG, 4}},
        {"room_5", 0, ABC, 5, false, {abc}},
        {"hex_room_short", BHV_ILLEGAL_HEX, A + B({0xCA}), 6, false, {"A", E2BIG, 1}},
        {"hex_room_exact", BHV_ILLEGAL_HEX, A + B({0xCA}), 7, false, {"AIL--CA"}},
        {"hex_3_bytes_room_short",
         BHV_ILLEGAL_HEX,
         B({0xC1, 0x0E, 0x40, 0x41, 0x0F, 0xC2}),
         18,
         false,
         {"A", E2BIG, 1},
         {{{2}, {"A", E2BIG, 2}, "the first piece ended with the shift-out, consumed there"},
          {{kEvery}, {"A", E2BIG, 2}, "the shift-out was a piece of its own"}}},
        {"hex_3_bytes_room_fits",
         BHV_ILLEGAL_HEX,
         B({0xC1, 0x0E, 0x40, 0x41, 0x0F, 0xC2}),
         19,
         false,
         {"AIL--0EIL--40IL--41", E2BIG, 4}},
        {"substitute_room_short", BHV_SUBSTITUTE_INVALID, A + B({0xCA}), 3, false, {"A", E2BIG, 1}},
    };
    // Input ending inside a double-byte character: outside whole-buffer mode
    // no behaviour handles it.
    for (int flags :
         {0, int(BHV_SUBSTITUTE_INVALID), int(BHV_ILLEGAL_DISCARD), int(BHV_ILLEGAL_HEX)}) {
        rows.push_back({"cut_lead_byte_" + std::to_string(flags),
                        flags,
                        B({0xC1, 0x0E, 0x4E}),
                        4096,
                        false,
                        {"A", EINVAL, 1},
                        {{{2}, {"A", EINVAL, 2}, "the shift-out was consumed with the first piece"},
                         {{kEvery}, {"A", EINVAL, 2}, "the shift-out was a piece of its own"}}});
    }
    return rows;
}

class BehavLiteral : public ::testing::TestWithParam<std::tuple<Row, Loop>> {};
TEST_P(BehavLiteral, WholeAndEverySplit) { std::apply(check_row, GetParam()); }
INSTANTIATE_TEST_SUITE_P(Behav, BehavLiteral, on_both_loops(literal_rows()), RowOnLoopName());

// ------------------------------------------------------------------ words x inputs
//
// Every behaviour word against every kind of illegal input. The expected
// result is built from the input's segments and the policy that the word
// selects, by the precedence DISCARD > SUBSTITUTE > HEX > error.

enum class Policy { Error, Discard, Substitute, Hex };

struct Word {
    const char* name;
    int flags;
    Policy policy;
};

const Word kWords[] = {
    {"none", 0, Policy::Error},
    {"skip_nul", BHV_SKIP_NUL, Policy::Error},
    {"substitute", BHV_SUBSTITUTE_INVALID, Policy::Substitute},
    {"discard", BHV_ILLEGAL_DISCARD, Policy::Discard},
    {"hex", BHV_ILLEGAL_HEX, Policy::Hex},
    {"illegal_restore", BHV_ILLEGAL_RESTORE, Policy::Error},
    {"non_id_discard", BHV_NON_ID_DISCARD, Policy::Error},
    {"non_id_hex", BHV_NON_ID_HEX, Policy::Error},
    {"non_id_restore", BHV_NON_ID_RESTORE, Policy::Error},
    {"non_id_translit", BHV_NON_ID_TRANSLIT, Policy::Error},
    {"unknown_8000", 0x8000, Policy::Error},
    {"unknown_high", static_cast<int>(0xFFFF0000u), Policy::Error},
    {"all_non_id", BHV_NON_ID_DISCARD | BHV_NON_ID_HEX | BHV_NON_ID_RESTORE | BHV_NON_ID_TRANSLIT,
     Policy::Error},
    {"discard_substitute_hex", BHV_ILLEGAL_DISCARD | BHV_SUBSTITUTE_INVALID | BHV_ILLEGAL_HEX,
     Policy::Discard},
    {"discard_substitute", BHV_ILLEGAL_DISCARD | BHV_SUBSTITUTE_INVALID, Policy::Discard},
    {"discard_hex", BHV_ILLEGAL_DISCARD | BHV_ILLEGAL_HEX, Policy::Discard},
    {"substitute_hex", BHV_SUBSTITUTE_INVALID | BHV_ILLEGAL_HEX, Policy::Substitute},
    {"discard_group", BHV_ILLEGAL_DISCARD | BHV_NON_ID_DISCARD, Policy::Discard},
    {"hex_non_id_discard", BHV_ILLEGAL_HEX | BHV_NON_ID_DISCARD, Policy::Hex},
    {"hex_non_id_hex", BHV_ILLEGAL_HEX | BHV_NON_ID_HEX, Policy::Hex},
    {"hex_unknown", static_cast<int>(BHV_ILLEGAL_HEX | 0x8000u | 0xFFFF0000u), Policy::Hex},
    {"hex_restore", BHV_ILLEGAL_HEX | BHV_ILLEGAL_RESTORE | BHV_NON_ID_RESTORE, Policy::Hex},
    {"substitute_skip_nul", BHV_SUBSTITUTE_INVALID | BHV_SKIP_NUL, Policy::Substitute},
    {"all_bits", -1, Policy::Discard},
};

// A piece of an input: text with its UTF-8, or an illegal character with the
// raw bytes its hex form covers and the number of shift bytes read in front
// of it.
struct Seg {
    std::string bytes;
    bool illegal;
    std::string utf8;  // text
    std::string raw;   // illegal: bytes of the hex form
    size_t lead_shift = 0;
};
Seg text(std::string bytes, std::string utf8) {
    return {std::move(bytes), false, std::move(utf8), {}};
}
Seg bad(std::string bytes, std::string raw, size_t lead_shift = 0) {
    return {std::move(bytes), true, {}, std::move(raw), lead_shift};
}

struct Sample {
    const char* name;
    std::vector<Seg> segs;
};

std::vector<Sample> samples() {
    const std::string dao(kDao);
    return {
        {"sb_CA", {text(ebc("A"), "A"), bad(B({0xCA}), B({0xCA})), text(ebc("B"), "B")}},
        {"sb_AB_AA_AF",
         {bad(B({0xAB}), B({0xAB})), bad(B({0xAA}), B({0xAA})), text(ebc("x"), "x"),
          bad(B({0xAF}), B({0xAF}))}},
        {"sb_9F_CF", {text(ebc("z"), "z"), bad(B({0x9F}), B({0x9F})), bad(B({0xCF}), B({0xCF}))}},
        {"db_no_row_with_SO",
         {text(ebc("A"), "A"), bad(B({0x0E, 0x40, 0x41}), B({0x0E, 0x40, 0x41}), 1),
          text(B({0x0F, 0xC2}), "B")}},
        {"db_no_row_in_db",
         {text(B({0x0E, 0x4E, 0x4E}), dao), bad(B({0x40, 0x41}), B({0x40, 0x41})),
          text(B({0x0F, 0xC1}), "A")}},
        {"db_no_row_repeated_SO",
         {text(ebc("A"), "A"), bad(B({0x0E, 0x0E, 0x0E, 0x40, 0x41}), B({0x0E, 0x40, 0x41}), 3),
          text(B({0x0F, 0xC2}), "B")}},
        {"db_rejected_trail",
         {text(ebc("A"), "A"), bad(B({0x0E, 0x4E, 0x05}), B({0x0E, 0x4E, 0x05}), 1),
          text(B({0x0F, 0xC1}), "A")}},
        {"db_rejected_trail_FF",
         {text(B({0x0E, 0x4E, 0x4E}), dao), bad(B({0x4E, 0xFF}), B({0x4E, 0xFF})),
          text(B({0x0F, 0xC1}), "A")}},
        {"db_SI_as_trail",
         {bad(B({0x0E, 0x4E, 0x0F}), B({0x0E, 0x4E, 0x0F}), 1),
          bad(B({0xC1, 0xC2}), B({0xC1, 0xC2})), text(B({0x0F, 0xC3}), "C")}},
        {"db_rejected_lead",
         {text(ebc("A"), "A"), bad(B({0x0E, 0x05}), B({0x0E, 0x05}), 1),
          text(B({0x0F, 0xC1}), "A")}},
        {"db_rejected_lead_FF",
         {text(B({0x0E, 0x4E, 0x4E}), dao), bad(B({0xFF}), B({0xFF})),
          text(B({0x4E, 0x4E, 0x0F}), dao)}},
        {"sb_after_SI_from_db",
         {text(B({0x0E, 0x4E, 0x4E}), dao), bad(B({0x0F, 0xCA}), B({0x0F, 0xCA}), 1),
          text(ebc("B"), "B")}},
        {"sb_after_SI_in_sb",
         {text(ebc("A"), "A"), bad(B({0x0F, 0xCA}), B({0xCA}), 1), text(ebc("B"), "B")}},
        {"sb_CA_alone", {bad(B({0xCA}), B({0xCA}))}},
    };
}

Row make_row(const Word& w, const Sample& s) {
    Row r;
    r.name = std::string(w.name) + "__" + s.name;
    r.flags = w.flags;
    bool stopped = false;
    size_t start = 0;  // position of the first illegal segment
    size_t lead = 0;
    for (const Seg& g : s.segs) {
        if (!stopped) {
            if (!g.illegal) {
                r.whole.out += g.utf8;
            } else {
                switch (w.policy) {
                    case Policy::Error:
                        stopped = true;
                        start = r.input.size();
                        lead = g.lead_shift;
                        break;
                    case Policy::Discard: break;
                    case Policy::Substitute: r.whole.out += kFFFD; break;
                    case Policy::Hex: r.whole.out += hex_form(g.raw); break;
                }
            }
        }
        r.input += g.bytes;
    }
    if (stopped) {
        r.whole.err = EILSEQ;
        r.whole.consumed = start;
        // Shift bytes in front of the character that an earlier call took as
        // the whole of its piece stay consumed.
        for (size_t k = 1; k <= lead; ++k)
            r.differ.push_back({{start + k},
                                {r.whole.out, EILSEQ, start + k},
                                "a piece ended among the shift bytes read with the character"});
        if (lead > 0)
            r.differ.push_back({{kEvery},
                                {r.whole.out, EILSEQ, start + lead},
                                "every shift byte in front was a piece of its own"});
    }
    return r;
}

std::vector<Row> word_rows() {
    std::vector<Row> rows;
    for (const Word& w : kWords)
        for (const Sample& s : samples()) rows.push_back(make_row(w, s));
    return rows;
}

class BehavWords : public ::testing::TestWithParam<std::tuple<Row, Loop>> {};
TEST_P(BehavWords, IllegalInputWholeAndEverySplit) { std::apply(check_row, GetParam()); }
INSTANTIATE_TEST_SUITE_P(Behav, BehavWords, on_both_loops(word_rows()), RowOnLoopName());

// Valid text, a NUL and double-byte text come out the same under every word.
std::vector<Row> valid_rows() {
    const std::string in = B(
        {0xC1, 0x0E, 0x4E, 0x4E, 0x40, 0x40, 0x0F, 0xC2, 0x00, 0x40, 0xF1, 0x0F, 0x0E, 0x0F, 0x4B});
    const std::string out =
        std::string("A") + kDao + "\xE3\x80\x80" + "B" + std::string(1, '\0') + " 1.";
    std::vector<Row> rows;
    rows.push_back({"open", std::nullopt, in, 4096, true, {out}});
    for (const Word& w : kWords) rows.push_back({w.name, w.flags, in, 4096, true, {out}});
    return rows;
}

class BehavValidText : public ::testing::TestWithParam<std::tuple<Row, Loop>> {};
TEST_P(BehavValidText, SameUnderEveryWord) { std::apply(check_row, GetParam()); }
INSTANTIATE_TEST_SUITE_P(Behav, BehavValidText, on_both_loops(valid_rows()), RowOnLoopName());

// ------------------------------------------------------------------ nothing is lost
//
// Calls with little output room, input cut into pieces, and (for the words
// that stop on illegal input) substitution switched on after the first
// EILSEQ: the caller goes on from where the pointers stopped each time, and
// the text it ends up with is the text of one call with ample room.

std::string mixed_input() {
    std::string s;
    for (const Sample& smp : samples())
        for (const Seg& g : smp.segs) s += g.bytes;
    s += B({0x0F, 0x25});
    s += ebc("IL--C3 NI--4E IL-X IL--4G il--C3 IIL--41 ");
    s += B({0xC9, 0xD3, 0x0E, 0x0F, 0x60, 0x60, 0xC3, 0xF3, 0x00, 0x0E, 0x0E, 0x4E, 0x4E, 0x0F,
            0x0F, 0xC1});
    s += ebc("IL-");
    return s;
}

std::string zh_prefix(size_t want) {
    const std::string& all = fixture_cp935();
    size_t end = all.find('\x25', want);
    return all.substr(0, end == std::string::npos ? all.size() : end + 1);
}

std::vector<size_t> every(size_t step, size_t n) {
    std::vector<size_t> v;
    for (size_t p = step; p < n; p += step) v.push_back(p);
    return v;
}

struct ResumeWord {
    std::optional<int> flags;
    bool substitute_after_eilseq;
    bool restores;  // escapes in the input are restored, which cuts can change
};

const ResumeWord kResumeWords[] = {
    {std::nullopt, true, false},
    {BHV_SUBSTITUTE_INVALID, false, false},
    {BHV_ILLEGAL_DISCARD, false, false},
    {BHV_ILLEGAL_HEX, false, false},
    {BHV_ILLEGAL_HEX | BHV_ILLEGAL_RESTORE, false, true},
    {BHV_ILLEGAL_RESTORE | BHV_NON_ID_RESTORE, true, true},
};

void expect_same_as_whole(const std::string& input, const ResumeWord& w,
                          const std::vector<size_t>& splits, size_t room, Loop loop) {
    std::optional<int> ref_flags = w.flags;
    if (w.substitute_after_eilseq) ref_flags = ref_flags.value_or(0) | BHV_SUBSTITUTE_INVALID;
    const Outcome ref = run_whole(ref_flags, input, loop);
    ASSERT_EQ(ref.err, 0);
    ASSERT_EQ(ref.consumed, input.size());
    const Outcome got = run_resuming(w.flags, input, splits, room, w.substitute_after_eilseq, loop);
    EXPECT_EQ(got.err, 0) << std::strerror(got.err);
    EXPECT_EQ(got.consumed, input.size());
    if (got.out != ref.out) {
        size_t d = 0;
        while (d < got.out.size() && d < ref.out.size() && got.out[d] == ref.out[d]) ++d;
        ADD_FAILURE() << "output differs from byte " << d << ": got " << show(got.out.substr(d, 40))
                      << " want " << show(ref.out.substr(d, 40));
    }
}

class BehavNothingLost : public ::testing::TestWithParam<Loop> {};

TEST_P(BehavNothingLost, SmallRoomAndPiecesGiveTheWholeText) {
    const std::string mixed = mixed_input();
    const std::string zh = zh_prefix(6000);
    for (const ResumeWord& w : kResumeWords) {
        for (size_t room : {1, 2, 3, 4, 5, 7, 13, 64}) {
            for (size_t step : {0, 1, 2, 3, 5, 7}) {
                SCOPED_TRACE("flags " + (w.flags ? std::to_string(*w.flags) : "open()") + " room " +
                             std::to_string(room) + " pieces of " + std::to_string(step));
                // Cuts change what an escape becomes when it is cut (see the
                // restoration tests), so inputs with escapes go in whole there.
                if (step == 0 || !w.restores)
                    expect_same_as_whole(mixed, w,
                                         step ? every(step, mixed.size()) : std::vector<size_t>{},
                                         room, GetParam());
                expect_same_as_whole(zh, w, step ? every(step, zh.size()) : std::vector<size_t>{},
                                     room, GetParam());
            }
        }
    }
}

TEST_P(BehavNothingLost, WholeFixtureInOddPieces) {
    const std::string& zh = fixture_cp935();
    const std::string& utf8 = fixture_utf8();
    ASSERT_FALSE(zh.empty());
    const Outcome got =
        run_resuming(std::nullopt, zh, every(1237, zh.size()), 61, false, GetParam());
    EXPECT_EQ(got.err, 0);
    EXPECT_EQ(got.consumed, zh.size());
    EXPECT_TRUE(got.out == utf8) << "the fixture's text differs from its UTF-8 file";
    const Outcome again = run_resuming(BHV_ILLEGAL_RESTORE | BHV_ILLEGAL_HEX, zh,
                                       every(4093, zh.size()), 3, false, GetParam());
    EXPECT_TRUE(again.out == utf8) << "with restoration and hex on";
}

// After EILSEQ the input pointer is at the first byte of the character (or
// of the shift bytes read with it) and the source state is that of the
// character's start: the same call repeated fails the same way, and the call
// after a behaviour change converts from exactly there.
TEST_P(BehavNothingLost, FailedCallIsRepeatable) {
    const std::string in = B({0xC1, 0x0E, 0x4E, 0x4E, 0x0F, 0x0E, 0x40, 0x41, 0x0F, 0xC2});
    Checked c(std::nullopt, GetParam());
    std::string out;
    Call k = c.convert(in, 64, out);
    EXPECT_EQ(k.err, EILSEQ);
    EXPECT_EQ(k.consumed, 4u);  // up to the SI and SO read with 0x4041
    for (int i = 0; i < 3; ++i) {
        std::string again;
        const Call r = c.convert(in.data() + 4, in.size() - 4, 64, again);
        EXPECT_EQ(r.err, EILSEQ);
        EXPECT_EQ(r.consumed, 0u);
        EXPECT_EQ(again, "");
    }
    int word = BHV_ILLEGAL_HEX;
    ASSERT_EQ(c.control(CTL_SET_BEHAVIOR, &word), 0);
    k = c.convert(in.data() + 4, in.size() - 4, 64, out);
    EXPECT_EQ(k.err, 0);
    // SI then SO leaves the shift state as it was, so no shift byte is recorded.
    EXPECT_EQ(show(out), show(std::string("A") + kDao + "IL--40IL--41B"));
}

INSTANTIATE_TEST_SUITE_P(Paths, BehavNothingLost, both_loops(), LoopName());

}  // namespace
