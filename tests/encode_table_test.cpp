// The encode rows of every page (UCS-4 -> code page N, the UTF-8 to code page N
// modules): against their source (the decode rows), code page 935's index and
// lookup, the rows chosen where a value has no one round trip, and every
// Unicode scalar value through each page's module against glibc's
// UTF-8 -> IBMN and ICU's ibm-N from Unicode.
#include <gtest/gtest.h>
#include <iconv.h>

#include <cerrno>
#include <map>
#include <memory>
#include <vector>
#include <optional>
#include <set>
#include <sstream>
#include <string>

#ifdef CP935_TEST_HAVE_ICU
#include <unicode/ucnv.h>
#endif

#include "IBM-CP935-encode.h"
#include "encode_support.h"
#include "encoding_common.h"
#include "engine_support.h"
#include "rel_encode.h"
#include "table_pages.h"

using test_core::B;
using test_core::hex;

namespace {

std::string utf8_of(uint32_t u) {
    std::string s;
    rel::append_utf8(s, u);
    return s;
}

// What a converter makes of one character from the initial state, flushed:
// the code's bytes without shift bytes ("C1", "5BCF"), "" when it wrote
// nothing, nullopt when it refused the character (or, for this module,
// replaced it as non-identical).
using Answer = std::optional<std::string>;

std::string code_of(const std::string& out) {
    std::string s;
    for (char c : out)
        if (c != '\x0E' && c != '\x0F') s += c;
    return s;
}

std::string describe(const Answer& a) {
    if (!a) return "none";
    if (a->empty()) return "nothing written";
    return hex(*a);
}

// A value with one decode row (the shift rows aside) is written as it; a
// value with several as one of them (DecodeTable checks which); a value
// without a row only where both peers write a code for it
// (EncodeEveryValue.AgainstBothPeers), which in these pages is U+F86F of 930
// and 939. Keys ascend.
class EncodeRows : public testing::TestWithParam<table_pages::Page> {};

TEST_P(EncodeRows, AreTheDecodeRowsTurnedRoundWithoutTheShiftRows) {
    const table_pages::Page& page = GetParam();
    std::map<uint32_t, std::vector<uint32_t>> codes;
    for (const code_pair& row : page.decode)
        if (row.key != 0x0E && row.key != 0x0F) codes[row.value].push_back(row.key);
    size_t without_row = 0;
    for (size_t i = 0; i < page.encode.size(); ++i) {
        const code_pair& row = page.encode[i];
        if (i > 0) { EXPECT_LT(page.encode[i - 1].key, row.key) << "row " << i; }
        const auto it = codes.find(row.key);
        if (it == codes.end()) {
            ++without_row;
            continue;
        }
        if (it->second.size() == 1) { EXPECT_EQ(row.value, it->second[0]) << "U+" << std::hex << row.key; }
    }
    EXPECT_EQ(without_row, page.number == 930 || page.number == 939 ? 1u : 0u);
    // Every value with a row is written.
    EXPECT_EQ(page.encode.size(), codes.size() + without_row);
}

INSTANTIATE_TEST_SUITE_P(Pages, EncodeRows, testing::ValuesIn(table_pages::pages()),
                         table_pages::PageName());

TEST(EncodeTable, IsTheDecodeRowsTurnedRoundWithoutTheShiftRows) {
    std::map<uint32_t, uint32_t> expected;
    for (const code_pair& row : cp935_ucs2_tab)
        if (row.key != 0x0E && row.key != 0x0F) expected[row.value] = row.key;
    ASSERT_EQ(expected.size(), static_cast<size_t>(cp935_rows::ENCODE_ROWS))
        << "a value has two decode rows";
    size_t i = 0;
    for (const auto& [ucs4, inc] : expected) {
        ASSERT_LT(i, static_cast<size_t>(cp935_rows::ENCODE_ROWS));
        EXPECT_EQ(cp935_rows::encode[i].key, ucs4) << "row " << i;
        EXPECT_EQ(cp935_rows::encode[i].value, inc) << "row " << i;
        ++i;
    }
    // Every value in the index: a row's inc, or none.
    for (uint32_t u = 0; u < cp935_encode_index_t::size; ++u) {
        uint32_t inc = 0xDEAD;
        const bool hit = cp935_lookup_inc(u, &inc);
        const auto it = expected.find(u);
        ASSERT_EQ(hit, it != expected.end()) << std::hex << "U+" << u;
        if (hit) ASSERT_EQ(inc, it->second) << std::hex << "U+" << u;
        else ASSERT_EQ(inc, 0xDEADu) << "a miss writes nothing";
    }
}

TEST(EncodeTable, LookupOperation) {
    struct Case {
        uint32_t ucs4;
        int result;
        uint32_t inc;
    } cases[] = {
        {0x0000, 4, 0x00},   {0x0041, 4, 0xC1}, {0x3000, 4, 0x4040}, {0xE000, 4, 0x7641},
        {0xE757, 4, 0x7FFD}, {0x009F, 4, 0xFF}, {0x00E9, 4, 0x4646}, {0x0085, 4, 0x15},
        {0x000A, 4, 0x25},   {0x000E, 0, 0},    {0x000F, 0, 0},      {0x00E4, 0, 0},
        {0x20AC, 0, 0},      {0xE758, 0, 0},    {0xFFFF, 0, 0},      {0x10000, 0, 0},
        {0x7FFFFFFF, 0, 0},
    };
    for (const Case& c : cases) {
        uint32_t inc = 0x12345678;
        const uint32_t in[2] = {c.ucs4, 0x41};
        EXPECT_EQ(cp935_encode_desc.from_ucs4(&inc, in, 8), c.result) << std::hex << c.ucs4;
        EXPECT_EQ(inc, c.result ? c.inc : 0x12345678u) << std::hex << c.ucs4;
    }
    // The encode descriptor is cp935_desc but for the encode mapping.
    EXPECT_EQ(cp935_encode_desc.read_char, cp935_desc.read_char);
    EXPECT_EQ(cp935_encode_desc.output_char, cp935_desc.output_char);
    EXPECT_EQ(cp935_encode_desc.reset_shift_state, cp935_desc.reset_shift_state);
    EXPECT_EQ(cp935_encode_desc.non_id_chars[0], 0x6Fu);
    EXPECT_NE(cp935_encode_desc.from_ucs4, cp935_desc.from_ucs4);
}

// Values where the decode rows give no round trip, or where a peer maps a
// value that has no decode row: the choice made, and what each peer does.
struct Choice {
    int page;
    uint32_t ucs4;
    Answer ours;
    Answer glibc;
    Answer icu;
    const char* why;
};
const Choice kChoices[] = {
    {935, 0x000E, std::nullopt, B({0x3F}), std::nullopt,
     "shift-out as a character: a code 0x0E would switch the reader's mode"},
    {935, 0x000F, std::nullopt, B({0x3F}), std::nullopt, "shift-in, likewise"},
    {935, 0x00B7, std::nullopt, B({0x43, 0x45}), std::nullopt,
     "0x4345 is U+30FB; only glibc maps U+00B7 to it"},
    {935, 0x2014, std::nullopt, B({0x44, 0x4A}), std::nullopt,
     "0x444A is U+2015; only glibc maps U+2014 to it"},
    {935, 0x00A2, std::nullopt, B({0x3F}), std::nullopt, "glibc writes the control 0x3F"},
    {935, 0x00AD, std::nullopt, B({0x3F}), std::string(), "ICU drops the soft hyphen"},
    {935, 0x200B, std::nullopt, std::nullopt, std::string(), "ICU drops default-ignorables"},
    {935, 0xE0001, std::nullopt, std::string(), std::string(),
     "both peers drop tag characters; no code, so non-identical here"},
    {935, 0x2212, std::nullopt, std::nullopt, std::nullopt, "no row, no peer maps it"},
    {935, 0x301C, std::nullopt, std::nullopt, std::nullopt, "no row, no peer maps it"},
    // The other pages: where the peers write different codes, the one whose
    // row is the value; where both write a code, it; where only glibc
    // writes one (a code whose row is another value), none.
    {930, 0x005C, B({0xB2}), B({0x5B}), B({0xB2}), "glibc writes the yen sign's code"},
    {930, 0x007E, B({0xA0}), B({0xA1}), B({0xA0}), "glibc writes the overline's code"},
    {939, 0x005C, B({0xE0}), B({0xB2}), B({0xE0}), "glibc writes the yen sign's code"},
    {939, 0x007E, B({0xA1}), B({0xA0}), B({0xA1}), "glibc writes the overline's code"},
    {930, 0xF86F, B({0x44, 0x6E}), B({0x44, 0x6E}), B({0x44, 0x6E}),
     "no row; both peers write 0x446E (U+2116)"},
    {939, 0xF86F, B({0x44, 0x6E}), B({0x44, 0x6E}), B({0x44, 0x6E}),
     "no row; both peers write 0x446E (U+2116)"},
    {937, 0x4E00, B({0x4C, 0x41}), B({0x4C, 0x41}), B({0x4C, 0x41}),
     "rows 0x4841 (the radical) and 0x4C41; both peers write the ideograph's"},
    {937, 0x5341, B({0x4C, 0x52}), B({0x4C, 0x52}), B({0x4C, 0x52}), "three rows; both write 0x4C52"},
    {937, 0x00AF, std::nullopt, B({0x42, 0xA1}), std::nullopt, "0x42A1 is U+FFE3; only glibc"},
    {1388, 0x30FB, std::nullopt, B({0x43, 0x45}), std::nullopt, "0x4345 is U+00B7; only glibc"},
    {933, 0x00B7, std::nullopt, B({0x41, 0x43}), std::nullopt, "0x4143 is U+30FB; only glibc"},
    {933, 0x00AD, std::nullopt, B({0x41, 0x48}), std::string(), "glibc 0x4148 (U+2010), ICU drops it"},
    {1364, 0x00B7, std::nullopt, B({0x41, 0x43}), std::nullopt, "0x4143 is U+30FB; only glibc"},
    {1364, 0x00AD, std::nullopt, B({0x41, 0x48}), std::string(), "glibc 0x4148 (U+2010), ICU drops it"},
    {1371, 0x005C, B({0xE0}), B({0x5B}), B({0xE0}), "glibc writes the dollar sign's code"},
    {1371, 0x20AC, B({0x9F}), B({0x9F}), B({0x9F}), "rows 0x9F and 0x47A2; both peers write 0x9F"},
    {1371, 0x00AF, std::nullopt, B({0x42, 0xA1}), std::nullopt, "0x42A1 is U+203E; only glibc"},
};

// The UTF-8 to code page N module of a page, loaded once.
std::shared_ptr<const icvhost::Module> module_of(int page) {
    if (page == 935) return encode_test::module();
    static std::map<int, std::shared_ptr<const icvhost::Module>> loaded;
    auto& m = loaded[page];
    if (!m)
        m = icvhost::Module::load(std::string(CP935_BUILD_MODULE_DIR) + "/UTF-8%IBM-CP" +
                                  std::to_string(page) + ".so");
    return m;
}

// One converter of a page's module for all values: each one call and the
// flush.
Answer ours(int page, uint32_t u) {
    static std::map<int, icvhost::Converter> convs;
    auto it = convs.find(page);
    if (it == convs.end()) it = convs.emplace(page, icvhost::Converter::open(module_of(page))).first;
    icvhost::Converter& conv = it->second;
    const std::string in = utf8_of(u);
    char out[32];
    const char* ip = in.data();
    size_t il = in.size();
    char* op = out;
    size_t ol = sizeof out;
    const icvhost::Result r = conv.convert(ip, il, op, ol);
    const bool flushed = conv.flush(op, ol).ok();
    if (!r.ok() || r.ret != 0 || !flushed) return std::nullopt;  // refused, or non-identical
    return code_of(std::string(out, sizeof out - ol));
}

class Glibc {
  public:
    explicit Glibc(int page) : cd_(iconv_open(("IBM" + std::to_string(page)).c_str(), "UTF-8")) {}
    ~Glibc() {
        if (ok()) iconv_close(cd_);
    }
    bool ok() const { return cd_ != reinterpret_cast<iconv_t>(-1); }
    Answer convert(uint32_t u) {
        const std::string in = utf8_of(u);
        char out[32];
        char* ip = const_cast<char*>(in.data());
        size_t il = in.size();
        char* op = out;
        size_t ol = sizeof out;
        iconv(cd_, nullptr, nullptr, nullptr, nullptr);
        if (iconv(cd_, &ip, &il, &op, &ol) == static_cast<size_t>(-1)) return std::nullopt;
        iconv(cd_, nullptr, nullptr, &op, &ol);
        return code_of(std::string(out, sizeof out - ol));
    }

