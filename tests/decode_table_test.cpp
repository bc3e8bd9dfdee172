// Checks the committed code page 935 rows (module/cp935_rows.h)
// against the rules it is built from (scripts/cp935_rules.txt), against glibc's GB2312 converter
// for the Hanzi, against glibc's IBM935 converter for every code, and the module's exported tables
// against the committed file.
#include <gtest/gtest.h>
#include <iconv.h>

#include <algorithm>
#include <array>
#include <cctype>
#include <cstdint>
#include <cstdio>
#include <fstream>
#include <iterator>
#include <map>
#include <sstream>
#include <string>
#include <vector>

#include "IBM-CP935.h"
#include "encoding_common.h"

namespace {

constexpr const auto& kTable = cp935_rows::decode;
constexpr size_t kRows = kTable.size();

constexpr unsigned char kSO = 0x0E;
constexpr unsigned char kSI = 0x0F;
constexpr int32_t NO = -1;  // no row

// The rules of the table, read from the file the generator reads
// (scripts/cp935_rules.txt, keywords described there).
struct Rules {
    struct Listed {
        uint32_t code;
        int32_t value;
        std::vector<int32_t> not_values;
    };
    std::string error;          // why the file could not be read; empty if it was
    std::vector<int32_t> grid;  // single-byte code -> value or NO
    uint32_t rows = 0, single_rows = 0;
    std::map<unsigned, int> lead_rows;
    unsigned trail_first = 0, trail_last = 0;  // of the double-byte rows
    std::vector<unsigned> trails;              // the trail sequence, in order
    unsigned hanzi_first = 0, hanzi_last = 0;
    int hanzi_rows = 0;
    unsigned uda_first = 0, uda_last = 0;
    int uda_rows = 0;
    uint32_t uda_value = 0;  // of the first user-defined code
    std::vector<Listed> listed;
    std::vector<uint32_t> no_rows, forbidden, fullwidth_excluded;
    std::map<int32_t, int32_t> fullwidth;  // non-ASCII value -> full-width form
};

using RuleLines = std::map<std::string, std::vector<std::vector<int64_t>>>;

// Keyword -> the values of each of its lines; NO for "-".
std::string ReadRuleLines(const char* path, RuleLines& lines) {
    std::ifstream in(path);
    if (!in) return std::string("cannot read ") + path;
    std::string line;
    for (int n = 1; std::getline(in, line); ++n) {
        std::istringstream words(line.substr(0, line.find('#')));
        std::string keyword, word;
        if (!(words >> keyword)) continue;
        std::vector<int64_t>& values = lines[keyword].emplace_back();
        while (words >> word) {
            if (word == "-") {
                values.push_back(NO);
                continue;
            }
            size_t used = 0;
            int64_t v = NO;
            // Base 0 but no octal: a leading 0 must start "0x".
            if (!(word.size() > 1 && word[0] == '0' && std::isdigit(word[1]))) {
                try {
                    v = std::stoll(word, &used, 0);
                } catch (const std::exception&) {}
            }
            if (v < 0 || used != word.size())
                return std::string(path) + ":" + std::to_string(n) + ": bad number " + word;
            values.push_back(v);
        }
    }
    return "";
}

Rules LoadRules(const char* path) {
    Rules r;
    RuleLines lines;
    r.error = ReadRuleLines(path, lines);
    if (!r.error.empty()) return r;
    // The lines of a keyword, each with min_values to max_values values.
    auto all = [&](const char* keyword, size_t min_values, size_t max_values) {
        const std::vector<std::vector<int64_t>>& found = lines[keyword];
        for (const std::vector<int64_t>& values : found)
            if (values.size() < min_values || values.size() > max_values)
                r.error += std::string(keyword) + ": a line with " + std::to_string(values.size()) +
                           " values; ";
        if (found.empty()) r.error += std::string("no ") + keyword + " line; ";
        return found;
    };
    auto one = [&](const char* keyword, size_t min_values, size_t max_values) {
        const std::vector<std::vector<int64_t>> found = all(keyword, min_values, max_values);
        if (found.size() != 1) {
            r.error += std::string(keyword) + ": one line expected; ";
            return std::vector<int64_t>(max_values, NO);
        }
        return found[0];
    };
    auto u = [](int64_t v) { return static_cast<uint32_t>(v); };

    for (const std::vector<int64_t>& values : all("grid", 16, 16))
        for (int64_t v : values) r.grid.push_back(static_cast<int32_t>(v));
    if (r.grid.size() != 256) r.error += "grid: 16 lines expected; ";
    r.rows = u(one("rows", 1, 1)[0]);
    r.single_rows = u(one("single_rows", 1, 1)[0]);
    for (const std::vector<int64_t>& values : all("lead", 2, 2))
        r.lead_rows[u(values[0])] = static_cast<int>(values[1]);
    const std::vector<int64_t> trail_bytes = one("trail_bytes", 2, 2);
    r.trail_first = u(trail_bytes[0]);
    r.trail_last = u(trail_bytes[1]);
    const std::vector<int64_t> ranges = one("trail_sequence", 2, 16);
    for (size_t i = 0; i + 1 < ranges.size(); i += 2)
        for (int64_t t = ranges[i]; t <= ranges[i + 1]; ++t) r.trails.push_back(u(t));
    const std::vector<int64_t> hanzi = one("hanzi", 3, 3);
    r.hanzi_first = u(hanzi[0]);
    r.hanzi_last = u(hanzi[1]);
    r.hanzi_rows = static_cast<int>(hanzi[2]);
    const std::vector<int64_t> uda = one("user_defined", 4, 4);
    r.uda_first = u(uda[0]);
    r.uda_last = u(uda[1]);
    r.uda_rows = static_cast<int>(uda[2]);
    r.uda_value = u(uda[3]);
    for (const std::vector<int64_t>& values : all("row", 2, 16))
        r.listed.push_back({u(values[0]), static_cast<int32_t>(values[1]),
                            std::vector<int32_t>(values.begin() + 2, values.end())});
    for (int64_t v : one("no_row", 1, 256)) r.no_rows.push_back(u(v));
    for (int64_t v : one("forbidden", 1, 256)) r.forbidden.push_back(u(v));
    for (int64_t v : one("fullwidth_excluded", 1, 256)) r.fullwidth_excluded.push_back(u(v));
    for (const std::vector<int64_t>& values : all("fullwidth", 2, 2))
        r.fullwidth[static_cast<int32_t>(values[0])] = static_cast<int32_t>(values[1]);
    return r;
}

const Rules& TheRules() {
    static const Rules rules = LoadRules(CP935_TABLE_RULES);
    return rules;
}

int32_t GridValue(unsigned code) { return TheRules().grid[code]; }

// Index of a trail byte in the trail sequence, -1 if it is not in it.
int TrailIndex(unsigned trail) {
    const std::vector<unsigned>& trails = TheRules().trails;
    for (size_t i = 0; i < trails.size(); ++i)
        if (trails[i] == trail) return static_cast<int>(i);
    return -1;
}

// The committed rows as a direct index over the 16-bit code space.
const std::vector<int32_t>& Rows() {
    static const std::vector<int32_t> rows = [] {
        std::vector<int32_t> r(0x10000, NO);
        for (const code_pair& p : kTable)
            if (p.key <= 0xFFFF) r[p.key] = static_cast<int32_t>(p.value);
        return r;
    }();
    return rows;
}
int32_t RowValue(unsigned code) { return code <= 0xFFFF ? Rows()[code] : NO; }

std::string Hex(int64_t v) {
    if (v < 0) return "no row";
    char buf[24];
    std::snprintf(buf, sizeof buf, "0x%04llX", static_cast<long long>(v));
    return buf;
}

// One glibc iconv(3) descriptor to UTF-32LE; every conversion starts from the
// initial state.
class GlibcConverter {
  public:
    explicit GlibcConverter(const char* from) : cd_(iconv_open("UTF-32LE", from)) {}
    ~GlibcConverter() {
        if (ok()) iconv_close(cd_);
    }
    GlibcConverter(const GlibcConverter&) = delete;
    GlibcConverter& operator=(const GlibcConverter&) = delete;
    bool ok() const { return cd_ != reinterpret_cast<iconv_t>(-1); }

