// The encode rows (UCS-4 -> code page 935, the UTF-8 to code page 935 module):
// against its source (the 9,521 decode rows), its index and lookup, the
// rows chosen where a value has no round trip, and every Unicode scalar
// value against glibc's UTF-8 -> IBM935 and ICU's ibm-935 from Unicode.
#include <gtest/gtest.h>
#include <iconv.h>

#include <cerrno>
#include <map>
#include <optional>
#include <set>
#include <sstream>
#include <string>

#ifdef CP935_TEST_HAVE_ICU
#include <unicode/ucnv.h>
#endif

#include "IBM-CP935-encode.h"
#include "encoding_common.h"
#include "engine_support.h"
#include "rel_reverse.h"
#include "reverse_support.h"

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
    uint32_t ucs4;
    Answer ours;
    Answer glibc;
    Answer icu;
    const char* why;
};
const Choice kChoices[] = {
    {0x000E, std::nullopt, B({0x3F}), std::nullopt,
     "shift-out as a character: a code 0x0E would switch the reader's mode"},
    {0x000F, std::nullopt, B({0x3F}), std::nullopt, "shift-in, likewise"},
    {0x00B7, std::nullopt, B({0x43, 0x45}), std::nullopt,
     "0x4345 is U+30FB; only glibc maps U+00B7 to it"},
    {0x2014, std::nullopt, B({0x44, 0x4A}), std::nullopt,
     "0x444A is U+2015; only glibc maps U+2014 to it"},
    {0x00A2, std::nullopt, B({0x3F}), std::nullopt, "glibc writes the control 0x3F"},
    {0x00AD, std::nullopt, B({0x3F}), std::string(), "ICU drops the soft hyphen"},
    {0x200B, std::nullopt, std::nullopt, std::string(), "ICU drops default-ignorables"},
    {0xE0001, std::nullopt, std::string(), std::string(),
     "both peers drop tag characters; no code, so non-identical here"},
    {0x2212, std::nullopt, std::nullopt, std::nullopt, "no row, no peer maps it"},
    {0x301C, std::nullopt, std::nullopt, std::nullopt, "no row, no peer maps it"},
};

// One converter of the module for all values: each one call and the flush.
Answer ours(uint32_t u) {
    static icvhost::Converter conv = icvhost::Converter::open(reverse_test::module());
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
    Glibc() : cd_(iconv_open("IBM935", "UTF-8")) {}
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
    Icu() {
        UErrorCode e = U_ZERO_ERROR;
        cnv_ = ucnv_open("ibm-935", &e);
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
    Glibc glibc;
#ifdef CP935_TEST_HAVE_ICU
    Icu icu;
#endif
    for (const Choice& c : kChoices) {
        SCOPED_TRACE(testing::Message() << "U+" << std::hex << c.ucs4 << ": " << c.why);
        EXPECT_EQ(describe(ours(c.ucs4)), describe(c.ours));
        if (glibc.ok()) { EXPECT_EQ(describe(glibc.convert(c.ucs4)), describe(c.glibc)); }
#ifdef CP935_TEST_HAVE_ICU
        if (icu.ok()) { EXPECT_EQ(describe(icu.convert(c.ucs4)), describe(c.icu)); }
#endif
    }
}

// Every scalar value: where the module has a code, both peers write it;
// where both peers write the same code, so does the module. Differences are
// counted by kind and must be only the kinds listed (their counts printed).
TEST(EncodeTable, EveryScalarValueAgainstBothPeers) {
    Glibc glibc;
    if (!glibc.ok()) GTEST_SKIP() << "glibc iconv has no IBM935 converter here";
#ifndef CP935_TEST_HAVE_ICU
    GTEST_SKIP() << "built without ICU: no ibm-935 peer";
#else
    Icu icu;
    if (!icu.ok()) GTEST_SKIP() << "ICU has no ibm-935 converter here";
    std::map<std::string, size_t> kinds;
    std::map<std::string, uint32_t> first;
    size_t agree = 0, failures = 0;
    for (uint32_t u = 0; u <= 0x10FFFF; ++u) {
        if (u >= 0xD800 && u <= 0xDFFF) continue;
        const Answer o = ours(u), g = glibc.convert(u), i = icu.convert(u);
        if (o == g && o == i) {
            ++agree;
            continue;
        }
        std::string kind;
        if (o) kind = "module has a code that a peer does not write";
        else if (g && i && *g == *i && g->empty()) kind = "both peers write nothing (module: none)";
        else if (g && i && *g == *i) kind = "both peers write a code the module lacks";
        else if (!g && i && i->empty()) kind = "ICU writes nothing, glibc refuses (module: none)";
        else if (g && *g == "\x3F" && !i) kind = "glibc writes 0x3F, ICU refuses (module: none)";
        else if (g && *g == "\x3F" && i && i->empty())
            kind = "glibc writes 0x3F, ICU writes nothing (module: none)";
        else if (g && !i) kind = "glibc writes a code, ICU refuses (module: none)";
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
    EXPECT_GT(agree, static_cast<size_t>(cp935_rows::ENCODE_ROWS));
    // The tag characters are the only values both peers agree on and the
    // module does otherwise (they drop them; code page 935 has no code).
    EXPECT_EQ(kinds["both peers write nothing (module: none)"], 128u);
#endif
}

}  // namespace