  private:
    iconv_t cd_;
};

#ifdef CP935_TEST_HAVE_ICU
class Icu {
  public:
    explicit Icu(int page) {
        UErrorCode e = U_ZERO_ERROR;
        cnv_ = ucnv_open(("ibm-" + std::to_string(page)).c_str(), &e);
        if (U_FAILURE(e)) cnv_ = nullptr;
        if (cnv_)
            ucnv_setFromUCallBack(cnv_, UCNV_FROM_U_CALLBACK_STOP, nullptr, nullptr, nullptr, &e);
    }
    ~Icu() {
        if (cnv_) ucnv_close(cnv_);
    }
    bool ok() const { return cnv_ != nullptr; }
    Answer convert(uint32_t u) {
        UChar us[2];
        int32_t n = 1;
        if (u < 0x10000) {
            us[0] = static_cast<UChar>(u);
        } else {
            us[0] = static_cast<UChar>(0xD7C0 + (u >> 10));
            us[1] = static_cast<UChar>(0xDC00 | (u & 0x3FF));
            n = 2;
        }
        char out[32];
        UErrorCode e = U_ZERO_ERROR;
        ucnv_reset(cnv_);
        const int32_t len = ucnv_fromUChars(cnv_, out, sizeof out, us, n, &e);
        if (U_FAILURE(e)) return std::nullopt;
        return code_of(std::string(out, static_cast<size_t>(len)));
    }