    // The single value that the bytes convert to, or NO when the converter
    // refuses them; -2 when it yields several values or none.
    int64_t Single(const std::vector<unsigned char>& in) {
        iconv(cd_, nullptr, nullptr, nullptr, nullptr);
        std::array<unsigned char, 64> out{};
        char* ip = reinterpret_cast<char*>(const_cast<unsigned char*>(in.data()));
        size_t il = in.size();
        char* op = reinterpret_cast<char*>(out.data());
        size_t ol = out.size();
        if (iconv(cd_, &ip, &il, &op, &ol) == static_cast<size_t>(-1) || il != 0) return NO;
        if (iconv(cd_, nullptr, nullptr, &op, &ol) == static_cast<size_t>(-1)) return NO;
        if (out.size() - ol != 4) return -2;
        return static_cast<int64_t>(out[0] | out[1] << 8 | out[2] << 16 |
                                    static_cast<uint32_t>(out[3]) << 24);
    }

  private:
    iconv_t cd_;
};

// Every table test reads the rules; a broken rules file fails each of them.
class DecodeTable : public ::testing::Test {
  protected:
    void SetUp() override { ASSERT_EQ(rules.error, "") << CP935_TABLE_RULES; }
    const Rules& rules = TheRules();
};

TEST_F(DecodeTable, KeysAscendValuesUniqueWithinBmp) {
    ASSERT_EQ(kRows, rules.rows);
    ASSERT_EQ(kRows, static_cast<size_t>(CP935_UCS2_ROWS));
    std::vector<bool> seen(0x10000, false);
    for (size_t i = 0; i < kRows; ++i) {
        if (i > 0) { EXPECT_LT(kTable[i - 1].key, kTable[i].key) << "row " << i; }
        EXPECT_LE(kTable[i].key, 0xFFFFu) << "row " << i;
        ASSERT_LE(kTable[i].value, 0xFFFFu) << "key " << Hex(kTable[i].key);
        EXPECT_FALSE(seen[kTable[i].value])
            << "value " << Hex(kTable[i].value) << " again at key " << Hex(kTable[i].key);
        seen[kTable[i].value] = true;
    }
    EXPECT_EQ(kTable[0].key, 0x00u);
    EXPECT_EQ(kTable[kRows - 1].key, 0x7FFDu);
}

TEST_F(DecodeTable, RowCountsPerLeadByte) {
    std::array<int, 256> per_lead{};
    uint32_t single = 0;
    for (const code_pair& p : kTable) {
        if (p.key <= 0xFF) ++single;
        else if (p.key <= 0xFFFF) ++per_lead[p.key >> 8];
    }
    EXPECT_EQ(single, rules.single_rows);

    for (const auto& [lead, rows] : rules.lead_rows)
        EXPECT_EQ(per_lead[lead], rows) << "lead " << Hex(lead);
    int hanzi = 0, uda = 0;
    for (unsigned lead = rules.hanzi_first; lead <= rules.hanzi_last; ++lead)
        hanzi += per_lead[lead];
    for (unsigned lead = rules.uda_first; lead <= rules.uda_last; ++lead) uda += per_lead[lead];
    EXPECT_EQ(hanzi, rules.hanzi_rows);
    EXPECT_EQ(uda, rules.uda_rows);
    for (unsigned lead = 0x01; lead <= 0xFF; ++lead) {
        bool has_rows = rules.lead_rows.count(lead) ||
                        (lead >= rules.hanzi_first && lead <= rules.hanzi_last) ||
                        (lead >= rules.uda_first && lead <= rules.uda_last);
        if (!has_rows) { EXPECT_EQ(per_lead[lead], 0) << "lead " << Hex(lead); }
    }
}

TEST_F(DecodeTable, DoubleByteTrailsRunFrom41ToFD) {
    for (const code_pair& p : kTable) {
        if (p.key <= 0xFF || p.key == 0x4040) continue;
        unsigned trail = p.key & 0xFF;
        EXPECT_TRUE(trail >= rules.trail_first && trail <= rules.trail_last)
            << "key " << Hex(p.key);
    }
}

TEST_F(DecodeTable, SingleByteRowsFollowTheGrid) {
    for (unsigned code = 0; code <= 0xFF; ++code)
        EXPECT_EQ(RowValue(code), GridValue(code)) << "code " << Hex(code);
}

// Row 0x42 holds the full-width form of every printable single-byte character
// but the excluded ones, with the single-byte code as trail byte.
TEST_F(DecodeTable, LeadByte42IsFullWidthOfSingleBytes) {
    auto fullwidth = [&](int32_t u) -> int32_t {
        if (u >= 0x21 && u <= 0x7E) return u + 0xFEE0;
        const auto other = rules.fullwidth.find(u);
        return other == rules.fullwidth.end() ? NO : other->second;
    };
    for (unsigned trail = 0; trail <= 0xFF; ++trail) {
        bool printable = trail >= 0x41 && trail <= 0xFE && GridValue(trail) != NO;
        bool excluded = std::find(rules.fullwidth_excluded.begin(), rules.fullwidth_excluded.end(),
                                  trail) != rules.fullwidth_excluded.end();
        int32_t want = printable && !excluded ? fullwidth(GridValue(trail)) : NO;
        if (printable && !excluded) { ASSERT_NE(want, NO) << "single-byte " << Hex(trail); }
        EXPECT_EQ(RowValue(0x4200 | trail), want) << "code " << Hex(0x4200 | trail);
    }
}

TEST_F(DecodeTable, HanziFollowGb2312) {
    GlibcConverter gb("GB2312");
    if (!gb.ok()) GTEST_SKIP() << "this C library's iconv has no GB2312 converter";

    std::vector<int32_t> want(0x10000, NO);
    int chars = 0;
    for (unsigned r = 16; r <= 87; ++r) {
        for (unsigned s = 1; s <= 94; ++s) {
            int64_t u = gb.Single(
                {static_cast<unsigned char>(0xA0 + r), static_cast<unsigned char>(0xA0 + s)});
            ASSERT_NE(u, -2) << "GB2312 row " << r << " cell " << s;
            if (u == NO) continue;
            // Two GB 2312 rows a lead byte: odd rows on the first 94 trail bytes.
            unsigned lead = 0x40 + (r + 1) / 2;
            unsigned trail = rules.trails.at(r % 2 ? s - 1 : 94 + s - 1);
            want[lead << 8 | trail] = static_cast<int32_t>(u);
            ++chars;
        }
    }
    EXPECT_EQ(chars, rules.hanzi_rows);
    for (unsigned code = rules.hanzi_first << 8; code <= (rules.hanzi_last << 8 | 0xFF); ++code)
        EXPECT_EQ(RowValue(code), want[code]) << "code " << Hex(code);
    for (uint32_t code : rules.no_rows) EXPECT_EQ(RowValue(code), NO) << "code " << Hex(code);
}

TEST_F(DecodeTable, UserDefinedAreaIsPrivateUseInKeyOrder) {
    const unsigned per_lead = static_cast<unsigned>(rules.trails.size());
    for (unsigned lead = rules.uda_first; lead <= rules.uda_last; ++lead) {
        for (unsigned trail = 0; trail <= 0xFF; ++trail) {
            int idx = TrailIndex(trail);
            int32_t want = idx < 0 ? NO
                                   : static_cast<int32_t>(rules.uda_value +
                                                          (lead - rules.uda_first) * per_lead +
                                                          static_cast<unsigned>(idx));
            EXPECT_EQ(RowValue(lead << 8 | trail), want) << "code " << Hex(lead << 8 | trail);
        }
    }
}

// The rows the rules list one by one, and more codes at the edges of the
// rules; NO marks a code that must have no row, and `not_values` are the
// values other mappings give that the table must not.
TEST_F(DecodeTable, ListedRows) {
    std::vector<Rules::Listed> listed = rules.listed;
    const Rules::Listed edges[] = {
        {0x00, 0x0000, {}},   {0x0E, 0x000E, {}},   {0x0F, 0x000F, {}},   {0x40, 0x0020, {}},
        {0xFF, 0x009F, {}},   {0xFE, NO, {}},       {0x41, NO, {}},       {0x4041, NO, {}},
        {0x42C1, 0xFF21, {}}, {0x42A1, 0xFFE3, {}}, {0x7641, 0xE000, {}}, {0x767F, 0xE03E, {}},
        {0x7680, NO, {}},     {0x7681, 0xE03F, {}}, {0x7FFD, 0xE757, {}}, {0x7FFE, NO, {}},
        {0x8181, NO, {}},     {0xFEFE, NO, {}},     {0xFFFFFFFF, NO, {}},
    };
    listed.insert(listed.end(), std::begin(edges), std::end(edges));
    for (const Rules::Listed& l : listed) {
        int32_t got = RowValue(l.code);
        EXPECT_EQ(got, l.value) << "code " << Hex(l.code);
        for (int32_t v : l.not_values) EXPECT_NE(got, v) << "code " << Hex(l.code);
    }
}

TEST_F(DecodeTable, NoRowMapsToExcludedValues) {
    for (const code_pair& p : kTable)
        for (uint32_t v : rules.forbidden)
            EXPECT_NE(p.value, v) << "key " << Hex(p.key) << " maps to " << Hex(v);
}

// Apart from the shift rows, every single-byte code (in single-byte mode) and
// every double-byte code (between SO and SI) converts in glibc exactly as the
// table says, and glibc refuses every code without a row.
TEST_F(DecodeTable, MatchesGlibcIbm935ForEveryCode) {
    GlibcConverter ibm("IBM935");
    if (!ibm.ok()) GTEST_SKIP() << "this C library's iconv has no IBM935 converter";

    int mismatches = 0;
    for (unsigned code = 0; code <= 0xFF; ++code) {
        if (code == kSO || code == kSI) continue;  // shift controls, not characters
        int64_t got = ibm.Single({static_cast<unsigned char>(code)});
        EXPECT_EQ(got, RowValue(code)) << "single-byte " << Hex(code);
        mismatches += got != RowValue(code);
    }
    for (unsigned code = 0; code <= 0xFFFF; ++code) {
        unsigned lead = code >> 8, trail = code & 0xFF;
        // A shift byte inside the pair is read as a shift, not as a code byte.
        if (lead == kSO || lead == kSI || trail == kSO || trail == kSI) continue;
        int64_t want = code > 0xFF ? RowValue(code) : NO;  // keys 0x00-0xFF are single-byte
        int64_t got = ibm.Single(
            {kSO, static_cast<unsigned char>(lead), static_cast<unsigned char>(trail), kSI});
        if (got != want && ++mismatches <= 20)
            ADD_FAILURE() << "double-byte " << Hex(code) << ": glibc " << Hex(got) << ", table "
                          << Hex(want);
    }
    EXPECT_EQ(mismatches, 0);
}

// The module's exported tables: the code table is the committed file row for
// row, and the reverse table holds only U+0000 -> 0x00.
TEST(DecodeTableExports, ExportedTablesMatchCommittedFile) {
    ASSERT_EQ(sizeof(cp935_ucs2_tab) / sizeof(cp935_ucs2_tab[0]), kRows);
    int mismatches = 0;
    for (size_t i = 0; i < kRows; ++i) {
        if ((cp935_ucs2_tab[i].key != kTable[i].key ||
             cp935_ucs2_tab[i].value != kTable[i].value) &&
            ++mismatches <= 20)
            ADD_FAILURE() << "row " << i << ": module {" << Hex(cp935_ucs2_tab[i].key) << ", "
                          << Hex(cp935_ucs2_tab[i].value) << "}, file {" << Hex(kTable[i].key)
                          << ", " << Hex(kTable[i].value) << "}";
    }
    EXPECT_EQ(mismatches, 0);
    ASSERT_EQ(sizeof(ucs2_cp935_tab) / sizeof(ucs2_cp935_tab[0]), 1u);
    EXPECT_EQ(ucs2_cp935_tab[0].key, 0u);
    EXPECT_EQ(ucs2_cp935_tab[0].value, 0u);
}

}  // namespace
