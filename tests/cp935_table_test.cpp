// Checks the committed code page 935 table (module/cp935_ucs2_tab.inc)
// against the rules it is built from, against glibc's GB2312 converter for the
// Hanzi, against glibc's IBM935 converter for every code, and the module's
// exported tables against the committed file.
#include <gtest/gtest.h>
#include <iconv.h>

#include <array>
#include <cstdint>
#include <cstdio>
#include <optional>
#include <string>
#include <vector>

#include "IBM-CP935.h"
#include "encoding_common.h"

namespace {

// The rows are compiled straight into this test, separately from the module's own cp935_ucs2_tab,
// so that the last test can compare the two copies.
const code_pair kTable[] = {
#include "cp935_ucs2_tab.inc"
};
// Taken from the array itself, so it follows the file; the first test checks it against
// CP935_UCS2_ROWS.
constexpr size_t kRows = sizeof(kTable) / sizeof(kTable[0]);

// Shift-out starts double-byte mode and shift-in ends it; the glibc comparison wraps each pair in
// them.
constexpr unsigned char kSO = 0x0E;
constexpr unsigned char kSI = 0x0F;
// Negative, so it cannot be mistaken for a code point, not even U+0000, which is a real value
// here.
constexpr int32_t NO = -1;  // no row

// The single-byte grid: [high digit][low digit] -> Unicode value or NO.
constexpr int32_t kGrid[16][16] = {
    {0x0000, 0x0001, 0x0002, 0x0003, 0x009C, 0x0009, 0x0086, 0x007F, 0x0097, 0x008D, 0x008E, 0x000B,
     0x000C, 0x000D, 0x000E, 0x000F},
    {0x0010, 0x0011, 0x0012, 0x0013, 0x009D, 0x0085, 0x0008, 0x0087, 0x0018, 0x0019, 0x0092, 0x008F,
     0x001C, 0x001D, 0x001E, 0x001F},
    {0x0080, 0x0081, 0x0082, 0x0083, 0x0084, 0x000A, 0x0017, 0x001B, 0x0088, 0x0089, 0x008A, 0x008B,
     0x008C, 0x0005, 0x0006, 0x0007},
    {0x0090, 0x0091, 0x0016, 0x0093, 0x0094, 0x0095, 0x0096, 0x0004, 0x0098, 0x0099, 0x009A, 0x009B,
     0x0014, 0x0015, 0x009E, 0x001A},
    {0x0020, NO, NO, NO, NO, NO, NO, NO, NO, NO, 0x00A3, 0x002E, 0x003C, 0x0028, 0x002B, 0x007C},
    {0x0026, NO, NO, NO, NO, NO, NO, NO, NO, NO, 0x0021, 0x00A5, 0x002A, 0x0029, 0x003B, 0x00AC},
    {0x002D, 0x002F, NO, NO, NO, NO, NO, NO, NO, NO, 0x00A6, 0x002C, 0x0025, 0x005F, 0x003E,
     0x003F},
    {NO, NO, NO, NO, NO, NO, NO, NO, NO, 0x0060, 0x003A, 0x0023, 0x0040, 0x0027, 0x003D, 0x0022},
    {NO, 0x0061, 0x0062, 0x0063, 0x0064, 0x0065, 0x0066, 0x0067, 0x0068, 0x0069, NO, NO, NO, NO, NO,
     NO},
    {NO, 0x006A, 0x006B, 0x006C, 0x006D, 0x006E, 0x006F, 0x0070, 0x0071, 0x0072, NO, NO, NO, NO, NO,
     NO},
    {0x007E, 0x203E, 0x0073, 0x0074, 0x0075, 0x0076, 0x0077, 0x0078, 0x0079, 0x007A, NO, NO, NO, NO,
     NO, NO},
    {0x005E, NO, 0x005C, NO, NO, NO, NO, NO, NO, NO, 0x005B, 0x005D, NO, NO, NO, NO},
    {0x007B, 0x0041, 0x0042, 0x0043, 0x0044, 0x0045, 0x0046, 0x0047, 0x0048, 0x0049, NO, NO, NO, NO,
     NO, NO},
    {0x007D, 0x004A, 0x004B, 0x004C, 0x004D, 0x004E, 0x004F, 0x0050, 0x0051, 0x0052, NO, NO, NO, NO,
     NO, NO},
    {0x0024, NO, 0x0053, 0x0054, 0x0055, 0x0056, 0x0057, 0x0058, 0x0059, 0x005A, NO, NO, NO, NO, NO,
     NO},
    {0x0030, 0x0031, 0x0032, 0x0033, 0x0034, 0x0035, 0x0036, 0x0037, 0x0038, 0x0039, NO, NO, NO, NO,
     NO, 0x009F},
};

// The code must not exceed 0xFF, or the first index leaves the grid. 0xC1 reads kGrid[12][1],
// which is 0x0041.
int32_t GridValue(unsigned code) { return kGrid[code >> 4][code & 0xF]; }

// Trail sequence: 0x41-0x7F then 0x81-0xFD, indexed 0-187.
int TrailIndex(unsigned trail) {
    // Gives 0 to 62.
    if (trail >= 0x41 && trail <= 0x7F) return static_cast<int>(trail - 0x41);
    // Continues at 63, so 0x81 gives 63 and 0xFD gives 124 + 63 = 187. The skipped byte 0x80 falls
    // through to -1, like everything outside both runs.
    if (trail >= 0x81 && trail <= 0xFD) return static_cast<int>(trail - 0x81 + 63);
    return -1;
}
// The inverse of TrailIndex for 0 to 187: 62 gives 0x7F and 63 gives 0x81. The index is not
// checked, so callers must stay in that range.
unsigned TrailAt(int index) {
    return index < 63 ? 0x41u + static_cast<unsigned>(index)
                      : 0x81u + static_cast<unsigned>(index - 63);
}

// The committed rows as a direct index over the 16-bit code space.
const std::vector<int32_t>& Rows() {
    // Built once, on the first call, and shared by all tests after that.
    static const std::vector<int32_t> rows = [] {
        std::vector<int32_t> r(0x10000, NO);
        // A key above 0xFFFF would index past the vector, so it is left out here;
        // KeysAscendValuesUniqueWithinBmp reports it instead.
        for (const code_pair& p : kTable)
            if (p.key <= 0xFFFF) r[p.key] = static_cast<int32_t>(p.value);
        return r;
    }();
    return rows;
}
// Takes any unsigned code, so ListedRows can ask for 0xFFFFFFFF and get NO.
int32_t RowValue(unsigned code) { return code <= 0xFFFF ? Rows()[code] : NO; }

// For failure messages. Any negative value prints as "no row", including the -2 from
// GlibcConverter::Single; others are padded to four digits, so 0xE prints as 0x000E.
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
    // Naming the byte order keeps iconv from writing a byte order mark, so one character is
    // exactly four bytes. Opening can fail when the C library lacks the code page; callers must
    // check ok() before converting.
    explicit GlibcConverter(const char* from) : cd_(iconv_open("UTF-32LE", from)) {}
    ~GlibcConverter() {
        if (ok()) iconv_close(cd_);
    }
    // A copy would share the descriptor and close it a second time.
    GlibcConverter(const GlibcConverter&) = delete;
    GlibcConverter& operator=(const GlibcConverter&) = delete;
    bool ok() const { return cd_ != reinterpret_cast<iconv_t>(-1); }

