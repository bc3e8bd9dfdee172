// The UTF-8 to code page 935 module, row by row: the writer's shift bytes,
// invalid UTF-8 under each illegal-input policy, characters code page 935
// lacks under each non-identical policy, and restoration of hex escapes,
// including how a restored SO or SI meets the writer's shift state. Each row
// is one call and the flush after it, through the module and through the
// descriptor loop.
#include <gtest/gtest.h>

#include <algorithm>
#include <cerrno>
#include <functional>
#include <string>
#include <vector>

#include "encode_support.h"
#include "encoding_common.h"
#include "engine_support.h"

using encode_test::Loop;
using test_core::B;
using test_core::hex;

namespace {

const std::string kZhong = "\xE4\xB8\xAD";  // U+4E2D -> 0x5BCF
const std::string kWen = "\xE6\x96\x87";    // U+6587 -> 0x57C3
const std::string kE = "\xC3\xA4";          // U+00E4: code page 935 has none
const std::string kEuro = "\xE2\x82\xAC";   // U+20AC: none either
// Code page 935 bytes of the text "IL--" and "NI--".
const std::string kIL = B({0xC9, 0xD3, 0x60, 0x60});
const std::string kNI = B({0xD5, 0xC9, 0x60, 0x60});
constexpr size_t kAll = static_cast<size_t>(-1);

struct Row {
    const char* name;
    int flags;
    std::string in;
    std::string out;
    int err = 0;
    size_t consumed = kAll;  // kAll: everything on success, nothing on failure
    size_t ret = 0;
    std::string tail = "";     // written by the flush
    bool module_only = false;  // the descriptor loop tells the writer nothing of restored bytes
};

void check(const Row& row, Loop loop) {
    SCOPED_TRACE(std::string(row.name) + " (" + encode_test::name_of(loop) + ")");
    const encode_test::Run r = encode_test::run(loop, row.flags, row.in);
    EXPECT_EQ(hex(r.out), hex(row.out));
    EXPECT_EQ(r.err, row.err);
    const size_t consumed = row.consumed != kAll ? row.consumed : row.err ? 0 : row.in.size();
    EXPECT_EQ(r.consumed, consumed);
    if (row.err == 0) { EXPECT_EQ(r.ret, row.ret); }
    EXPECT_EQ(hex(r.tail), hex(row.tail));
    EXPECT_EQ(r.flush_err, 0);
}

void check_all(const std::vector<Row>& rows) {
    for (const Row& row : rows) {
        check(row, Loop::module);
        if (!row.module_only) check(row, Loop::descriptors);
    }
}

TEST(EncodeBehaviour, ShiftBytesWhereTheModeChangesAndTheFlushEndsInSingleByteMode) {
    check_all({
        {"single byte", 0, "A", B({0xC1})},
        {"double byte: SO before, SI from the flush", 0, kZhong, B({0x0E, 0x5B, 0xCF}), 0, kAll, 0,
         B({0x0F})},
        {"a run of two, then a single byte", 0, kZhong + kWen + "A",
         B({0x0E, 0x5B, 0xCF, 0x57, 0xC3, 0x0F, 0xC1})},
        {"single, double, single, double", 0, "A" + kZhong + "B" + kWen,
         B({0xC1, 0x0E, 0x5B, 0xCF, 0x0F, 0xC2, 0x0E, 0x57, 0xC3}), 0, kAll, 0, B({0x0F})},
        {"full-width A and ideographic space are double-byte", 0, "\xEF\xBC\xA1\xE3\x80\x80",
         B({0x0E, 0x42, 0xC1, 0x40, 0x40}), 0, kAll, 0, B({0x0F})},
        {"line feed and next line", 0, "\n\xC2\x85", B({0x25, 0x15})},
        {"NUL outside whole-buffer mode, after a double-byte run", 0, kZhong + std::string(1, '\0'),
         B({0x0E, 0x5B, 0xCF, 0x0F, 0x00})},
    });
}

TEST(EncodeBehaviour, InvalidUtf8StopsAtItsFirstByteOrWaitsForTheRest) {
    check_all({
        {"stray continuation byte", 0,
         "A\x80"
         "B",
         B({0xC1}), EILSEQ, 1},
        {"two-byte overlong lead C0", 0, "A\xC0\x80", B({0xC1}), EILSEQ, 1},
        {"byte FF", 0, "A\xFF", B({0xC1}), EILSEQ, 1},
        {"lead byte then no continuation", 0, "A\xE4\x41", B({0xC1}), EILSEQ, 1},
        {"after a double-byte run: nothing of the failing character", 0, kZhong + "\x80",
         B({0x0E, 0x5B, 0xCF}), EILSEQ, 3, 0, B({0x0F})},
        {"cut at the end: EINVAL, the cut bytes left", 0, "A\xE4\xB8", B({0xC1}), EINVAL, 1},
        {"cut after a double-byte run", 0, kZhong + "\xF0\x9F", B({0x0E, 0x5B, 0xCF}), EINVAL, 3, 0,
         B({0x0F})},
        // Overlong forms, surrogates and values above U+10FFFF are illegal
        // at their first byte; valid values at each edge convert.
        {"three-byte overlong NUL", 0, "A\xE0\x80\x80", B({0xC1}), EILSEQ, 1},
        {"three-byte overlong A", 0, "A\xE0\x81\x81", B({0xC1}), EILSEQ, 1},
        {"four-byte overlong A", 0, "A\xF0\x80\x81\x81", B({0xC1}), EILSEQ, 1},
        {"first surrogate", 0, "A\xED\xA0\x80", B({0xC1}), EILSEQ, 1},
        {"last surrogate", 0, "A\xED\xBF\xBF", B({0xC1}), EILSEQ, 1},
        {"U+D7FF (no code) and U+E000 (user-defined area) are valid", 0, "\xED\x9F\xBF\xEE\x80\x80",
         B({0x6F, 0x0E, 0x76, 0x41}), 0, kAll, 3, B({0x0F})},
        {"U+10FFFF is valid", 0, "\xF4\x8F\xBF\xBF", B({0x6F}), 0, kAll, 4},
        {"U+FFFF is valid", 0, "\xEF\xBF\xBF", B({0x6F}), 0, kAll, 3},
        {"above U+10FFFF", 0, "A\xF4\x90\x80\x80", B({0xC1}), EILSEQ, 1},
        {"lead F5", 0, "A\xF5\x80\x80\x80", B({0xC1}), EILSEQ, 1},
        {"five-byte form", 0, "A\xF8\x88\x80\x80\x80", B({0xC1}), EILSEQ, 1},
        {"six-byte form", 0, "A\xFD\xBF\xBF\xBF\xBF\xBF", B({0xC1}), EILSEQ, 1},
        // A cut form is EINVAL even where no completion is valid: the count
        // of the bad form depends on the bytes still to come.
        {"cut where a completion is valid", 0, "A\xF4\x8F\xBF", B({0xC1}), EINVAL, 1},
        {"cut overlong", 0, "A\xE0\x80", B({0xC1}), EINVAL, 1},
        {"cut surrogate", 0, "A\xED\xA0", B({0xC1}), EINVAL, 1},
        {"cut lead F9", 0, "A\xF9", B({0xC1}), EINVAL, 1},
        {"cut bad form with discard", BHV_ILLEGAL_DISCARD, "A\xED\xA0", B({0xC1}), EINVAL, 1},
    });
}

// Each policy steps over exactly the bad form, as one character, and
// converts the character after it.
TEST(EncodeBehaviour, BadFormsUnderEachPolicy) {
    struct Form {
        const char* name;
        std::string bytes;
    } forms[] = {
        {"overlong NUL", "\xE0\x80\x80"},         {"overlong A", "\xE0\x81\x81"},
        {"overlong 4-byte", "\xF0\x8F\xBF\xBF"},  {"surrogate", "\xED\xA0\x80"},
        {"last surrogate", "\xED\xBF\xBF"},       {"above U+10FFFF", "\xF4\x90\x80\x80"},
        {"lead F5", "\xF5\x80\x80\x80"},          {"five-byte", "\xF8\x88\x80\x80\x80"},
        {"six-byte", "\xFC\x84\x80\x80\x80\x80"},
    };
    auto hex_of = [](const std::string& bytes) {
        static const unsigned char digit[16] = {0xF0, 0xF1, 0xF2, 0xF3, 0xF4, 0xF5, 0xF6, 0xF7,
                                                0xF8, 0xF9, 0xC1, 0xC2, 0xC3, 0xC4, 0xC5, 0xC6};
        std::string out;
        for (unsigned char b : bytes)
            out += kIL +
                   std::string{static_cast<char>(digit[b >> 4]), static_cast<char>(digit[b & 15])};
        return out;
    };
    for (const Form& f : forms) {
        SCOPED_TRACE(f.name);
        check_all({
            {"discard", BHV_ILLEGAL_DISCARD, "A" + f.bytes + "B", B({0xC1, 0xC2})},
            {"substitution: one 0x6F", BHV_SUBSTITUTE_INVALID, "A" + f.bytes + "B",
             B({0xC1, 0x6F, 0xC2})},
            {"hex form per byte", BHV_ILLEGAL_HEX, "A" + f.bytes + "B",
             B({0xC1}) + hex_of(f.bytes) + B({0xC2})},
            {"after double-byte: SI, then the next character", BHV_SUBSTITUTE_INVALID,
             kZhong + f.bytes + kWen, B({0x0E, 0x5B, 0xCF, 0x0F, 0x6F, 0x0E, 0x57, 0xC3}), 0, kAll,
             0, B({0x0F})},
        });
    }
}

TEST(EncodeBehaviour, IllegalInputPolicies) {
    const std::string il80 = kIL + B({0xF8, 0xF0});  // "IL--80"
    check_all({
        {"discard", BHV_ILLEGAL_DISCARD,
         "A\x80"
         "B",
         B({0xC1, 0xC2})},
        {"discard takes the byte that broke the sequence with it", BHV_ILLEGAL_DISCARD,
         "A\xE4\x41"
         "B",
         B({0xC1, 0xC2})},
        {"substitution writes 0x6F", BHV_SUBSTITUTE_INVALID,
         "A\x80"
         "B",
         B({0xC1, 0x6F, 0xC2})},
        {"substitution in double-byte mode: SI first", BHV_SUBSTITUTE_INVALID, kZhong + "\xFF",
         B({0x0E, 0x5B, 0xCF, 0x0F, 0x6F})},
        {"hex form in code page 935 codes", BHV_ILLEGAL_HEX,
         "A\x80"
         "B",
         B({0xC1}) + il80 + B({0xC2})},
        {"hex form per byte, SI first", BHV_ILLEGAL_HEX, kZhong + "\xE4\x41",
         B({0x0E, 0x5B, 0xCF, 0x0F}) + kIL + B({0xC5, 0xF4}) + kIL + B({0xF4, 0xF1})},
        {"discard wins over substitution and hex",
         BHV_ILLEGAL_DISCARD | BHV_SUBSTITUTE_INVALID | BHV_ILLEGAL_HEX,
         "\x80"
         "A",
         B({0xC1})},
        {"substitution wins over hex", BHV_SUBSTITUTE_INVALID | BHV_ILLEGAL_HEX, "\x80", B({0x6F})},
        {"non-identical policies leave illegal input alone", BHV_NON_ID_DISCARD | BHV_NON_ID_HEX,
         "A\x80", B({0xC1}), EILSEQ, 1},
        {"a cut character is no illegal one outside whole-buffer mode", BHV_ILLEGAL_DISCARD,
         "A\xE4", B({0xC1}), EINVAL, 1},
    });
}

TEST(EncodeBehaviour, CharactersCodePage935LacksAreNonIdentical) {
    check_all({
        {"replacement 0x6F, counted in source bytes", 0, "A" + kE + "B", B({0xC1, 0x6F, 0xC2}), 0,
         kAll, 2},
        {"replacement after a double-byte run: SI first", 0, kZhong + kEuro,
         B({0x0E, 0x5B, 0xCF, 0x0F, 0x6F}), 0, kAll, 3},
        {"every one counts", 0, kE + kEuro + kE, B({0x6F, 0x6F, 0x6F}), 0, kAll, 7},
        {"shift controls as characters have no code", 0, "\x0E\x0F", B({0x6F, 0x6F}), 0, kAll, 2},
        {"discard", BHV_NON_ID_DISCARD, "A" + kE + "B", B({0xC1, 0xC2}), 0, kAll, 2},
        {"hex form NI-- per UTF-8 byte", BHV_NON_ID_HEX, kE,
         kNI + B({0xC3, 0xF3}) + kNI + B({0xC1, 0xF4}), 0, kAll, 2},
        {"discard wins over hex", BHV_NON_ID_DISCARD | BHV_NON_ID_HEX, kE, "", 0, kAll, 2},
        {"hex wins over transliteration", BHV_NON_ID_HEX | BHV_NON_ID_TRANSLIT, kEuro,
         kNI + B({0xC5, 0xF2}) + kNI + B({0xF8, 0xF2}) + kNI + B({0xC1, 0xC3}), 0, kAll, 3},
        {"without a library, transliteration falls back to 0x6F", BHV_NON_ID_TRANSLIT, kE,
         B({0x6F}), 0, kAll, 2},
        {"illegal-input policies leave it alone", BHV_ILLEGAL_DISCARD | BHV_ILLEGAL_HEX, kE,
         B({0x6F}), 0, kAll, 2},
    });
}

#ifdef ENGINE_TRANSLIT_PAIR
TEST(EncodeBehaviour, TransliterationResultIsWrittenInCodePage935) {
    // The library answers "zh" (z = 0xA9, h = 0x88) for any character.
    const encode_test::Run r = encode_test::run(Loop::descriptors, BHV_NON_ID_TRANSLIT, kZhong + kE,
                                                256, ENGINE_TRANSLIT_PAIR);
    EXPECT_EQ(r.err, 0);
    EXPECT_EQ(hex(r.out), hex(B({0x0E, 0x5B, 0xCF, 0x0F, 0xA9, 0x88})));
    EXPECT_EQ(r.ret, 2u);
}
#endif

TEST(EncodeBehaviour, RestorationWritesTheBytesAndKeepsTheShiftStateRight) {
    const int both = BHV_ILLEGAL_RESTORE | BHV_NON_ID_RESTORE;
    check_all({
        {"IL--C1 is the byte C1", BHV_ILLEGAL_RESTORE, "IL--C1", B({0xC1})},
        {"NI--C1 with its flag", BHV_NON_ID_RESTORE, "NI--c1", B({0xC1})},
        {"NI--C1 without its flag is text", BHV_ILLEGAL_RESTORE, "NI--C1", kNI + B({0xC3, 0xF1})},
        {"IL-- with a non-digit is text", both, "IL--4G", kIL + B({0xF4, 0xC7})},
        {"cut escape left pending, written by the flush", both,
         "A"
         "IL-",
         B({0xC1}), 0, kAll, 0, B({0xC9, 0xD3, 0x60})},
        {"restored bytes between double-byte characters keep the mode", both,
         kZhong + "IL--40IL--41" + kWen, B({0x0E, 0x5B, 0xCF, 0x40, 0x41, 0x57, 0xC3}), 0, kAll, 0,
         B({0x0F})},
        // A restored SO puts the writer in double-byte mode: no second SO.
        {"restored SO, then a double-byte character", both,
         "A"
         "IL--0EIL--40IL--41" +
             kZhong,
         B({0xC1, 0x0E, 0x40, 0x41, 0x5B, 0xCF}), 0, kAll, 0, B({0x0F}), true},
        // A restored SI puts it in single-byte mode: no second SI.
        {"restored SI, then a single byte", both,
         kZhong + "IL--0FIL--CA"
                  "A",
         B({0x0E, 0x5B, 0xCF, 0x0F, 0xCA, 0xC1}), 0, kAll, 0, "", true},
        {"restored SO at the end: the flush writes SI", both, "IL--0E", B({0x0E}), 0, kAll, 0,
         B({0x0F}), true},
        // In double-byte mode a restored 0x40-0xFE begins a pair; its second
        // byte is a rejected trail byte, not a shift, even when it is SI.
        {"restored pair whose second byte is SI", both, kZhong + "IL--4EIL--0F" + kWen,
         B({0x0E, 0x5B, 0xCF, 0x4E, 0x0F, 0x57, 0xC3}), 0, kAll, 0, B({0x0F}), true},
        {"restored pair whose second byte is SO, then a single byte", both,
         kZhong + "IL--4EIL--0E"
                  "A",
         B({0x0E, 0x5B, 0xCF, 0x4E, 0x0E, 0x0F, 0xC1}), 0, kAll, 0, "", true},
        {"a single restored byte below 0x40 in double-byte mode begins no pair", both,
         kZhong + "IL--25IL--0F"
                  "A",
         B({0x0E, 0x5B, 0xCF, 0x25, 0x0F, 0xC1}), 0, kAll, 0, "", true},
    });
}

// A restored lead byte in double-byte mode that no restored byte follows:
// the next byte written closes the pair with SI as its trail byte (the
// reader rejects the two and stays in double-byte mode), the writer goes on
// from there, and the flush does the same before its own SI. The same in one
// call, in two pieces cut anywhere, in one-byte pieces and with little room.
TEST(EncodeBehaviour, LoneRestoredLeadByteIsClosedByWhatFollows) {
    const int both = BHV_ILLEGAL_RESTORE | BHV_NON_ID_RESTORE;
    const std::string kAlpha = "\xCE\xB1";       // U+03B1 -> 0x4141
    const std::string kSoftHyphen = "\xC2\xAD";  // no code: 0x6F
    const std::vector<Row> rows = {
        {"single-byte text after it", both, kZhong + "IL--41xyz",
         B({0x0E, 0x5B, 0xCF, 0x41, 0x0F, 0x0F, 0xA7, 0xA8, 0xA9}), 0, kAll, 0, "", true},
        {"double-byte text after it", both, kZhong + "IL--41" + kWen,
         B({0x0E, 0x5B, 0xCF, 0x41, 0x0F, 0x57, 0xC3}), 0, kAll, 0, B({0x0F}), true},
        {"at the end: the flush closes the pair and the run", both, kZhong + "IL--41",
         B({0x0E, 0x5B, 0xCF, 0x41}), 0, kAll, 0, B({0x0F, 0x0F}), true},
        {"a substitute after it, then a restored SO", both,
         kAlpha + "IL--41" + kSoftHyphen + "NI--0E",
         B({0x0E, 0x41, 0x41, 0x41, 0x0F, 0x0F, 0x6F, 0x0E}), 0, kAll, 2, B({0x0F}), true},
        {"a character dropped keeps the pair open", both | BHV_NON_ID_DISCARD,
         kZhong + "IL--41" + kSoftHyphen + "IL--42",
         B({0x0E, 0x5B, 0xCF, 0x41, 0x42}), 0, kAll, 2, B({0x0F}), true},
        {"a cut escape written as text closes it", both, kZhong + "IL--41" + "IL-",
         B({0x0E, 0x5B, 0xCF, 0x41}), 0, kAll, 0, B({0x0F, 0x0F, 0xC9, 0xD3, 0x60}), true},
        {"the pair closed, a restored SI switches again", both, kZhong + "IL--41xIL--0F",
         B({0x0E, 0x5B, 0xCF, 0x41, 0x0F, 0x0F, 0xA7, 0x0F}), 0, kAll, 0, "", true},
    };
    check_all(rows);
    // The input in pieces (a character cut by a piece's end carried to the
    // next), each call with `room` bytes at a time, then the flush.
    auto in_pieces = [](const Row& row, const std::function<size_t(size_t)>& piece, size_t room) {
        icvhost::Converter conv = icvhost::Converter::open(encode_test::module(), row.flags);
        std::string out, carry;
        size_t fed = 0;
        for (size_t call = 0; fed < row.in.size(); ++call) {
            const size_t n = std::min(piece(call), row.in.size() - fed);
            std::string in = carry + row.in.substr(fed, n);
            fed += n;
            const char* ip = in.data();
            size_t il = in.size();
            for (;;) {
                std::string buf(room, '\0');
                char* op = buf.data();
                size_t ol = room;
                const icvhost::Result r = conv.convert(ip, il, op, ol);
                out.append(buf.data(), room - ol);
                if (r.err == E2BIG) continue;
                if (r.err != 0 && r.err != EINVAL) return "error " + std::to_string(r.err);
                break;
            }
            carry.assign(ip, il);
        }
        std::string tail(16, '\0');
        char* op = tail.data();
        size_t ol = tail.size();
        if (!carry.empty() || !conv.flush(op, ol).ok()) return std::string("no clean end");
        return out + tail.substr(0, tail.size() - ol);
    };
    for (const Row& row : rows) {
        const std::string want = hex(row.out + row.tail);
        for (size_t cut = 1; cut < row.in.size(); ++cut)
            EXPECT_EQ(hex(in_pieces(row, [cut](size_t call) { return call == 0 ? cut : 1 << 20; },
                                    4096)),
                      want)
                << row.name << ", cut at " << cut;
        for (size_t room : {3, 4, 5})
            EXPECT_EQ(hex(in_pieces(row, [](size_t) { return 1; }, room)), want)
                << row.name << ", one-byte pieces, room " << room;
    }
    // Restoration turned off with the pair open: the run kernels, which
    // then take long single-byte text, leave the closing to the writer.
    {
        icvhost::Converter conv = icvhost::Converter::open(encode_test::module(), both);
        const std::string first = kZhong + "IL--41";
        const std::string text(64, 'x');
        std::string out(256, '\0');
        char* op = out.data();
        size_t ol = out.size();
        const char* ip = first.data();
        size_t il = first.size();
        ASSERT_TRUE(conv.convert(ip, il, op, ol).ok());
        ASSERT_TRUE(conv.set_behavior(0).ok());
        ip = text.data();
        il = text.size();
        ASSERT_TRUE(conv.convert(ip, il, op, ol).ok());
        ASSERT_TRUE(conv.flush(op, ol).ok());
        out.resize(out.size() - ol);
        EXPECT_EQ(hex(out), hex(B({0x0E, 0x5B, 0xCF, 0x41, 0x0F, 0x0F}) + std::string(64, '\xA7')));
    }
    // The flush with room for the trail byte only writes nothing and keeps
    // the pair open for a flush with room.
    icvhost::Converter conv = icvhost::Converter::open(encode_test::module(), both);
    const std::string in = kZhong + "IL--41";
    std::string out(16, '\0');
    const char* ip = in.data();
    size_t il = in.size();
    char* op = out.data();
    size_t ol = out.size();
    ASSERT_TRUE(conv.convert(ip, il, op, ol).ok());
    char* tight = op;
    size_t one = 1;
    EXPECT_EQ(conv.flush(tight, one).err, E2BIG);
    EXPECT_EQ(tight, op);
    ASSERT_TRUE(conv.flush(op, ol).ok());
    out.resize(out.size() - ol);
    EXPECT_EQ(hex(out), hex(B({0x0E, 0x5B, 0xCF, 0x41, 0x0F, 0x0F})));
}

// The descriptor loop writes restored bytes without telling the writer (a
// descriptor has no member for it): a restored SO is followed by a second.
TEST(EncodeBehaviour, DescriptorLoopLeavesTheShiftStateToTheWriter) {
    const encode_test::Run r =
        encode_test::run(Loop::descriptors, BHV_ILLEGAL_RESTORE, "IL--0E" + kZhong);
    EXPECT_EQ(hex(r.out), hex(B({0x0E, 0x0E, 0x5B, 0xCF})));
}

// E2BIG never writes a shift byte without its character, and the retry with
// more room writes exactly what one call with room would have.
TEST(EncodeBehaviour, NoRoomKeepsShiftByteAndCharacterTogether) {
    struct Case {
        std::string in;
        size_t room;
        std::string first;  // written by the call with `room`
        size_t consumed;
    } cases[] = {
        {kZhong, 1, "", 0},
        {kZhong, 2, "", 0},
        {"A" + kZhong, 3, B({0xC1}), 1},
        {kZhong + "A", 3, B({0x0E, 0x5B, 0xCF}), 3},
        {kZhong + "A", 4, B({0x0E, 0x5B, 0xCF}), 3},
        {kZhong + kE, 4, B({0x0E, 0x5B, 0xCF}), 3},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(hex(c.in) + " room " + std::to_string(c.room));
        icvhost::Converter conv = icvhost::Converter::open(encode_test::module());
        std::string buf(c.room, '\0');
        const char* ip = c.in.data();
        size_t inleft = c.in.size();
        char* op = buf.data();
        size_t outleft = c.room;
        icvhost::Result res = conv.convert(ip, inleft, op, outleft);
        EXPECT_EQ(res.err, E2BIG);
        EXPECT_EQ(hex(buf.substr(0, c.room - outleft)), hex(c.first));
        EXPECT_EQ(c.in.size() - inleft, c.consumed);
        std::string rest(64, '\0');
        op = rest.data();
        outleft = rest.size();
        res = conv.convert(ip, inleft, op, outleft);
        EXPECT_EQ(res.err, 0);
        std::string all = c.first + rest.substr(0, rest.size() - outleft);
        op = rest.data();
        outleft = rest.size();
        conv.flush(op, outleft);
        all += rest.substr(0, rest.size() - outleft);
        EXPECT_EQ(hex(all), hex(encode_test::convert_all(encode_test::module(), c.in, -1).out +
                                encode_test::convert_all(encode_test::module(), c.in, -1).tail));
    }
}

TEST(EncodeBehaviour, FlushWithoutRoomForTheFinalShiftIn) {
    icvhost::Converter conv = icvhost::Converter::open(encode_test::module());
    std::string buf(8, '\0');
    const char* ip = kZhong.data();
    size_t inleft = kZhong.size();
    char* op = buf.data();
    size_t outleft = buf.size();
    ASSERT_TRUE(conv.convert(ip, inleft, op, outleft).ok());
    size_t none = 0;
    char* op2 = op;
    EXPECT_EQ(conv.flush(op2, none).err, E2BIG);  // SI due, no room: state kept
    EXPECT_EQ(op2, op);
    size_t one = 1;
    EXPECT_TRUE(conv.flush(op, one).ok());
    EXPECT_EQ(one, 0u);
    EXPECT_EQ(buf[3], '\x0F');
    // A reset without an output buffer returns to single-byte mode silently.
    ip = kZhong.data();
    inleft = kZhong.size();
    op = buf.data();
    outleft = buf.size();
    ASSERT_TRUE(conv.convert(ip, inleft, op, outleft).ok());
    EXPECT_TRUE(conv.reset().ok());
    ip = "A";
    inleft = 1;
    op = buf.data();
    outleft = buf.size();
    ASSERT_TRUE(conv.convert(ip, inleft, op, outleft).ok());
    EXPECT_EQ(hex(buf.substr(0, buf.size() - outleft)), hex(B({0xC1})));
}

}  // namespace
