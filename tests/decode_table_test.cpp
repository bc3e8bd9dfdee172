// Checks the committed rows of every page (module/cp935_rows.h, module/cpN_rows.h) against the
// rules they are built from (scripts/cp935_rules.txt, scripts/rules/cpN_rules.txt), against
// glibc's GB2312 converter for the GB 2312 Hanzi, against glibc's IBMN and ICU's ibm-N for every
// code, and the 935 module's exported tables against the committed file.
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
#include <span>
#include <sstream>
#include <string>
#include <vector>

#ifdef CP935_TEST_HAVE_ICU
#include <unicode/ucnv.h>
#endif

#include "IBM-CP935.h"
#include "encoding_common.h"
#include "table_pages.h"

namespace {

using table_pages::Page;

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
    std::vector<std::array<unsigned, 3>> lead_ranges;  // first lead, last lead, rows
    unsigned trail_first = 0, trail_last = 0;  // of the double-byte rows
    std::vector<unsigned> trails;              // the trail sequence, in order
    bool has_hanzi = false;  // a GB 2312 area (hanzi); the others are optional too
    unsigned hanzi_first = 0, hanzi_last = 0;
    int hanzi_rows = 0;
    bool has_uda = false;
    unsigned uda_first = 0, uda_last = 0;
    int uda_rows = 0;
    uint32_t uda_value = 0;  // of the first user-defined code
    std::vector<Listed> listed;
    std::vector<uint32_t> no_rows, forbidden, fullwidth_excluded;
    std::map<int32_t, int32_t> fullwidth;  // non-ASCII value -> full-width form
    std::string fullwidth_grid;            // the page whose grid row 0x42 follows, if not its own
    std::vector<int32_t> fullwidth_grid_values;
};

using RuleLines = std::map<std::string, std::vector<std::vector<int64_t>>>;

// Keywords whose lines begin with a name (a charset, a page): their lines are
// checked by the rules checker against glibc's charsets, not here; only
// fullwidth_grid's page is read (Rules::fullwidth_grid).
bool TakesAName(const std::string& keyword) {
    return keyword == "ordered" || keyword == "covers" || keyword == "fullwidth_grid";
}