    // The single value that the bytes convert to, or NO when the converter
    // refuses them; -2 when it yields several values or none.
    int64_t Single(const std::vector<unsigned char>& in) {
        // Puts the descriptor back in its initial state. Without this, a pair refused in the
        // previous call could leave it in double-byte mode and spoil the next result.
        iconv(cd_, nullptr, nullptr, nullptr, nullptr);
        std::array<unsigned char, 64> out{};
        // iconv takes a non-const pointer to its input pointer but does not write to the input
        // bytes.
        char* ip = reinterpret_cast<char*>(const_cast<unsigned char*>(in.data()));
        size_t il = in.size();
        char* op = reinterpret_cast<char*>(out.data());
        size_t ol = out.size();
        // The error return covers invalid as well as incomplete input, so a lone lead byte also
        // counts as refused.
        if (iconv(cd_, &ip, &il, &op, &ol) == static_cast<size_t>(-1) || il != 0) return NO;
        // Passing no input makes the converter write out whatever it still holds back, which must
        // be counted before the length is judged.
        if (iconv(cd_, nullptr, nullptr, &op, &ol) == static_cast<size_t>(-1)) return NO;
        if (out.size() - ol != 4) return -2;
        // Joins the bytes with the lowest first. The top byte is made unsigned before the shift,
        // since shifting a large byte into the sign bit of an int would overflow.
        return static_cast<int64_t>(out[0] | out[1] << 8 | out[2] << 16 |
                                    static_cast<uint32_t>(out[3]) << 24);
    }

  private:
    iconv_t cd_;
};

