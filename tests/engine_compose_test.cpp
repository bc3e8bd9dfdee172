// Composition while reading and decomposition while writing.
#include <gtest/gtest.h>

#include <cerrno>
#include <string>
#include <vector>

#include "engine_support.h"

using namespace engine_test;

namespace {

constexpr uint32_t P = 'p', Q = 'q', R = 'r';

// P,Q -> X and P,Q,R -> Y, in both orders.
const compose_entry kShortFirst[] = {{{P, Q, 0, 0}, 2, 'X'}, {{P, Q, R, 0}, 3, 'Y'}};
const compose_entry kLongFirst[] = {{{P, Q, R, 0}, 3, 'Y'}, {{P, Q, 0, 0}, 2, 'X'}};
// Rows whose values take two bytes in the target, to run out of room.
const compose_entry kWide[] = {{{0xE9, Q, 0, 0}, 2, 'X'}, {{P, Q, 0, 0}, 2, 0xE9}};

struct Row {
    const char* name;
    const compose_entry* table;
    uint32_t table_len;
    std::vector<Step> steps;
};

void run_steps(const Row& row, uint32_t behavior = 0) {
    SCOPED_TRACE(row.name);
    Converter c(&utf8_desc, &mini_desc);
    c.st->compose_tab = row.table;
    c.st->compose_tab_len = row.table_len;
    c.st->compose_mode = 0;
    ASSERT_EQ(c.open(), 1);
    c.st->behavior = behavior;
    engine_test::run_steps(c, row.steps);
}

#define TABLE(t) t, static_cast<uint32_t>(sizeof(t) / sizeof(t[0]))

TEST(EngineCompose, SequencesWithinAndAcrossCalls) {
    const Row rows[] = {
        {"S", TABLE(kShortFirst), {{"s", "s"}, {std::nullopt, ""}}},
        {"P Q S", TABLE(kShortFirst), {{"pqs", "Xs"}}},
        {"P Q R, shorter row first", TABLE(kShortFirst), {{"pqr", "Xr"}}},
        {"P Q S, longer row first", TABLE(kLongFirst), {{"pqs", "pqs"}}},
        {"P Q R, longer row first", TABLE(kLongFirst), {{"pqr", "Y"}}},
        {"P | Q S", TABLE(kShortFirst), {{"p", ""}, {"qs", "Xs"}}},
        {"P Q at the end completes", TABLE(kShortFirst), {{"pq", "X"}, {std::nullopt, ""}}},
        {"P | Q | R", TABLE(kLongFirst), {{"p", ""}, {"q", ""}, {"r", "Y"}}},
        {"P Q | R", TABLE(kLongFirst), {{"pq", ""}, {"r", "Y"}}},
        // Pending values the next character does not continue come back
        // first, one per pass, before what this call reads.
        {"P | S", TABLE(kShortFirst), {{"p", ""}, {"s", "ps"}}},
        {"P Q | S", TABLE(kLongFirst), {{"pq", ""}, {"s", "pqs"}}},
        {"P Q | P Q", TABLE(kLongFirst), {{"pq", ""}, {"pq", "pq"}, {std::nullopt, "pq"}}},
        // The flush writes what is pending.
        {"P, flush", TABLE(kShortFirst), {{"p", ""}, {std::nullopt, "p"}, {"s", "s"}}},
        {"P | Q, flush", TABLE(kLongFirst), {{"p", ""}, {"q", ""}, {std::nullopt, "pq"}}},
    };
    for (const Row& row : rows) run_steps(row);
}

TEST(EngineCompose, OutputThatDoesNotFitLosesNoPendingValue) {
    const Row rows[] = {
        // Within one call nothing was pending before: read again whole.
        {"P Q as one value that does not fit",
         TABLE(kWide),
         {{"pq", "", E2BIG, 1}, {"pq", "\xC3\xA9"}}},
        // A composition that completes values of an earlier call.
        {"P | Q, the composed value does not fit",
         TABLE(kWide),
         {{"p", ""}, {"q", "", E2BIG, 1}, {"q", "\xC3\xA9"}}},
        // A pending value given back that does not fit.
        {"E9 | S, the given-back value does not fit",
         TABLE(kWide),
         {{"\xC3\xA9", ""}, {"s", "", E2BIG, 1}, {"s", "\xC3\xA9s"}}},
        // The flush with too little room keeps them for a flush with room.
        {"E9, flush without room",
         TABLE(kWide),
         {{"\xC3\xA9", ""}, {std::nullopt, "", E2BIG, 1}, {std::nullopt, "\xC3\xA9"}}},
    };
    for (const Row& row : rows) run_steps(row);
}

TEST(EngineCompose, LaterReadFailingInsideAnOpenSequence) {
    // The first character comes back alone and the rest is read again: the
    // bad byte on its own stops the call without a policy, and is handled
    // by one; a character cut off after P stops the call with EINVAL.
    run_steps({"P FF Q", TABLE(kShortFirst), {{"p\xFFq", "p", EILSEQ, 64, 1}}});
    run_steps({"P FF Q, hex", TABLE(kShortFirst), {{"p\xFFq", "pIL--FFq"}}}, BHV_ILLEGAL_HEX);
    run_steps({"P E4 B8", TABLE(kShortFirst), {{"p\xE4\xB8", "p", EINVAL, 64, 1}}});
}

// Decomposition: the source's 'X', 'Z' and 'W' become composed values.
constexpr uint32_t kComposedX = 0xFFFF0001, kUnlisted = 0xFFFF0002, kEmptyRow = 0xFFFF0003;
const compose_entry kDecompose[] = {{{'a', 'b', 0, 0}, 2, kComposedX},
                                    {{0, 0, 0, 0}, 0, kEmptyRow}};

int to_composed(uint32_t* out, uint32_t inc) {
    switch (inc) {
        case 'X': *out = kComposedX; return 1;
        case 'Z': *out = kUnlisted; return 1;
        case 'W': *out = kEmptyRow; return 1;
        default:
            if (!mini_has(inc)) return 0;
            *out = inc;
            return 1;
    }
}

// The small target with a replacement of composed values and '?'.
const uint32_t kComposedChars[3] = {kUnlisted, kComposedX, '?'};
const encoding_desc kComposedReplacement = [] {
    encoding_desc d = mini_desc;
    d.non_id_chars = kComposedChars;
    d.non_id_chars_len = sizeof kComposedChars;
    return d;
}();

TEST(EngineCompose, DecomposeWhileWriting) {
    struct DRow {
        int32_t mode;
        int32_t to_wchar;
        std::string input;
        size_t room;
        std::string out;
        int err;
        size_t consumed;
    } rows[] = {
        // Listed: its sequence; unlisted or empty row: nothing, no error.
        {1, 0, "1X2Z3W4", 64, "1ab234", 0, 7},
        {1, 1, "X", 64, words({'a', 'b'}), 0, 1},
        // All or nothing: one byte of room for "ab".
        {1, 0, "1X", 2, "1", E2BIG, 1},
        // Reading side off in mode 1: "ab" stays two characters.
        {1, 0, "ab", 64, "ab", 0, 2},
        // Neither direction: composed values go to the writer as they are,
        // which has no form for them.
        {2, 0, "1X2", 64, "12", 0, 3},
        // Each value of a character is looked at: the replacement of the
        // non-identical U+00FC is three values, of which the unlisted one
        // alone disappears.
        {1, 0,
         "1\xC3\xBC"
         "2",
         64, "1ab?2", 0, 4},
    };
    for (const DRow& row : rows) {
        SCOPED_TRACE(testing::Message()
                     << row.input << " mode " << row.mode << " wide " << row.to_wchar);
        Converter c(&utf8_desc, &kComposedReplacement);
        c.st->direct_conv = to_composed;
        c.st->compose_tab = kDecompose;
        c.st->compose_tab_len = 2;
        c.st->compose_mode = row.mode;
        c.st->to_wchar = row.to_wchar;
        ASSERT_EQ(c.open(), 1);
        const Result r = c.convert(row.input, row.room);
        EXPECT_EQ(r.out, row.out) << hex(r.out);
        EXPECT_EQ(r.err, row.err);
        EXPECT_EQ(r.consumed, row.consumed);
    }
}

}  // namespace