// Keyword -> the values of each of its lines; NO for "-".
std::string ReadRuleLines(const char* path, RuleLines& lines) {
    std::ifstream in(path);
    if (!in) return std::string("cannot read ") + path;
    std::string line;
    for (int n = 1; std::getline(in, line); ++n) {
        std::istringstream words(line.substr(0, line.find('#')));
        std::string keyword, word;
        if (!(words >> keyword) || TakesAName(keyword)) continue;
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

Rules LoadRules(const std::string& path, const std::string& rules_dir) {
    Rules r;
    RuleLines lines;
    r.error = ReadRuleLines(path.c_str(), lines);
    if (!r.error.empty()) return r;
    // The lines of a keyword, each with min_values to max_values values
    // (a keyword that is not `required` may have none).
    auto all = [&](const char* keyword, size_t min_values, size_t max_values,
                   bool required = true) {
        const std::vector<std::vector<int64_t>>& found = lines[keyword];
        for (const std::vector<int64_t>& values : found)
            if (values.size() < min_values || values.size() > max_values)
                r.error += std::string(keyword) + ": a line with " + std::to_string(values.size()) +
                           " values; ";
        if (found.empty() && required) r.error += std::string("no ") + keyword + " line; ";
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
    for (const std::vector<int64_t>& values : all("lead_range", 3, 3, false))
        r.lead_ranges.push_back({u(values[0]), u(values[1]), u(values[2])});
    const std::vector<int64_t> trail_bytes = one("trail_bytes", 2, 2);
    r.trail_first = u(trail_bytes[0]);
    r.trail_last = u(trail_bytes[1]);
    const std::vector<int64_t> ranges = one("trail_sequence", 2, 16);
    for (size_t i = 0; i + 1 < ranges.size(); i += 2)
        for (int64_t t = ranges[i]; t <= ranges[i + 1]; ++t) r.trails.push_back(u(t));
    if (!lines["hanzi"].empty()) {
        const std::vector<int64_t> hanzi = one("hanzi", 3, 3);
        r.has_hanzi = true;
        r.hanzi_first = u(hanzi[0]);
        r.hanzi_last = u(hanzi[1]);
        r.hanzi_rows = static_cast<int>(hanzi[2]);
    }
    if (!lines["user_defined"].empty()) {
        const std::vector<int64_t> uda = one("user_defined", 4, 4);
        r.has_uda = true;
        r.uda_first = u(uda[0]);
        r.uda_last = u(uda[1]);
        r.uda_rows = static_cast<int>(uda[2]);
        r.uda_value = u(uda[3]);
    }
    for (const std::vector<int64_t>& values : all("row", 2, 16))
        r.listed.push_back({u(values[0]), static_cast<int32_t>(values[1]),
                            std::vector<int32_t>(values.begin() + 2, values.end())});
    for (const std::vector<int64_t>& values : all("no_row", 1, 256, false))
        for (int64_t v : values) r.no_rows.push_back(u(v));
    for (const std::vector<int64_t>& values : all("forbidden", 1, 256))
        for (int64_t v : values) r.forbidden.push_back(u(v));
    for (int64_t v : one("fullwidth_excluded", 1, 256)) r.fullwidth_excluded.push_back(u(v));
    for (const std::vector<int64_t>& values : all("fullwidth", 2, 2, false))
        r.fullwidth[static_cast<int32_t>(values[0])] = static_cast<int32_t>(values[1]);
    // fullwidth_grid names a page ("cpM"), which the number reader refuses:
    // read it as a word.
    std::ifstream in(path);
    std::string line;
    while (std::getline(in, line)) {
        std::istringstream words(line.substr(0, line.find('#')));
        std::string keyword, page;
        if (words >> keyword >> page && keyword == "fullwidth_grid") r.fullwidth_grid = page;
    }
    if (!r.fullwidth_grid.empty()) {
        const Rules other = LoadRules(rules_dir + "/" + r.fullwidth_grid + "_rules.txt", rules_dir);
        if (!other.error.empty()) r.error += "fullwidth_grid: " + other.error;
        r.fullwidth_grid_values = other.grid;
    }
    return r;
}

// One page's rules and its rows as a direct index over the 16-bit code
// space, built once per page.
struct PageData {
    Rules rules;
    std::vector<int32_t> rows = std::vector<int32_t>(0x10000, NO);
};

const PageData& DataOf(const Page& page) {
    static std::map<int, PageData> data;
    auto [it, added] = data.try_emplace(page.number);
    if (added) {
        it->second.rules = LoadRules(page.rules, table_pages::rules_dir());
        for (const code_pair& p : page.decode)
            if (p.key <= 0xFFFF) it->second.rows[p.key] = static_cast<int32_t>(p.value);
    }
    return it->second;
}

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

#ifdef CP935_TEST_HAVE_ICU
// ICU's converter of a page to UTF-32, every conversion from the initial
// state, stopping at the first code it refuses.
class IcuConverter {
  public:
    explicit IcuConverter(const std::string& name) {
        UErrorCode e = U_ZERO_ERROR;
        cnv_ = ucnv_open(name.c_str(), &e);
        if (U_FAILURE(e)) cnv_ = nullptr;
        if (cnv_) ucnv_setToUCallBack(cnv_, UCNV_TO_U_CALLBACK_STOP, nullptr, nullptr, nullptr, &e);
    }
    ~IcuConverter() {
        if (cnv_) ucnv_close(cnv_);
    }
    IcuConverter(const IcuConverter&) = delete;
    IcuConverter& operator=(const IcuConverter&) = delete;
    bool ok() const { return cnv_ != nullptr; }

    // As GlibcConverter::Single.
    int64_t Single(const std::vector<unsigned char>& in) {
        ucnv_reset(cnv_);
        UChar out[8];
        UErrorCode e = U_ZERO_ERROR;
        const int32_t n = ucnv_toUChars(cnv_, out, 8, reinterpret_cast<const char*>(in.data()),
                                        static_cast<int32_t>(in.size()), &e);
        if (U_FAILURE(e)) return NO;
        if (n == 1 && (out[0] < 0xD800 || out[0] > 0xDFFF)) return out[0];
        if (n == 2 && out[0] >= 0xD800 && out[0] <= 0xDBFF && out[1] >= 0xDC00 && out[1] <= 0xDFFF)
            return 0x10000 + ((out[0] - 0xD800) << 10) + (out[1] - 0xDC00);
        return -2;
    }

  private:
    UConverter* cnv_ = nullptr;
};
#endif

// Every table test reads the page's rules; a broken rules file fails each of
// them.
class DecodeTable : public ::testing::TestWithParam<Page> {
  protected:
    void SetUp() override { ASSERT_EQ(rules.error, "") << page.rules; }
    int32_t GridValue(unsigned code) const { return rules.grid[code]; }
    int32_t RowValue(unsigned code) const { return code <= 0xFFFF ? data.rows[code] : NO; }
    // Index of a trail byte in the trail sequence, -1 if it is not in it.
    int TrailIndex(unsigned trail) const {
        for (size_t i = 0; i < rules.trails.size(); ++i)
            if (rules.trails[i] == trail) return static_cast<int>(i);
        return -1;
    }
    bool Listed(uint32_t code) const {
        return std::any_of(rules.listed.begin(), rules.listed.end(),
                           [&](const Rules::Listed& l) { return l.code == code; });
    }

    const Page& page = GetParam();
    const std::span<const code_pair> table = page.decode;
    const size_t rows = table.size();
    const PageData& data = DataOf(page);
    const Rules& rules = data.rules;
};

// Keys ascend, values lie within the BMP, and a value held by several rows
// is one the encode rows write as one of them.
TEST_P(DecodeTable, KeysAscendValuesWithinBmp) {
    ASSERT_EQ(rows, rules.rows);
    if (page.number == 935) { ASSERT_EQ(rows, static_cast<size_t>(CP935_UCS2_ROWS)); }
    std::map<uint32_t, std::vector<uint32_t>> codes;
    for (size_t i = 0; i < rows; ++i) {
        if (i > 0) { EXPECT_LT(table[i - 1].key, table[i].key) << "row " << i; }
        EXPECT_LE(table[i].key, 0xFFFFu) << "row " << i;
        ASSERT_LE(table[i].value, 0xFFFFu) << "key " << Hex(table[i].key);
        if (table[i].key != kSO && table[i].key != kSI) codes[table[i].value].push_back(table[i].key);
    }
    std::map<uint32_t, uint32_t> written;
    for (const code_pair& p : page.encode) written[p.key] = p.value;
    size_t several = 0;
    for (const auto& [value, keys] : codes) {
        if (keys.size() == 1) continue;
        ++several;
        ASSERT_TRUE(written.count(value)) << "value " << Hex(value) << " is written as no code";
        EXPECT_NE(std::find(keys.begin(), keys.end(), written[value]), keys.end())
            << "value " << Hex(value) << " is written as " << Hex(written[value])
            << ", none of its rows";
    }
    // Only the pages with radicals that are also ideographs (937, 1371) have
    // them, and 1371 U+20AC (0x9F and 0x47A2).
    EXPECT_EQ(several, page.number == 937 ? 188u : page.number == 1371 ? 189u : 0u);
    EXPECT_EQ(table[0].key, 0x00u);
    const struct {
        int page;
        uint32_t key;
    } last_key[] = {{935, 0x7FFD}, {1388, 0xFC99}, {937, 0xE2FD},
                                    {933, 0xDDFD}, {930, 0x7FFE}, {939, 0x7FFE},
                                    {1364, 0xDDFD}, {1371, 0xE2FD}};
    for (const auto& [number, key] : last_key)
        if (number == page.number) { EXPECT_EQ(table[rows - 1].key, key); }
}

TEST_P(DecodeTable, RowCountsPerLeadByte) {
    std::array<int, 256> per_lead{};
    uint32_t single = 0;
    for (const code_pair& p : table) {
        if (p.key <= 0xFF) ++single;
        else if (p.key <= 0xFFFF) ++per_lead[p.key >> 8];
    }
    EXPECT_EQ(single, rules.single_rows);

    std::array<bool, 256> named{};
    for (const auto& [lead, n] : rules.lead_rows) {
        EXPECT_EQ(per_lead[lead], n) << "lead " << Hex(lead);
        named[lead] = true;
    }
    // Areas of several leads: their rows in all.
    auto area = [&](const char* what, unsigned first, unsigned last, int n) {
        int have = 0;
        for (unsigned lead = first; lead <= last; ++lead) {
            have += per_lead[lead];
            named[lead] = true;
        }
        EXPECT_EQ(have, n) << what << " " << Hex(first) << "-" << Hex(last);
    };
    for (const auto& [first, last, n] : rules.lead_ranges)
        area("lead_range", first, last, static_cast<int>(n));
    if (rules.has_hanzi) area("hanzi", rules.hanzi_first, rules.hanzi_last, rules.hanzi_rows);
    if (rules.has_uda) area("user_defined", rules.uda_first, rules.uda_last, rules.uda_rows);
    for (unsigned lead = 0x01; lead <= 0xFF; ++lead)
        if (!named[lead]) { EXPECT_EQ(per_lead[lead], 0) << "lead " << Hex(lead); }
}

TEST_P(DecodeTable, DoubleByteTrailsWithinTheRulesRange) {
    for (const code_pair& p : table) {
        if (p.key <= 0xFF || p.key == 0x4040) continue;
        unsigned trail = p.key & 0xFF;
        EXPECT_TRUE(trail >= rules.trail_first && trail <= rules.trail_last)
            << "key " << Hex(p.key);
    }
}

TEST_P(DecodeTable, SingleByteRowsFollowTheGrid) {
    for (unsigned code = 0; code <= 0xFF; ++code)
        EXPECT_EQ(RowValue(code), GridValue(code)) << "code " << Hex(code);
}

// Row 0x42 holds the full-width form of every printable single-byte character
// that has one (of the page's grid, or of the grid fullwidth_grid names) but
// the excluded ones, with the single-byte code as trail byte; listed rows aside.
TEST_P(DecodeTable, LeadByte42IsFullWidthOfSingleBytes) {
    static const std::map<int32_t, int32_t> kKnown = {
        {0x00A2, 0xFFE0}, {0x00A3, 0xFFE1}, {0x00AC, 0xFFE2}, {0x203E, 0xFFE3},
        {0x00AF, 0xFFE3}, {0x00A6, 0xFFE4}, {0x00A5, 0xFFE5}};
    auto fullwidth = [&](int32_t u) -> int32_t {
        if (u >= 0x21 && u <= 0x7E) return u + 0xFEE0;
        auto other = rules.fullwidth.find(u);
        if (other != rules.fullwidth.end()) return other->second;
        other = kKnown.find(u);
        return other == kKnown.end() ? NO : other->second;
    };
    const std::vector<int32_t>& grid =
        rules.fullwidth_grid.empty() ? rules.grid : rules.fullwidth_grid_values;
    ASSERT_EQ(grid.size(), 256u);
    for (unsigned trail = 0; trail <= 0xFF; ++trail) {
        if (Listed(0x4200 | trail)) continue;
        bool printable = trail >= 0x41 && trail <= 0xFE && grid[trail] != NO;
        bool excluded = std::find(rules.fullwidth_excluded.begin(), rules.fullwidth_excluded.end(),
                                  trail) != rules.fullwidth_excluded.end();
        // A character without a known full-width form (933's half-width
        // Hangul) has none in row 0x42.
        int32_t want = printable && !excluded ? fullwidth(grid[trail]) : NO;
        EXPECT_EQ(RowValue(0x4200 | trail), want) << "code " << Hex(0x4200 | trail);
    }
}

// GB 2312 rows 16-87 at their place in the Hanzi leads (935, 1388). With
// the row count of the leads (RowCountsPerLeadByte), a page whose Hanzi rows
// are all GB 2312's has nothing else there.
TEST_P(DecodeTable, HanziFollowGb2312) {
    if (!rules.has_hanzi) GTEST_SKIP() << "the page has no GB 2312 Hanzi area";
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
    EXPECT_LE(chars, rules.hanzi_rows);
    const bool only_gb = chars == rules.hanzi_rows;
    for (unsigned code = rules.hanzi_first << 8; code <= (rules.hanzi_last << 8 | 0xFF); ++code)
        if (only_gb || want[code] != NO) {
            EXPECT_EQ(RowValue(code), want[code]) << "code " << Hex(code);
        }
    for (uint32_t code : rules.no_rows) EXPECT_EQ(RowValue(code), NO) << "code " << Hex(code);
}

// The user-defined area: its codes in trail order hold private-use values
// from the first one, and the codes of its leads after them have no row.
TEST_P(DecodeTable, UserDefinedAreaIsPrivateUseInKeyOrder) {
    if (!rules.has_uda) GTEST_SKIP() << "the page has no user-defined area";
    const unsigned per_lead = static_cast<unsigned>(rules.trails.size());
    for (unsigned lead = rules.uda_first; lead <= rules.uda_last; ++lead) {
        for (unsigned trail = 0; trail <= 0xFF; ++trail) {
            if (Listed(lead << 8 | trail)) continue;
            int idx = TrailIndex(trail);
            const unsigned n = (lead - rules.uda_first) * per_lead + static_cast<unsigned>(idx);
            int32_t want = idx < 0 || n >= static_cast<unsigned>(rules.uda_rows)
                               ? NO
                               : static_cast<int32_t>(rules.uda_value + n);
            EXPECT_EQ(RowValue(lead << 8 | trail), want) << "code " << Hex(lead << 8 | trail);
        }
    }
}

// The rows the rules list one by one, and for code page 935 more codes at
// the edges of its rules; NO marks a code that must have no row, and
// `not_values` are the values other mappings give that the table must not.
TEST_P(DecodeTable, ListedRows) {
    std::vector<Rules::Listed> listed = rules.listed;
    const Rules::Listed edges[] = {
        {0x00, 0x0000, {}},   {0x0E, 0x000E, {}},   {0x0F, 0x000F, {}},   {0x40, 0x0020, {}},
        {0xFF, 0x009F, {}},   {0xFE, NO, {}},       {0x41, NO, {}},       {0x4041, NO, {}},
        {0x42C1, 0xFF21, {}}, {0x42A1, 0xFFE3, {}}, {0x7641, 0xE000, {}}, {0x767F, 0xE03E, {}},
        {0x7680, NO, {}},     {0x7681, 0xE03F, {}}, {0x7FFD, 0xE757, {}}, {0x7FFE, NO, {}},
        {0x8181, NO, {}},     {0xFEFE, NO, {}},     {0xFFFFFFFF, NO, {}},
    };
    if (page.number == 935) listed.insert(listed.end(), std::begin(edges), std::end(edges));
    for (const Rules::Listed& l : listed) {
        int32_t got = RowValue(l.code);
        EXPECT_EQ(got, l.value) << "code " << Hex(l.code);
        for (int32_t v : l.not_values) EXPECT_NE(got, v) << "code " << Hex(l.code);
    }
}

TEST_P(DecodeTable, NoRowMapsToExcludedValues) {
    for (const code_pair& p : table)
        for (uint32_t v : rules.forbidden)
            EXPECT_NE(p.value, v) << "key " << Hex(p.key) << " maps to " << Hex(v);
}

// Apart from the shift rows, every single-byte code (in single-byte mode) and
// every double-byte code (between SO and SI) converts in the peer exactly as
// the table says, and the peer refuses every code without a row.
template <class Peer>
void MatchesPeerForEveryCode(Peer& peer, const std::string& name,
                             const std::vector<int32_t>& rows) {
    auto row = [&](unsigned code) { return code <= 0xFFFF ? rows[code] : NO; };
    int mismatches = 0;
    for (unsigned code = 0; code <= 0xFF; ++code) {
        if (code == kSO || code == kSI) continue;  // shift controls, not characters
        int64_t got = peer.Single({static_cast<unsigned char>(code)});
        EXPECT_EQ(got, row(code)) << name << " single-byte " << Hex(code);
        mismatches += got != row(code);
    }
    for (unsigned code = 0; code <= 0xFFFF; ++code) {
        unsigned lead = code >> 8, trail = code & 0xFF;
        // A shift byte inside the pair is read as a shift, not as a code byte.
        if (lead == kSO || lead == kSI || trail == kSO || trail == kSI) continue;
        int64_t want = code > 0xFF ? row(code) : NO;  // keys 0x00-0xFF are single-byte
        int64_t got = peer.Single(
            {kSO, static_cast<unsigned char>(lead), static_cast<unsigned char>(trail), kSI});
        if (got != want && ++mismatches <= 20)
            ADD_FAILURE() << name << " double-byte " << Hex(code) << ": peer " << Hex(got)
                          << ", table " << Hex(want);
    }
    EXPECT_EQ(mismatches, 0);
}

TEST_P(DecodeTable, MatchesGlibcForEveryCode) {
    GlibcConverter ibm(page.glibc().c_str());
    if (!ibm.ok()) GTEST_SKIP() << "this C library's iconv has no " << page.glibc() << " converter";
    MatchesPeerForEveryCode(ibm, page.glibc(), data.rows);
}

TEST_P(DecodeTable, MatchesIcuForEveryCode) {
#ifndef CP935_TEST_HAVE_ICU
    GTEST_SKIP() << "built without ICU";
#else
    IcuConverter icu(page.icu());
    if (!icu.ok()) GTEST_SKIP() << "ICU has no " << page.icu() << " converter";
    MatchesPeerForEveryCode(icu, page.icu(), data.rows);
#endif
}

INSTANTIATE_TEST_SUITE_P(Pages, DecodeTable, ::testing::ValuesIn(table_pages::pages()),
                         table_pages::PageName());

// The module's exported tables: the code table is the committed file row for
// row, and the encode table holds only U+0000 -> 0x00.
TEST(DecodeTableExports, ExportedTablesMatchCommittedFile) {
    constexpr const auto& kTable = cp935_rows::decode;
    constexpr size_t kRows = kTable.size();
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