TEST(Cp935Table, KeysAscendValuesUniqueWithinBmp) {
    // Stops the test when the count is wrong, before the rows are walked.
    ASSERT_EQ(kRows, static_cast<size_t>(CP935_UCS2_ROWS));
    std::vector<bool> seen(0x10000, false);
    for (size_t i = 0; i < kRows; ++i) {
        // Strictly less, so a repeated key fails as well as one out of order.
        if (i > 0) { EXPECT_LT(kTable[i - 1].key, kTable[i].key) << "row " << i; }
        EXPECT_LE(kTable[i].key, 0xFFFFu) << "row " << i;
        // This must be an ASSERT: the value is the index into seen on the next lines, and a larger
        // one would run past its end.
        ASSERT_LE(kTable[i].value, 0xFFFFu) << "key " << Hex(kTable[i].key);
        EXPECT_FALSE(seen[kTable[i].value])
            << "value " << Hex(kTable[i].value) << " again at key " << Hex(kTable[i].key);
        seen[kTable[i].value] = true;
    }
    EXPECT_EQ(kTable[0].key, 0x00u);
    // Together with the ascending order, the first and last key bound all the others.
    EXPECT_EQ(kTable[kRows - 1].key, 0x7FFDu);
}

TEST(Cp935Table, RowCountsPerLeadByte) {
    // Indexed by the high byte of the key. Single-byte keys are counted apart, because they would
    // otherwise all land on lead 0x00.
    std::array<int, 256> per_lead{};
    int single = 0;
    for (const code_pair& p : kTable) {
        if (p.key <= 0xFF) ++single;
        else if (p.key <= 0xFFFF) ++per_lead[p.key >> 8];
    }
    EXPECT_EQ(single, 165);

    struct LeadCount {
        unsigned lead;
        int rows;
    };
    const LeadCount listed[] = {{0x40, 1},   {0x41, 136}, {0x42, 94}, {0x43, 100},
                                {0x44, 153}, {0x45, 90},  {0x46, 139}};
    for (const LeadCount& c : listed) EXPECT_EQ(per_lead[c.lead], c.rows) << "lead " << Hex(c.lead);
    int hanzi = 0, uda = 0;
    for (unsigned lead = 0x48; lead <= 0x6C; ++lead) hanzi += per_lead[lead];
    for (unsigned lead = 0x76; lead <= 0x7F; ++lead) uda += per_lead[lead];
    EXPECT_EQ(hanzi, 6763);
    // Ten lead bytes with all 188 trail positions each: 10 * 188 = 1880.
    EXPECT_EQ(uda, 1880);
    // Every lead outside the three ranges, 0x47 for instance, must have no rows, so stray rows
    // cannot hide behind correct totals.
    for (unsigned lead = 0x01; lead <= 0xFF; ++lead) {
        bool has_rows = (lead >= 0x40 && lead <= 0x46) || (lead >= 0x48 && lead <= 0x6C) ||
                        (lead >= 0x76 && lead <= 0x7F);
        if (!has_rows) { EXPECT_EQ(per_lead[lead], 0) << "lead " << Hex(lead); }
    }
}

TEST(Cp935Table, DoubleByteTrailsRunFrom41ToFD) {
    for (const code_pair& p : kTable) {
        // 0x4040, the ideographic space, is the one double-byte key whose trail lies below 0x41.
        if (p.key <= 0xFF || p.key == 0x4040) continue;
        unsigned trail = p.key & 0xFF;
        EXPECT_TRUE(trail >= 0x41 && trail <= 0xFD) << "key " << Hex(p.key);
    }
}

TEST(Cp935Table, SingleByteRowsFollowTheGrid) {
    // Runs over all 256 codes, so a row where the grid has NO fails just like a missing or wrong
    // one.
    for (unsigned code = 0; code <= 0xFF; ++code)
        EXPECT_EQ(RowValue(code), GridValue(code)) << "code " << Hex(code);
}