  private:
    UConverter* cnv_ = nullptr;
};
#endif

TEST(EncodeTable, ChosenRowsAndWhatThePeersDo) {
    for (const Choice& c : kChoices) {
        SCOPED_TRACE(testing::Message() << "cp" << c.page << " U+" << std::hex << c.ucs4 << ": "
                                        << c.why);
        Glibc glibc(c.page);
#ifdef CP935_TEST_HAVE_ICU
        Icu icu(c.page);
#endif
        EXPECT_EQ(describe(ours(c.page, c.ucs4)), describe(c.ours));
        if (glibc.ok()) { EXPECT_EQ(describe(glibc.convert(c.ucs4)), describe(c.glibc)); }
#ifdef CP935_TEST_HAVE_ICU
        if (icu.ok()) { EXPECT_EQ(describe(icu.convert(c.ucs4)), describe(c.icu)); }
#endif
    }
}

// Every scalar value: where the module has a code, both peers write it;
// where both peers write the same code, so does the module. Differences are
// counted by kind and must be only the kinds listed (their counts printed).
class EncodeEveryValue : public testing::TestWithParam<table_pages::Page> {};

TEST_P(EncodeEveryValue, AgainstBothPeers) {
    const int page = GetParam().number;
    Glibc glibc(page);
    if (!glibc.ok()) GTEST_SKIP() << "glibc iconv has no " << GetParam().glibc() << " converter";
#ifndef CP935_TEST_HAVE_ICU
    GTEST_SKIP() << "built without ICU: no " << GetParam().icu() << " peer";
#else
    Icu icu(page);
    if (!icu.ok()) GTEST_SKIP() << "ICU has no " << GetParam().icu() << " converter here";
    // The decode rows, to tell a peer's round-trip code from a fallback.
    std::map<uint32_t, uint32_t> row_of;
    for (const code_pair& row : GetParam().decode) row_of[row.key] = row.value;
    auto round_trip = [&](const Answer& a, uint32_t u) {
        if (!a || a->empty() || a->size() > 2) return false;
        const uint32_t code = a->size() == 1 ? static_cast<unsigned char>((*a)[0])
                                             : static_cast<unsigned char>((*a)[0]) << 8 |
                                                   static_cast<unsigned char>((*a)[1]);
        const auto it = row_of.find(code);
        return it != row_of.end() && it->second == u;
    };
    std::map<std::string, size_t> kinds;
    std::map<std::string, uint32_t> first;
    size_t agree = 0, failures = 0;
    for (uint32_t u = 0; u <= 0x10FFFF; ++u) {
        if (u >= 0xD800 && u <= 0xDFFF) continue;
        const Answer o = ours(page, u), g = glibc.convert(u), i = icu.convert(u);
        if (o == g && o == i) {
            ++agree;
            continue;
        }
        std::string kind;
        if (o && g && i && *g != *i && (o == g || o == i) && round_trip(o, u))
            kind = "the peers differ; the module writes the round-trip code one writes";
        else if (o) kind = "module has a code that a peer does not write";
        else if (g && i && *g == *i && g->empty()) kind = "both peers write nothing (module: none)";
        else if (g && i && *g == *i) kind = "both peers write a code the module lacks";
        else if (!g && i && i->empty()) kind = "ICU writes nothing, glibc refuses (module: none)";
        else if (g && *g == "\x3F" && !i) kind = "glibc writes 0x3F, ICU refuses (module: none)";
        else if (g && *g == "\x3F" && i && i->empty())
            kind = "glibc writes 0x3F, ICU writes nothing (module: none)";
        else if (g && !i) kind = "glibc writes a code, ICU refuses (module: none)";
        else if (g && i && i->empty() && !o)
            kind = "glibc writes a code, ICU writes nothing (module: none)";
        else kind = "other";
        if (!kinds.count(kind)) first[kind] = u;
        ++kinds[kind];
        const bool allowed = kind != "module has a code that a peer does not write" &&
                             kind != "both peers write a code the module lacks" && kind != "other";
        if (!allowed && ++failures <= 10)
            ADD_FAILURE() << std::hex << "U+" << u << ": module " << describe(o) << ", glibc "
                          << describe(g) << ", ICU " << describe(i);
    }
    std::ostringstream table;
    table << agree << " values alike in all three\n";
    for (const auto& [kind, n] : kinds)
        table << n << "\t" << kind << " (first U+" << std::hex << first[kind] << std::dec << ")\n";
    std::printf("%s", table.str().c_str());
    EXPECT_GT(agree, GetParam().encode.size());
    // The tag characters are the only values both peers agree on and the
    // module does otherwise (they drop them; the pages have no code).
    EXPECT_EQ(kinds["both peers write nothing (module: none)"], 128u);
    // Only 930 and 939 (U+005C and U+007E) and 1371 (U+005C) have values
    // the peers write differently.
    EXPECT_EQ(kinds["the peers differ; the module writes the round-trip code one writes"],
              page == 930 || page == 939 ? 2u : page == 1371 ? 1u : 0u);
#endif
}

INSTANTIATE_TEST_SUITE_P(Pages, EncodeEveryValue, testing::ValuesIn(table_pages::pages()),
                         table_pages::PageName());

}  // namespace
