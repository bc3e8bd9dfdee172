// The UTF-8 readers, called directly and as the source of a converter.
#include <gtest/gtest.h>

#include <cerrno>
#include <string>

#include "UTF-8.h"
#include "engine_support.h"

using namespace engine_test;

namespace {

struct ReadRow {
    std::string in;
    int err;
    size_t count;
    uint32_t value;  // when err is 0
};

void check_reads(const ReadRow* rows, size_t n, bool wide) {
    for (size_t i = 0; i < n; ++i) {
        const ReadRow& row = rows[i];
        SCOPED_TRACE(hex(row.in));
        conv_state st{};
        uint32_t inc = INC_NONE;
        const size_t count = (wide ? read_utf8_wchar : read_utf8_char)(
            &st, reinterpret_cast<const unsigned char*>(row.in.data()), row.in.size(), &inc);
        EXPECT_EQ(st._errno, row.err);
        EXPECT_EQ(count, row.count);
        // The value is stored on success only.
        EXPECT_EQ(inc, row.err == 0 ? row.value : INC_NONE);
    }
}

TEST(EngineUtf8Reader, BytesAtTheLimitsOfEachForm) {
    const ReadRow rows[] = {
        {"\x41", 0, 1, 0x41},
        {"\x7F", 0, 1, 0x7F},
        {"\xC2\x80", 0, 2, 0x80},
        {"\xC3\xA9", 0, 2, 0xE9},
        {"\xDF\xBF", 0, 2, 0x7FF},
        {"\xE4\xB8\xAD", 0, 3, 0x4E2D},
        {"\xEF\xBF\xBF", 0, 3, 0xFFFF},
        {"\xF0\x9F\x98\x80", 0, 4, 0x1F600},
        {"\xF4\x8F\xBF\xBF", 0, 4, 0x10FFFF},
        // Each edge of the well-formed second-byte ranges, and noncharacters
        // (valid values) accepted.
        {"\xE0\xA0\x80", 0, 3, 0x800},
        {"\xED\x9F\xBF", 0, 3, 0xD7FF},
        {"\xEE\x80\x80", 0, 3, 0xE000},
        {"\xEF\xBF\xBE", 0, 3, 0xFFFE},
        {"\xF0\x90\x80\x80", 0, 4, 0x10000},
        {"\xF4\x80\x80\x80", 0, 4, 0x100000},
        // A character ends where its form does.
        {"\xC3\xA9\x41", 0, 2, 0xE9},
        // Illegal: the count includes the byte that broke the sequence.
        {"\xC0\x80", EILSEQ, 1, 0},
        {"\xC1\xBF", EILSEQ, 1, 0},
        {"\x80", EILSEQ, 1, 0},
        {"\xBF", EILSEQ, 1, 0},
        {"\xFE", EILSEQ, 1, 0},
        {"\xFF", EILSEQ, 1, 0},
        {"\xE4\x41", EILSEQ, 2, 0},
        {"\xE4\xB8\xE4", EILSEQ, 3, 0},
        {"\xFD\xBF\xBF\xBF\xBF\x41", EILSEQ, 6, 0},
        // A form of the right shape whose value is not allowed: EILSEQ over
        // its whole length. Overlong 3- and 4-byte forms (the 2-byte ones
        // have the leads C0, C1 above), surrogates, values above U+10FFFF
        // and every 5- and 6-byte form.
        {"\xE0\x80\x80", EILSEQ, 3, 0},
        {"\xE0\x81\x81", EILSEQ, 3, 0},
        {"\xE0\x9F\xBF", EILSEQ, 3, 0},
        {"\xF0\x80\x80\x80", EILSEQ, 4, 0},
        {"\xF0\x8F\xBF\xBF", EILSEQ, 4, 0},
        {"\xED\xA0\x80", EILSEQ, 3, 0},
        {"\xED\xBF\xBF", EILSEQ, 3, 0},
        {"\xF4\x90\x80\x80", EILSEQ, 4, 0},
        {"\xF4\xBF\xBF\xBF", EILSEQ, 4, 0},
        {"\xF5\x80\x80\x80", EILSEQ, 4, 0},
        {"\xF7\xBF\xBF\xBF", EILSEQ, 4, 0},
        {"\xF8\x88\x80\x80\x80", EILSEQ, 5, 0},
        {"\xFB\xBF\xBF\xBF\xBF", EILSEQ, 5, 0},
        {"\xFC\x84\x80\x80\x80\x80", EILSEQ, 6, 0},
        {"\xFD\xBF\xBF\xBF\xBF\xBF", EILSEQ, 6, 0},
        // ... and the continuation rule still applies inside such a form.
        {"\xE0\x80\x41", EILSEQ, 3, 0},
        {"\xED\xA0\x41", EILSEQ, 3, 0},
        {"\xF8\x41", EILSEQ, 2, 0},
        // Cut off: EINVAL, nothing counted, even where no completion could
        // be valid (what the bad form covers depends on what follows).
        {"\xE4", EINVAL, 0, 0},
        {"\xE4\xB8", EINVAL, 0, 0},
        {"\xE0", EINVAL, 0, 0},
        {"\xE0\xA0", EINVAL, 0, 0},
        {"\xED\x9F", EINVAL, 0, 0},
        {"\xF0\x90\x80", EINVAL, 0, 0},
        {"\xF4\x8F\xBF", EINVAL, 0, 0},
        {"\xE0\x80", EINVAL, 0, 0},
        {"\xED\xA0", EINVAL, 0, 0},
        {"\xF0\x8F\xBF", EINVAL, 0, 0},
        {"\xF4\x90", EINVAL, 0, 0},
        {"\xF5", EINVAL, 0, 0},
        {"\xF8\x88\x80\x80", EINVAL, 0, 0},
        {"\xFD\xBF\xBF\xBF\xBF", EINVAL, 0, 0},
    };
    check_reads(rows, sizeof rows / sizeof rows[0], false);
}

TEST(EngineUtf8Reader, FourByteWords) {
    const ReadRow rows[] = {
        {words({0x41}), 0, 4, 0x41},
        {words({0x10000}), 0, 4, 0x10000},
        {words({0xFFFD}), 0, 4, 0xFFFD},
        {words({0x7FFFFFFF}), 0, 4, 0x7FFFFFFF},
        {words({0x41, 0x42}), 0, 4, 0x41},
        {words({0xFFFE}), EILSEQ, 4, 0},
        {words({0xFFFF}), EILSEQ, 4, 0},
        // Fewer than 4 bytes: EINVAL with the count of what is there.
        {B({0x41, 0, 0}), EINVAL, 3, 0},
        {B({0x41, 0}), EINVAL, 2, 0},
        {B({0x41}), EINVAL, 1, 0},
    };
    check_reads(rows, sizeof rows / sizeof rows[0], true);
}

// Through a converter, UTF-8 to UTF-8, the counts show in what is consumed
// and in what a hex form covers.
TEST(EngineUtf8Reader, CountsThroughTheEngine) {
    struct Row {
        std::string in;
        std::string hex_out;    // with BHV_ILLEGAL_HEX
        size_t plain_consumed;  // without a policy: consumed before the stop
        int plain_err;
    } rows[] = {
        {"a\xE4\x41"
         "b",
         "aIL--E4IL--41b", 1, EILSEQ},
        {"a\xE4\xB8\xE4\xB8\xAD", "aIL--E4IL--B8IL--E4IL--B8IL--AD", 1, EILSEQ},
        {"a\xC0\x80", "aIL--C0IL--80", 1, EILSEQ},
        {"a\xE4\xB8", "a", 1, EINVAL},
        // A bad form is stepped over as one character; the hex form still
        // covers it byte by byte, and what follows converts.
        {"\xE0\x81\x81"
         "b",
         "IL--E0IL--81IL--81b", 0, EILSEQ},
        {"a\xED\xA0\x80\xEE\x80\x80", "aIL--EDIL--A0IL--80\xEE\x80\x80", 1, EILSEQ},
        {"\xF4\x90\x80\x80\xF4\x8F\xBF\xBF", "IL--F4IL--90IL--80IL--80\xF4\x8F\xBF\xBF", 0, EILSEQ},
        {"\xF8\x88\x80\x80\x80"
         "b",
         "IL--F8IL--88IL--80IL--80IL--80b", 0, EILSEQ},
        // A cut bad form waits for the rest like any cut form.
        {"a\xE0\x80", "a", 1, EINVAL},
        {"a\xF9", "a", 1, EINVAL},
        {"\xF4\x8F\xBF\xBF\xF4\x8F", "\xF4\x8F\xBF\xBF", 4, EINVAL},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(hex(row.in));
        Converter c(&utf8_desc, &utf8_desc);
        ASSERT_EQ(c.open(), 1);
        Result r = c.convert(row.in);
        EXPECT_EQ(r.err, row.plain_err);
        EXPECT_EQ(r.consumed, row.plain_consumed);
        c.st->behavior = BHV_ILLEGAL_HEX;
        r = c.convert(row.in);
        // An illegal sequence is replaced and stepped over, the breaking
        // byte with it; a cut-off one still stops the call.
        EXPECT_EQ(r.out, row.hex_out) << hex(r.out);
        if (row.plain_err == EILSEQ) {
            EXPECT_EQ(r.err, 0);
            EXPECT_EQ(r.consumed, row.in.size());
        } else {
            EXPECT_EQ(r.err, EINVAL);
            EXPECT_EQ(r.consumed, row.plain_consumed);
        }
    }
}

}  // namespace