// Row 0x42 holds the full-width form of every printable single-byte character
// but five, with the single-byte code as trail byte.
TEST(Cp935Table, LeadByte42IsFullWidthOfSingleBytes) {
    // ASCII moves by a fixed distance: 0x41 + 0xFEE0 = 0xFF21, expected at code 0x42C1 because "A"
    // is 0xC1. The other five signs have no such offset and are named one by one.
    auto fullwidth = [](int32_t u) -> int32_t {
        if (u >= 0x21 && u <= 0x7E) return u + 0xFEE0;
        switch (u) {
            case 0x00A3: return 0xFFE1;
            case 0x00AC: return 0xFFE2;
            case 0x203E: return 0xFFE3;
            case 0x00A6: return 0xFFE4;
            case 0x00A5: return 0xFFE5;
            default: return NO;
        }
    };
    for (unsigned trail = 0; trail <= 0xFF; ++trail) {
        // Starting at 0x41 leaves out the control codes and the space at 0x40, and ending at 0xFE
        // leaves out the control at 0xFF.
        bool printable = trail >= 0x41 && trail <= 0xFE && GridValue(trail) != NO;
        bool excluded =
            trail == 0xA0 || trail == 0xB0 || trail == 0xB2 || trail == 0xBA || trail == 0xBB;
        int32_t want = printable && !excluded ? fullwidth(GridValue(trail)) : NO;
        // Without this check, a character that fullwidth does not know would turn the expectation
        // into NO, and a missing row would pass.
        if (printable && !excluded) { ASSERT_NE(want, NO) << "single-byte " << Hex(trail); }
        EXPECT_EQ(RowValue(0x4200 | trail), want) << "code " << Hex(0x4200 | trail);
    }
}

TEST(Cp935Table, HanziFollowGb2312) {
    GlibcConverter gb("GB2312");
    // A missing converter says nothing about the table, so the test is skipped and not failed.
    if (!gb.ok()) GTEST_SKIP() << "this C library's iconv has no GB2312 converter";

    std::vector<int32_t> want(0x10000, NO);
    int chars = 0;
    for (unsigned r = 16; r <= 87; ++r) {
        for (unsigned s = 1; s <= 94; ++s) {
            // The row and cell numbers are offset by 0xA0 to form the two bytes that the GB2312
            // converter reads.
            int64_t u = gb.Single(
                {static_cast<unsigned char>(0xA0 + r), static_cast<unsigned char>(0xA0 + s)});
            ASSERT_NE(u, -2) << "GB2312 row " << r << " cell " << s;
            // An empty cell stays NO in want, so the comparison below demands that the table has
            // no row there either.
            if (u == NO) continue;
            // Two GB2312 rows share a lead byte: 17 and 18 both give 0x49, while row 16 is alone
            // in the second half of 0x48 and row 87 ends in 0x6C.
            unsigned lead = 0x40 + (r + 1) / 2;
            // An odd row takes trail indexes 0 to 93 and an even one 94 to 187. Row 16 cell 1 has
            // index 94, so its code is 0x48A0; row 17 cell 1 has index 0, so its code is 0x4941.
            unsigned trail = TrailAt(static_cast<int>(r % 2 ? s - 1 : 94 + s - 1));
            want[lead << 8 | trail] = static_cast<int32_t>(u);
            ++chars;
        }
    }
    // Confirms that glibc supplied the full set, so the expectations themselves are complete.
    EXPECT_EQ(chars, 6763);
    for (unsigned code = 0x4800; code <= 0x6CFF; ++code)
        EXPECT_EQ(RowValue(code), want[code]) << "code " << Hex(code);
    // Row 55 ends with five empty cells.
    for (unsigned code = 0x5C9B; code <= 0x5C9F; ++code)
        EXPECT_EQ(RowValue(code), NO) << "code " << Hex(code);
}

TEST(Cp935Table, UserDefinedAreaIsPrivateUseInKeyOrder) {
    for (unsigned lead = 0x76; lead <= 0x7F; ++lead) {
        for (unsigned trail = 0; trail <= 0xFF; ++trail) {
            int idx = TrailIndex(trail);
            // Each lead byte covers 188 consecutive values. The last code, 0x7FFD, gives 0xE000 +
            // 9 * 188 + 187 = 0xE757; 0x7680 has no index and so must have no row.
            int32_t want = idx < 0 ? NO
                                   : static_cast<int32_t>(0xE000 + (lead - 0x76) * 188 +
                                                          static_cast<unsigned>(idx));
            EXPECT_EQ(RowValue(lead << 8 | trail), want) << "code " << Hex(lead << 8 | trail);
        }
    }
}

