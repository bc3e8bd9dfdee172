// Loop branches the module's own pairing never takes: wide reads and writes,
// a direct converter, one descriptor on both sides, and code page 935 as the
// target (its writer, shift changes and the SI of the flush).
#include <gtest/gtest.h>

#include <cerrno>
#include <string>
#include <vector>

#include "engine_support.h"

using namespace engine_test;

namespace {

const std::string kZhong = "\xE4\xB8\xAD";  // U+4E2D
const std::string kWen = "\xE6\x96\x87";    // U+6587
const std::string kYi = "\xE4\xB8\x80";     // U+4E00
const std::string kFFFD = "\xEF\xBF\xBD";

// UCS-4 (the UTF-8 source's incs) -> code page 935 incs. 'Z' becomes a
// composed value that decomposes into U+4E2D, 'A'.
constexpr uint32_t kComposedZ = 0xFFFF0001;
const compose_entry kZRow[] = {{{0x5BCF, 0xC1, 0, 0}, 2, kComposedZ}};
int to_cp935(uint32_t* out, uint32_t inc) {
    switch (inc) {
        case 'A': *out = 0xC1; return 1;
        case 'B': *out = 0xC2; return 1;
        case 0x4E2D: *out = 0x5BCF; return 1;
        case 0x6587: *out = 0x57C3; return 1;
        case 'Z': *out = kComposedZ; return 1;
        case 0xFFFD: return -1;  // illegal
        default: return 0;       // non-identical
    }
}

struct Case {
    const char* name;
    const encoding_desc* from;
    const encoding_desc* to;
    int32_t from_wchar = 0;
    int32_t to_wchar = 0;
    uint32_t behavior = 0;
    int32_t via_iconvstr = 0;
    direct_conv_fn_t direct = nullptr;
    std::vector<Step> steps;
};

void run_case(const Case& k) {
    SCOPED_TRACE(k.name);
    Converter c(k.from, k.to);
    c.st->from_wchar = k.from_wchar;
    c.st->to_wchar = k.to_wchar;
    c.st->direct_conv = k.direct;
    if (k.direct == to_cp935) {
        c.st->compose_tab = kZRow;
        c.st->compose_tab_len = 1;
        c.st->compose_mode = 1;
    }
    ASSERT_EQ(c.open(), 1);
    c.st->behavior = k.behavior;
    c.st->via_iconvstr = k.via_iconvstr;
    run_steps(c, k.steps);
}

TEST(EngineWide, ReadAsFourByteWords) {
    const std::string w = words({0x41, 0xE9, 0x4E2D, 0x1F600, 0x7FFFFFFF});
    const std::string u = "A\xC3\xA9" + kZhong +
                          "\xF0\x9F\x98\x80"
                          "\xFD\xBF\xBF\xBF\xBF\xBF";
    const std::string fffe = words({0xFFFE});
    const std::string fffe_form = hex_form(fffe);
    const Case cases[] = {
        {"words to UTF-8, one descriptor", &utf8_desc, &utf8_desc, 1, 0, 0, 0, nullptr, {{w, u}}},
        // Three bytes left: EINVAL, the whole words before it taken.
        {"cut-off word",
         &utf8_desc,
         &utf8_desc,
         1,
         0,
         0,
         0,
         nullptr,
         {{w + B({0x41, 0, 0}), u, EINVAL, 256, w.size()}}},
        // In whole-buffer mode with the hex form, the three bytes are its bytes.
        {"cut-off word, whole buffer, hex",
         &utf8_desc,
         &utf8_desc,
         1,
         0,
         BHV_ILLEGAL_HEX,
         1,
         nullptr,
         {{words({0x41}) + "\x42\x43\x44", "AIL--42IL--43IL--44"}}},
        {"0xFFFE refused",
         &utf8_desc,
         &utf8_desc,
         1,
         0,
         0,
         0,
         nullptr,
         {{words({0x41}) + fffe + words({0x42}), "A", EILSEQ, 256, 4}}},
        {"0xFFFE in hex",
         &utf8_desc,
         &utf8_desc,
         1,
         0,
         BHV_ILLEGAL_HEX,
         0,
         nullptr,
         {{words({0x41}) + fffe + words({0x42}), "A" + fffe_form + "B"}}},
        // A word the target lacks counts its 4 source bytes.
        {"words to the small target",
         &utf8_desc,
         &mini_desc,
         1,
         0,
         0,
         0,
         nullptr,
         {{words({0x41, 0x4E2D, 0xE9}), "A?\xC3\xA9", 0, 256, kAll, 4}}},
    };
    for (const Case& k : cases) run_case(k);
}

TEST(EngineWide, WrittenAsFourByteWords) {
    const Case cases[] = {
        {"UTF-8 to words, one descriptor",
         &utf8_desc,
         &utf8_desc,
         0,
         1,
         0,
         0,
         nullptr,
         {{"A\xC3\xA9" + kZhong, words({0x41, 0xE9, 0x4E2D})}}},
        // Room for one word and three bytes: the second word does not fit.
        {"room for less than a word",
         &utf8_desc,
         &utf8_desc,
         0,
         1,
         0,
         0,
         nullptr,
         {{"A\xC3\xA9", words({0x41}), E2BIG, 7, 1}, {"\xC3\xA9", words({0xE9})}}},
        {"code page 935 to words",
         &cp935_desc,
         &utf8_desc,
         0,
         1,
         0,
         0,
         nullptr,
         {{B({0xC1, 0x0E, 0x5B, 0xCF, 0x0F}), words({0x41, 0x4E2D})}}},
        // Every value of a hex form is one word.
        {"hex form as words",
         &utf8_desc,
         &utf8_desc,
         0,
         1,
         BHV_ILLEGAL_HEX,
         0,
         nullptr,
         {{"\xC0", words({'I', 'L', '-', '-', 'C', '0'})}}},
    };
    for (const Case& k : cases) run_case(k);
}

TEST(EngineSameDescriptor, IncsAreCopiedUnchanged) {
    const Case cases[] = {
        // Code page 935 through its own writer: 0x4041 has no table row and is
        // still copied; the shift bytes come out where the output changes.
        {"cp935 to cp935",
         &cp935_desc,
         &cp935_desc,
         0,
         0,
         0,
         0,
         nullptr,
         {{B({0xC1, 0x0E, 0x5B, 0xCF, 0x40, 0x41, 0x0F, 0xC1}),
           B({0xC1, 0x0E, 0x5B, 0xCF, 0x40, 0x41, 0x0F, 0xC1})}}},
        // Redundant shifts are not copied; the flush ends double-byte mode.
        {"cp935 redundant shifts",
         &cp935_desc,
         &cp935_desc,
         0,
         0,
         0,
         0,
         nullptr,
         {{B({0x0E, 0x0F, 0xC1, 0x0E, 0x0E, 0x5B, 0xCF}), B({0xC1, 0x0E, 0x5B, 0xCF})},
          {std::nullopt, B({0x0F})},
          {std::nullopt, ""}}},
        {"UTF-8 to UTF-8",
         &utf8_desc,
         &utf8_desc,
         0,
         0,
         0,
         0,
         nullptr,
         {{"a\xC3\xA9" + kZhong + "\xF4\x8F\xBF\xBF\xEF\xBF\xBF",
           "a\xC3\xA9" + kZhong + "\xF4\x8F\xBF\xBF\xEF\xBF\xBF"}}},
    };
    for (const Case& k : cases) run_case(k);
}

TEST(EngineDirectConv, IllegalNonIdenticalAndValue) {
    const Case cases[] = {
        {"values",
         &utf8_desc,
         &cp935_desc,
         0,
         0,
         0,
         0,
         to_cp935,
         {{"A" + kZhong + kWen + "B", B({0xC1, 0x0E, 0x5B, 0xCF, 0x57, 0xC3, 0x0F, 0xC2})},
          {std::nullopt, ""}}},
        // 0: non-identical, the replacement 0x6F copied (single-byte, so after
        // an SI in double-byte mode), counted in source bytes.
        {"non-identical",
         &utf8_desc,
         &cp935_desc,
         0,
         0,
         0,
         0,
         to_cp935,
         {{"A\xC3\xA9" + kZhong + kYi, B({0xC1, 0x6F, 0x0E, 0x5B, 0xCF, 0x0F, 0x6F}), 0, 256, kAll,
           2 + 3}}},
        {"non-identical, discard",
         &utf8_desc,
         &cp935_desc,
         0,
         0,
         BHV_NON_ID_DISCARD,
         0,
         to_cp935,
         {{"A\xC3\xA9"
           "B",
           B({0xC1, 0xC2}), 0, 256, kAll, 2}}},
        // -1: illegal, the call stops there without a policy.
        {"illegal",
         &utf8_desc,
         &cp935_desc,
         0,
         0,
         0,
         0,
         to_cp935,
         {{"A" + kFFFD + "B", B({0xC1}), EILSEQ, 256, 1}}},
        {"illegal, discard",
         &utf8_desc,
         &cp935_desc,
         0,
         0,
         BHV_ILLEGAL_DISCARD,
         0,
         to_cp935,
         {{"A" + kFFFD + "B", B({0xC1, 0xC2})}}},
        // Substitution: the target's replacement 0x6F has no UCS-4 counterpart
        // in the code page 935 lookup, so it is written as the code it is.
        {"illegal, substitute",
         &utf8_desc,
         &cp935_desc,
         0,
         0,
         BHV_SUBSTITUTE_INVALID,
         0,
         to_cp935,
         {{"A" + kFFFD + "B", B({0xC1, 0x6F, 0xC2})},
          {kZhong + kFFFD, B({0x0E, 0x5B, 0xCF, 0x0F, 0x6F})}}},
    };
    for (const Case& k : cases) run_case(k);
}

TEST(EngineCp935Target, ShiftStateAcrossRoomAndFlush) {
    const Case cases[] = {
        // The SO and the pair do not fit in 2 bytes: nothing written, the
        // writer still in single-byte mode, so 'A' comes without an SI.
        {"E2BIG keeps the shift state",
         &utf8_desc,
         &cp935_desc,
         0,
         0,
         0,
         0,
         to_cp935,
         {{"A" + kZhong, B({0xC1}), E2BIG, 3, 1},
          {"A", B({0xC1})},
          {kZhong, B({0x0E, 0x5B, 0xCF}), 0, 3},
          // Flush: the final SI; without room E2BIG and still pending.
          {std::nullopt, "", E2BIG, 0},
          {std::nullopt, B({0x0F}), 0, 1},
          {std::nullopt, ""}}},
        // A character of two incs whose second does not fit: the SO written
        // for the first is taken back with it.
        {"two incs, the second does not fit",
         &utf8_desc,
         &cp935_desc,
         0,
         0,
         0,
         0,
         to_cp935,
         {{"Z", "", E2BIG, 4},
          {"A", B({0xC1}), 0, 1},
          {"Z", B({0x0E, 0x5B, 0xCF, 0x0F, 0xC1}), 0, 5},
          {std::nullopt, ""}}},
        // Ending in double-byte mode; the flush puts the writer back to its
        // initial state, so the next text starts with an SO again.
        {"flush resets the writer",
         &utf8_desc,
         &cp935_desc,
         0,
         0,
         0,
         0,
         to_cp935,
         {{kZhong, B({0x0E, 0x5B, 0xCF})},
          {std::nullopt, B({0x0F})},
          {kWen, B({0x0E, 0x57, 0xC3})}}},
    };
    for (const Case& k : cases) run_case(k);
}

}  // namespace
