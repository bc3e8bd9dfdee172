// The UTF-8 writing side called directly: the one- to six-byte forms at the
// limits of their ranges, the values without a form, E2BIG, the wide writer,
// the identity mappings, the ASCII hex-digit decoder, the private state
// block and the descriptor.
#include <gtest/gtest.h>

#include <cerrno>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <string>

#include "UTF-8.h"
#include "e2e_support.h"
#include "test_core.h"

namespace {

using test_core::B;

// Output buffers are filled with this before a call, so a byte that no longer holds it was
// written. No expected form in kForms contains 0xA5.
constexpr unsigned char kFill = 0xA5;

// A value and the exact bytes it must become; the length of bytes is also the expected return
// value and the least room that suffices.
struct Form {
    uint32_t inc;
    std::string bytes;
};

// The rows sit on both sides of each change of length: 0x7F takes one byte and 0x80 two, 0x7FF two
// and 0x800 three. For 0x80 the low six bits are 0 and the rest is 2, giving 0xC0|2 and 0x80|0, so
// C2 80. Surrogates and values above 0x10FFFF are expected to be encoded like their neighbours,
// not rejected.
const Form kForms[] = {
    {0x00, B({0x00})},
    {0x41, B({0x41})},
    {0x7F, B({0x7F})},
    {0x80, B({0xC2, 0x80})},
    {0x7FF, B({0xDF, 0xBF})},
    {0x800, B({0xE0, 0xA0, 0x80})},
    {0x4E2D, B({0xE4, 0xB8, 0xAD})},
    {0xD800, B({0xED, 0xA0, 0x80})},
    {0xDFFF, B({0xED, 0xBF, 0xBF})},
    {0xFFFD, B({0xEF, 0xBF, 0xBD})},
    {0xFFFE, B({0xEF, 0xBF, 0xBE})},
    {0xFFFF, B({0xEF, 0xBF, 0xBF})},
    {0x10000, B({0xF0, 0x90, 0x80, 0x80})},
    {0x10FFFF, B({0xF4, 0x8F, 0xBF, 0xBF})},
    {0x110000, B({0xF4, 0x90, 0x80, 0x80})},
    {0x1FFFFF, B({0xF7, 0xBF, 0xBF, 0xBF})},
    {0x200000, B({0xF8, 0x88, 0x80, 0x80, 0x80})},
    {0x3FFFFFF, B({0xFB, 0xBF, 0xBF, 0xBF, 0xBF})},
    {0x4000000, B({0xFC, 0x84, 0x80, 0x80, 0x80, 0x80})},
    {0x40000000, B({0xFD, 0x80, 0x80, 0x80, 0x80, 0x80})},
    {0x7FFFFFFF, B({0xFD, 0xBF, 0xBF, 0xBF, 0xBF, 0xBF})},
};

// Value initialization leaves _errno at 0, which the success checks rely on. Each call under test
// gets its own state, so an error cannot carry over.
conv_state fresh_state() {
    conv_state st{};
    st.from_enc = &utf8_desc;
    st.to_enc = &utf8_desc;
    return st;
}

TEST(Utf8Writer, FormsAtTheRangeLimits) {
    for (const Form& f : kForms) {
        SCOPED_TRACE(testing::Message() << "U+" << std::hex << f.inc);
        const size_t n = f.bytes.size();
        for (size_t room : {n, n + 1, size_t{16}}) {
            conv_state st = fresh_state();
            unsigned char out[24];
            std::memset(out, kFill, sizeof(out));
            const int r = output_utf8_char(&st, f.inc, out, room);
            ASSERT_EQ(r, static_cast<int>(n)) << "room " << room;
            EXPECT_EQ(st._errno, 0);
            EXPECT_EQ(test_core::hex(std::string(reinterpret_cast<char*>(out), n)),
                      test_core::hex(f.bytes));
            // The buffer has 24 bytes and the largest room is 16, so this also catches a write
            // beyond the room offered.
            for (size_t k = n; k < sizeof(out); ++k) ASSERT_EQ(out[k], kFill) << "byte " << k;
        }
    }
}

// Tries every room short of the form, so 0, 1 and 2 for a three-byte one. The buffer must stay
// untouched: a partly written character would count as a failure even with E2BIG set.
TEST(Utf8Writer, TooLittleRoomWritesNothing) {
    for (const Form& f : kForms) {
        SCOPED_TRACE(testing::Message() << "U+" << std::hex << f.inc);
        for (size_t room = 0; room < f.bytes.size(); ++room) {
            conv_state st = fresh_state();
            unsigned char out[8];
            std::memset(out, kFill, sizeof(out));
            EXPECT_EQ(output_utf8_char(&st, f.inc, out, room), 0) << "room " << room;
            EXPECT_EQ(st._errno, E2BIG) << "room " << room;
            for (unsigned char b : out) ASSERT_EQ(b, kFill) << "written with room " << room;
        }
    }
}

// Six bytes carry at most 31 bits, so values from 0x80000000 up have no form. The result 0 is the
// same as for lack of room, and only _errno tells the two apart. Room 0 shows that a missing form
// takes precedence over E2BIG.
TEST(Utf8Writer, ValuesWithoutAFormGiveNothingAndNoError) {
    for (uint32_t inc : {0x80000000u, 0x80000001u, 0xC0000000u, 0xFFFFFFFEu, 0xFFFFFFFFu}) {
        for (size_t room : {size_t{0}, size_t{1}, size_t{6}, size_t{64}}) {
            SCOPED_TRACE(testing::Message() << std::hex << inc << std::dec << " room " << room);
            // Starting from 0 shows that no error is set; starting from EILSEQ shows that an
            // earlier one is not cleared.
            for (int preset : {0, EILSEQ}) {
                conv_state st = fresh_state();
                st._errno = preset;
                unsigned char out[8];
                std::memset(out, kFill, sizeof(out));
                EXPECT_EQ(output_utf8_char(&st, inc, out, room), 0);
                EXPECT_EQ(st._errno, preset) << "_errno changed";
                for (unsigned char b : out) ASSERT_EQ(b, kFill);
            }
        }
    }
}

// The wide form is the plain 32-bit value, so 0xFFFFFFFF is written here although output_utf8_char
// has no form for it. Rooms 3 and 4 are the two sides of the limit.
TEST(Utf8Writer, WideWriterNeedsFourBytes) {
    for (uint32_t inc : {0x0u, 0x4E2Du, 0x7FFFFFFFu, 0xFFFFFFFFu}) {
        for (size_t room : {size_t{0}, size_t{3}}) {
            conv_state st = fresh_state();
            unsigned char out[8];
            std::memset(out, kFill, sizeof(out));
            EXPECT_EQ(output_utf8_wchar(&st, inc, out, room), 0);
            EXPECT_EQ(st._errno, E2BIG);
            for (unsigned char b : out) ASSERT_EQ(b, kFill);
        }
        for (size_t room : {size_t{4}, size_t{5}}) {
            conv_state st = fresh_state();
            unsigned char out[8];
            std::memset(out, kFill, sizeof(out));
            EXPECT_EQ(output_utf8_wchar(&st, inc, out, room), 4);
            EXPECT_EQ(st._errno, 0);
            uint32_t got;
            std::memcpy(&got, out, 4);
            EXPECT_EQ(got, inc) << "native byte order";
            for (size_t k = 4; k < sizeof(out); ++k) ASSERT_EQ(out[k], kFill);
        }
    }
}

TEST(Utf8Mapping, IdentityBothWays) {
    for (uint32_t v : {0x0u, 0x41u, 0xD800u, 0xFFFFu, 0x110000u, 0x80000000u, 0xFFFFFFFEu}) {
        uint32_t ucs4 = 0xDEADBEEF;
        int32_t len = -1;
        EXPECT_EQ(dummy_inc_to_ucs4(&ucs4, &len, v), 4) << std::hex << v;
        EXPECT_EQ(ucs4, v);
        EXPECT_EQ(len, 4);
        uint32_t inc = 0xDEADBEEF;
        EXPECT_EQ(dummy_ucs4_to_inc(&inc, &v, 4), 4) << std::hex << v;
        EXPECT_EQ(inc, v);
    }
    // For INC_NONE the result is -1 and both outputs must keep their preset values.
    uint32_t ucs4 = 0xDEADBEEF;
    int32_t len = -1;
    EXPECT_EQ(dummy_inc_to_ucs4(&ucs4, &len, INC_NONE), -1);
    EXPECT_EQ(ucs4, 0xDEADBEEFu) << "output written for the no-character value";
    EXPECT_EQ(len, -1);
}

// Besides the ASCII characters just outside each digit range, the cases include EBCDIC 0xF0 and
// 0xC1 and the fullwidth forms 0xFF10 and 0xFF21. 0x130 has the low byte of '0', so it would pass
// if the value were cut to eight bits.
TEST(AsciiHexToInt, DigitsAndTheirNeighbours) {
    const std::pair<uint32_t, int> cases[] = {
        {'0', 0},     {'9', 9},    {'5', 5},          {'A', 10},  {'F', 15},  {'C', 12},
        {'a', 10},    {'f', 15},   {'c', 12},         {'G', -1},  {'g', -1},  {'/', -1},
        {':', -1},    {'@', -1},   {'`', -1},         {0xF0, -1}, {0xC1, -1}, {0xFF10, -1},
        {0xFF21, -1}, {0x130, -1}, {0xFFFFFFFFu, -1},
    };
    for (const auto& [inc, want] : cases) EXPECT_EQ(ascii_hex_to_int(inc), want) << std::hex << inc;
    // The sweep rules out any further digit below 0x20000: 10 decimal, 6 upper-case and 6
    // lower-case make 22.
    int digits = 0;
    for (uint32_t v = 0; v < 0x20000; ++v)
        if (ascii_hex_to_int(v) != -1) ++digits;
    EXPECT_EQ(digits, 22);
}

TEST(Utf8Block, InitAllocatesOrKeepsTheBlock) {
    void* slot = nullptr;
    ASSERT_EQ(init_unicode_udata(&slot), 1);
    ASSERT_NE(slot, nullptr);
    unicode_udata* b = static_cast<unicode_udata*>(slot);
    EXPECT_EQ(b->state & 0xFFFu, 0u);

    // Setting all bits makes visible exactly which ones the second call clears: 0xFFFFFFFF without
    // its low 12 bits is 0xFFFFF000.
    b->state = 0xFFFFFFFFu;
    b->reserved = 0x12345678u;
    void* const before = slot;
    ASSERT_EQ(init_unicode_udata(&slot), 1);
    EXPECT_EQ(slot, before) << "an existing block is kept";
    EXPECT_EQ(b->state, 0xFFFFF000u) << "only the low 12 state bits are cleared";
    EXPECT_EQ(b->reserved, 0x12345678u);
    // The caller owns the block and releases it with free, so init_unicode_udata has to allocate
    // it with malloc or calloc.
    std::free(slot);
}

TEST(Utf8Descriptor, BindsTheUtf8OperationsAndConstants) {
    const encoding_desc& d = utf8_desc;
    ASSERT_EQ(d.non_id_chars_len, 4u);
    EXPECT_EQ(d.non_id_chars[0], 0xFFFDu);
    // The lengths count bytes, not characters: four 32-bit values make 16, and the single 0xFFFD
    // above makes 4.
    ASSERT_EQ(d.non_id_prefix_len, 16u);
    ASSERT_EQ(d.illegal_prefix_len, 16u);
    const uint32_t ni[4] = {'N', 'I', '-', '-'};
    const uint32_t il[4] = {'I', 'L', '-', '-'};
    for (int i = 0; i < 4; ++i) {
        EXPECT_EQ(d.non_id_prefix[i], ni[i]);
        EXPECT_EQ(d.illegal_prefix[i], il[i]);
    }
    EXPECT_EQ(d.hex_value, &ascii_hex_to_int);
    EXPECT_EQ(d.init_udata, &init_unicode_udata);
    // The save, restore and shift-reset entries are null here, so code calling through a
    // descriptor has to test them first.
    EXPECT_EQ(d.save_udata, nullptr);
    EXPECT_EQ(d.restore_udata, nullptr);
    EXPECT_EQ(d.read_char, &read_utf8_char);
    EXPECT_EQ(d.read_wchar, &read_utf8_wchar);
    EXPECT_EQ(d.output_char, &output_utf8_char);
    EXPECT_EQ(d.output_wchar, &output_utf8_wchar);
    EXPECT_EQ(d.reset_shift_state, nullptr);
    EXPECT_EQ(d.to_ucs4, &dummy_inc_to_ucs4);
    EXPECT_EQ(d.from_ucs4, &dummy_ucs4_to_inc);
}

}  // namespace