// Rows the rules name one by one; NO marks a code that must have no row, and
// `not_values` are the values other mappings give that the table must not.
TEST(Cp935Table, ListedRows) {
    struct Listed {
        uint32_t code;
        int32_t value;
        std::vector<int32_t> not_values;
    };
    const Listed listed[] = {
        {0x00, 0x0000, {}},
        {0x0E, 0x000E, {}},
        {0x0F, 0x000F, {}},
        {0x40, 0x0020, {}},
        {0xFF, 0x009F, {}},
        {0xFE, NO, {}},
        {0x41, NO, {}},
        {0x15, 0x0085, {0x000A}},
        {0x25, 0x000A, {0x0085}},
        {0x4A, 0x00A3, {0x00A2}},
        {0x5B, 0x00A5, {0x0024}},
        {0xA0, 0x007E, {0x00B5}},
        {0xA1, 0x203E, {0x007E, 0x00AF}},
        {0xB2, 0x005C, {0x00A5}},
        {0xE0, 0x0024, {0x005C}},
        {0x4040, 0x3000, {}},
        {0x4041, NO, {}},
        {0x42C1, 0xFF21, {}},
        {0x42A1, 0xFFE3, {}},
        {0x4260, 0xFF0D, {0x2212}},
        {0x4345, 0x30FB, {0x00B7}},
        {0x43A1, 0xFF5E, {0x301C}},
        {0x444A, 0x2015, {0x2014}},
        {0x435B, 0xF83D, {}},
        {0x445C, 0xF83E, {}},
        {0x7641, 0xE000, {}},
        {0x767F, 0xE03E, {}},
        {0x7680, NO, {}},
        {0x7681, 0xE03F, {}},
        {0x7FFD, 0xE757, {}},
        {0x7FFE, NO, {}},
        {0x8181, NO, {}},
        {0xFEFE, NO, {}},
        {0xFFFFFFFF, NO, {}},
    };
    for (const Listed& l : listed) {
        int32_t got = RowValue(l.code);
        EXPECT_EQ(got, l.value) << "code " << Hex(l.code);
        // Already implied when the value above matches; when it does not, this tells whether the
        // table took its value from one of the other mappings.
        for (int32_t v : l.not_values) EXPECT_NE(got, v) << "code " << Hex(l.code);
    }
}

TEST(Cp935Table, NoRowMapsToExcludedValues) {
    const uint32_t excluded[] = {0x20AC, 0x00B7, 0x2014, 0x301C, 0x2212, 0x00A2};
    for (const code_pair& p : kTable)
        for (uint32_t v : excluded)
            EXPECT_NE(p.value, v) << "key " << Hex(p.key) << " maps to " << Hex(v);
}

// Apart from the shift rows, every single-byte code (in single-byte mode) and
// every double-byte code (between SO and SI) converts in glibc exactly as the
// table says, and glibc refuses every code without a row.
TEST(Cp935Table, MatchesGlibcIbm935ForEveryCode) {
    GlibcConverter ibm("IBM935");
    if (!ibm.ok()) GTEST_SKIP() << "this C library's iconv has no IBM935 converter";

    int mismatches = 0;
    for (unsigned code = 0; code <= 0xFF; ++code) {
        if (code == kSO || code == kSI) continue;  // shift controls, not characters
        // Single resets the converter first, so a lone byte is read in single-byte mode.
        int64_t got = ibm.Single({static_cast<unsigned char>(code)});
        EXPECT_EQ(got, RowValue(code)) << "single-byte " << Hex(code);
        mismatches += got != RowValue(code);
    }
    for (unsigned code = 0; code <= 0xFFFF; ++code) {
        unsigned lead = code >> 8, trail = code & 0xFF;
        // A shift byte inside the pair is read as a shift, not as a code byte.
        if (lead == kSO || lead == kSI || trail == kSO || trail == kSI) continue;
        // Codes up to 0xFF stand here for pairs with lead byte 0x00, so the single-byte row of the
        // same number must not be used as the expectation.
        int64_t want = code > 0xFF ? RowValue(code) : NO;  // keys 0x00-0xFF are single-byte
        int64_t got = ibm.Single(
            {kSO, static_cast<unsigned char>(lead), static_cast<unsigned char>(trail), kSI});
        // The counter goes up only on a difference, and messages stop once it passes 20, so a
        // badly wrong table does not flood the log. The check after the loop still fails on the
        // full count.
        if (got != want && ++mismatches <= 20)
            ADD_FAILURE() << "double-byte " << Hex(code) << ": glibc " << Hex(got) << ", table "
                          << Hex(want);
    }
    EXPECT_EQ(mismatches, 0);
}

// The module's exported tables: the code table is the committed file row for
// row, and the reverse table holds only U+0000 -> 0x00.
TEST(Cp935LibraryTable, ExportedTablesMatchCommittedFile) {
    // The loop below indexes both arrays up to kRows, so unequal sizes must end the test here.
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
    // Checked before element 0 is read, and exact, so that an extra reverse row also fails.
    ASSERT_EQ(sizeof(ucs2_cp935_tab) / sizeof(ucs2_cp935_tab[0]), 1u);
    EXPECT_EQ(ucs2_cp935_tab[0].key, 0u);
    EXPECT_EQ(ucs2_cp935_tab[0].value, 0u);
}

}  // namespace
