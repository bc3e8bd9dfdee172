// Non-identical characters (a target that lacks them) and the hex form of a
// character longer than the staging area holds.
#include <gtest/gtest.h>

#include <cerrno>
#include <string>

#include "engine_support.h"

using namespace engine_test;

namespace {

// Code page 935 -> a target with only ASCII and U+00E9:
//   C1        'A'                       identical
//   4A        U+00A3                    non-identical, 1 byte
//   0E 5B CF  U+4E2D with the SO        non-identical, 3 bytes
//   57 C3     U+6587                    non-identical, 2 bytes
//   46 46     U+00E9                    identical
//   0F C1     'A' with the SI           identical
const std::string kMixed = B({0xC1, 0x4A, 0x0E, 0x5B, 0xCF, 0x57, 0xC3, 0x46, 0x46, 0x0F, 0xC1});
constexpr size_t kMixedNonIdBytes = 1 + 3 + 2;

const std::string kHexForm =
    "A"
    "NI--4A"
    "NI--0ENI--5BNI--CF"
    "NI--57NI--C3"
    "\xC3\xA9"
    "A";
const std::string kReplaced =
    "A???\xC3\xA9"
    "A";
const std::string kDropped =
    "A\xC3\xA9"
    "A";

TEST(EngineNonIdentical, PoliciesInTheirOrderAndTheByteCount) {
    struct Row {
        uint32_t behavior;
        std::string expected;
    } rows[] = {
        {0, kReplaced},
        {BHV_NON_ID_DISCARD, kDropped},
        {BHV_NON_ID_HEX, kHexForm},
        {BHV_NON_ID_TRANSLIT, kReplaced},  // no library: replacement
        {BHV_NON_ID_DISCARD | BHV_NON_ID_HEX, kDropped},
        {BHV_NON_ID_DISCARD | BHV_NON_ID_TRANSLIT, kDropped},
        {BHV_NON_ID_HEX | BHV_NON_ID_TRANSLIT, kHexForm},
        {BHV_NON_ID_DISCARD | BHV_NON_ID_HEX | BHV_NON_ID_TRANSLIT, kDropped},
        // The illegal-input policies never act on a non-identical character.
        {BHV_ILLEGAL_DISCARD | BHV_SUBSTITUTE_INVALID | BHV_ILLEGAL_HEX, kReplaced},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(testing::Message() << "behavior 0x" << std::hex << row.behavior);
        Converter c(&cp935_desc, &mini_desc);
        ASSERT_EQ(c.open(), 1);
        c.st->behavior = row.behavior;
        const Result r = c.convert(kMixed);
        EXPECT_EQ(r.ret, kMixedNonIdBytes);
        EXPECT_EQ(r.err, 0);
        EXPECT_EQ(r.consumed, kMixed.size());
        EXPECT_EQ(r.out, row.expected) << hex(r.out);
        EXPECT_EQ(c.st->nonid_count, kMixedNonIdBytes);
    }
}

TEST(EngineNonIdentical, CountIsPerCallAndInSourceBytes) {
    Converter c(&cp935_desc, &mini_desc);
    ASSERT_EQ(c.open(), 1);
    // SO read with the character: 3 bytes.
    Result r = c.convert(B({0x0E, 0x5B, 0xCF}));
    EXPECT_EQ(r.ret, 3u);
    EXPECT_EQ(r.out, "?");
    // The next call starts a new count, still in double-byte mode: 2 bytes.
    r = c.convert(B({0x57, 0xC3}));
    EXPECT_EQ(r.ret, 2u);
    // Two characters, the SI read with an identical one: 2 + 2.
    r = c.convert(B({0x57, 0xC3, 0x5B, 0xCF, 0x0F, 0xC1}));
    EXPECT_EQ(r.ret, 4u);
    EXPECT_EQ(r.out, "??A");
    // Only identical characters: 0.
    r = c.convert(B({0xC1, 0xC1}));
    EXPECT_EQ(r.ret, 0u);
    EXPECT_EQ(r.out, "AA");
}

TEST(EngineNonIdentical, FormThatDoesNotFitIsCountedOnceWhenWritten) {
    Converter c(&cp935_desc, &mini_desc);
    ASSERT_EQ(c.open(), 1);
    c.st->behavior = BHV_NON_ID_HEX;
    const std::string in = B({0xC1, 0x0E, 0x5B, 0xCF});
    // Room for "A" and part of the 18-byte form: nothing of the form, E2BIG,
    // the character (with its SO) left unconsumed.
    Result r = c.convert(in, 10);
    EXPECT_EQ(r.ret, static_cast<size_t>(-1));
    EXPECT_EQ(r.err, E2BIG);
    EXPECT_EQ(r.out, "A");
    EXPECT_EQ(r.consumed, 1u);
    // Read again from single-byte mode: the same form, SO included, counted 3.
    r = c.convert(in.substr(1));
    EXPECT_EQ(r.ret, 3u);
    EXPECT_EQ(r.out, "NI--0ENI--5BNI--CF");
    EXPECT_EQ(r.consumed, 3u);
}

TEST(EngineNonIdentical, NonIdenticalFlagsDoNotActOnIllegalInput) {
    Converter c(&cp935_desc, &mini_desc);
    ASSERT_EQ(c.open(), 1);
    c.st->behavior = BHV_NON_ID_DISCARD | BHV_NON_ID_HEX | BHV_NON_ID_TRANSLIT;
    // 0xCA has no table row: illegal, so the call stops there.
    const Result r = c.convert(B({0xC1, 0xCA, 0xC1}));
    EXPECT_EQ(r.ret, static_cast<size_t>(-1));
    EXPECT_EQ(r.err, EILSEQ);
    EXPECT_EQ(r.out, "A");
    EXPECT_EQ(r.consumed, 1u);
}

// The 40 bytes lead, 80, 81, ... A6.
std::string long_char(unsigned char lead) {
    std::string s(1, static_cast<char>(lead));
    for (int i = 0; i < static_cast<int>(LONG_CHAR_BYTES) - 1; ++i)
        s.push_back(static_cast<char>(0x80 + i));
    return s;
}

// The hex form of long_char(lead): its first 21 bytes.
std::string form_of_long_char(const char* prefix, unsigned char lead) {
    return hex_form(long_char(lead).substr(0, 21), prefix);
}

TEST(EngineHexForm, CharacterLongerThanTheStagingAreaHolds) {
    // The reader keeps no raw record, so a form covers the counted bytes: 40
    // of them, of which the staging area takes the form of 21. All 40 are
    // consumed and the characters around come through.
    {
        Converter c(&long_char_desc, &utf8_desc);
        ASSERT_EQ(c.open(), 1);
        c.st->behavior = BHV_ILLEGAL_HEX;
        const std::string in = "a" + long_char(0xFF) + "b";
        const Result r = c.convert(in);
        EXPECT_EQ(r.ret, 0u);
        EXPECT_EQ(r.out, "a" + form_of_long_char("IL--", 0xFF) + "b");
        EXPECT_EQ(r.consumed, in.size());
    }
    {
        // A 40-byte character the target lacks: "NI--" form, counted 40.
        Converter c(&long_char_desc, &mini_desc);
        ASSERT_EQ(c.open(), 1);
        c.st->behavior = BHV_NON_ID_HEX;
        const std::string in = "a" + long_char(0xFE) + "b";
        const Result r = c.convert(in);
        EXPECT_EQ(r.ret, LONG_CHAR_BYTES);
        EXPECT_EQ(r.out, "a" + form_of_long_char("NI--", 0xFE) + "b");
        EXPECT_EQ(r.consumed, in.size());
    }
}

}  // namespace
