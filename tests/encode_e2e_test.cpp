// The UTF-8 to code page 935 module end to end: the real text and the sample
// against glibc's UTF-8 -> IBM935, cut anywhere and with little room; round
// trips through both modules, of valid text and of code page 935 text with
// illegal bytes (hex form one way, restoration the other), with the inputs
// for which the second cannot hold; the whole-buffer call and the control.
#include <gtest/gtest.h>
#include <iconv.h>

#include <cerrno>
#include <random>
#include <string>
#include <vector>

#include "IBM-CP935-encode.h"
#include "e2e_support.h"
#include "encode_support.h"
#include "encoding_common.h"
#include "engine_support.h"
#include "rel_encode.h"

using test_core::B;

namespace {

std::shared_ptr<const icvhost::Module> encoder() { return encode_test::module(); }

const std::string& sample_utf8() {
    static const std::string s =
        test_core::read_file(std::string(CP935_EXAMPLES_DIR) + "/sample.utf8");
    return s;
}
const std::string& sample_cp935() {
    static const std::string s =
        test_core::read_file(std::string(CP935_EXAMPLES_DIR) + "/sample.cp935");
    return s;
}

bool glibc_convert(const std::string& in, std::string& out) { return rel::glibc_to_cp935(in, out); }

std::string one_call(const std::shared_ptr<const icvhost::Module>& m, const std::string& in,
                     int flags = -1) {
    const encode_test::Run r = encode_test::convert_all(m, in, flags);
    EXPECT_EQ(r.err, 0) << "at input offset " << r.consumed;
    return r.out + r.tail;
}

TEST(EncodeEndToEnd, RealTextAndSampleAsGlibcInOneCall) {
    for (const auto* text : {&test_core::fixture_utf8(), &sample_utf8()}) {
        const std::string got = one_call(encoder(), *text);
        std::string want;
        if (glibc_convert(*text, want)) {
            EXPECT_TRUE(got == want) << e2e::describe_difference(got, want);
        }
        // The committed code page 935 files have minimal shift bytes: the same.
        const std::string& cp935 =
            text == &sample_utf8() ? sample_cp935() : test_core::fixture_cp935();
        EXPECT_TRUE(got == cp935) << e2e::describe_difference(got, cp935);
    }
}

TEST(EncodeEndToEnd, EverySplitOfAShortSample) {
    const std::string text = sample_utf8().substr(0, 400);
    const std::string want = one_call(encoder(), text);
    std::string g;
    if (glibc_convert(text, g)) { ASSERT_EQ(test_core::hex(want, 2000), test_core::hex(g, 2000)); }
    for (size_t cut = 1; cut < text.size(); ++cut) {
        icvhost::Converter conv = icvhost::Converter::open(encoder());
        e2e::Plan plan;
        plan.piece = [cut](size_t call) { return call == 0 ? cut : size_t{1} << 20; };
        plan.room = [](size_t) { return size_t{4096}; };
        const e2e::DriveResult r = e2e::drive(conv, text, plan);
        ASSERT_EQ(r.failure, "") << "cut at " << cut;
        ASSERT_TRUE(r.out == want)
            << "cut at " << cut << ": " << e2e::describe_difference(r.out, want);
    }
}

// Output room 1..8 per call: the same bytes, and no call's output ends in a
// shift byte (E2BIG never leaves one without its character).
TEST(EncodeEndToEnd, OutputRoomOneToEight) {
    for (const auto* text : {&sample_utf8(), &test_core::fixture_utf8()}) {
        const std::string want = one_call(encoder(), *text);
        for (size_t room = 1; room <= 8; ++room) {
            if (text != &sample_utf8() && room != 1 && room != 3 && room != 8) continue;
            SCOPED_TRACE(testing::Message() << text->size() << " bytes, room " << room);
            icvhost::Converter conv = icvhost::Converter::open(encoder());
            std::string got;
            const char* ip = text->data();
            size_t il = text->size();
            size_t calls = 0;
            bool shift_at_end = false;
            size_t grown = 0;  // room after an E2BIG call that wrote nothing
            while (il > 0 && calls < 4 * text->size()) {
                const size_t give = grown ? grown : room;
                std::string buf(give, '\0');
                char* op = buf.data();
                size_t ol = give;
                const icvhost::Result res = conv.convert(ip, il, op, ol);
                ++calls;
                const std::string chunk = buf.substr(0, give - ol);
                if (!chunk.empty() && (chunk.back() == '\x0E' || chunk.back() == '\x0F'))
                    shift_at_end = true;
                got += chunk;
                if (!res.ok()) { ASSERT_EQ(res.err, E2BIG); }
                grown = !res.ok() && chunk.empty() ? give + 1 : 0;
            }
            std::string tail(1, '\0');
            char* op = tail.data();
            size_t ol = 1;
            ASSERT_TRUE(conv.flush(op, ol).ok());
            got += tail.substr(0, 1 - ol);
            EXPECT_FALSE(shift_at_end);
            EXPECT_TRUE(got == want) << e2e::describe_difference(got, want);
        }
    }
}

// Every mapped character, and the real text, both ways round.
TEST(EncodeEndToEnd, ValidTextRoundTripsBothWays) {
    // Every single-byte code, then every double-byte code in one run, and
    // every single-byte code once more after it.
    std::string single, dbcs;
    for (const code_pair& row : cp935_ucs2_tab) {
        if (row.key == 0x0E || row.key == 0x0F) continue;
        if (row.key < 0x100) {
            single += static_cast<char>(row.key);
        } else {
            dbcs += static_cast<char>(row.key >> 8);
            dbcs += static_cast<char>(row.key & 0xFF);
        }
    }
    const std::string cp935 = single + '\x0E' + dbcs + '\x0F' + single;
    std::string utf8;
    utf8 = one_call(e2e::module(), cp935);
    const std::string back = one_call(encoder(), utf8);
    EXPECT_TRUE(back == cp935) << e2e::describe_difference(back, cp935);
    EXPECT_TRUE(one_call(e2e::module(), back) == utf8);

    const std::string& text = test_core::fixture_utf8();
    const std::string there = one_call(encoder(), text);
    EXPECT_TRUE(one_call(e2e::module(), there) == text);
    const std::string& ebcdic = test_core::fixture_cp935();
    EXPECT_TRUE(one_call(encoder(), one_call(e2e::module(), ebcdic)) == ebcdic);
}

// Code page 935 with illegal bytes -> first module with the hex form ->
// this module with restoration -> the original bytes.
std::string hex_and_back(const std::string& original, size_t piece = 0) {
    const std::string utf8 = one_call(e2e::module(), original, BHV_ILLEGAL_HEX);
    const int restore = BHV_ILLEGAL_RESTORE | BHV_NON_ID_RESTORE;
    if (piece == 0) return one_call(encoder(), utf8, restore);
    icvhost::Converter conv = icvhost::Converter::open(encoder(), restore);
    e2e::Plan plan;
    plan.piece = [piece](size_t) { return piece; };
    plan.room = [](size_t call) { return 1 + call % 7; };
    const e2e::DriveResult r = e2e::drive(conv, utf8, plan);
    EXPECT_EQ(r.failure, "");
    return r.out;
}

// Every kind of illegal character the reader reports. Read from single-byte
// mode (the shift byte read with the character is part of its hex form):
const std::vector<std::string> kIllegalFromSingle = {
    B({0xCA}),                          // single byte without a row
    B({0x0E, 0x40, 0x41}),              // double byte without a row, read with SO
    B({0x0E, 0x4E, 0x20}),              // rejected trail byte after SO
    B({0x0E, 0x20}),                    // a byte below 0x40 after SO
    B({0x0E, 0x4E, 0x0F}),              // SI where the trail byte is due
    B({0x0E, 0x4E, 0x0E}),              // SO where the trail byte is due
    B({0x0E, 0x4E, 0xFF}),              // trail byte 0xFF
    B({0x0E, 0x4E, 0x4E, 0x40, 0x41}),  // without a row, in double-byte mode
    B({0x0E, 0x4E, 0x4E, 0x0F, 0xCA}),  // single byte without a row, read with SI
};
// Read in double-byte mode, between two double-byte characters:
const std::vector<std::string> kIllegalInDouble = {
    B({0x40, 0x41}), B({0x20}), B({0x4E, 0x20}), B({0x4E, 0x0F}), B({0x4E, 0x0E}), B({0x4E, 0xFF}),
};

// Back to single-byte mode after a kind that leaves the reader in
// double-byte mode.
std::string closed(const std::string& bad) {
    return bad[0] == '\x0E' && bad.back() != '\xCA' ? bad + '\x0F' : bad;
}

TEST(EncodeEndToEnd, IllegalBytesComeBackThroughHexAndRestoration) {
    const std::string zhong = B({0x0E, 0x5B, 0xCF, 0x0F});
    const std::string zhong_wen = B({0x0E, 0x5B, 0xCF, 0x57, 0xC3, 0x0F});
    for (const std::string& bad : kIllegalFromSingle)
        for (const std::string& before : {std::string("\xC1"), zhong + "\xC1"}) {
            const std::string original = before + closed(bad) + "\xC2" + zhong;
            EXPECT_EQ(test_core::hex(hex_and_back(original)), test_core::hex(original));
        }
    for (const std::string& bad : kIllegalInDouble) {
        const std::string original = "\xC1" + zhong_wen.substr(0, 3) + bad + zhong_wen.substr(3);
        EXPECT_EQ(test_core::hex(hex_and_back(original)), test_core::hex(original));
    }

    // The real text with the kinds spliced in at random places between two
    // characters of the same mode (beside a shift byte, a spliced SO or SI
    // would make a shift byte redundant: see the next test).
    const std::string& text = test_core::fixture_cp935();
    std::mt19937 rng(935);
    std::string spliced;
    bool dbcs = false;
    bool after_char = false;  // the last byte taken ended a character
    size_t n_spliced = 0;
    for (size_t i = 0; i < text.size();) {
        const unsigned char b = static_cast<unsigned char>(text[i]);
        const bool shift = b == 0x0E || b == 0x0F;
        if (after_char && !shift && rng() % 200 == 0) {
            spliced += dbcs ? kIllegalInDouble[rng() % kIllegalInDouble.size()]
                            : closed(kIllegalFromSingle[rng() % kIllegalFromSingle.size()]);
            ++n_spliced;
            // A single-byte kind must be followed by a single-byte character.
            if (!dbcs && i + 1 < text.size() && text[i + 1] == '\x0E') {
                spliced += text[i++];
                after_char = false;
                continue;
            }
        }
        if (shift) {
            dbcs = b == 0x0E;
            spliced += text[i++];
            after_char = false;
        } else if (dbcs) {
            spliced += text.substr(i, 2);
            i += 2;
            after_char = true;
        } else {
            spliced += text[i++];
            after_char = true;
        }
    }
    ASSERT_GT(n_spliced, 100u);
    const std::string back = hex_and_back(spliced);
    EXPECT_TRUE(back == spliced) << e2e::describe_difference(back, spliced);
    // In pieces with little room too: no piece of this text ends inside text
    // that begins a prefix right before a hex form (see the next test).
    const std::string back_in_pieces = hex_and_back(spliced, 4093);
    EXPECT_TRUE(back_in_pieces == spliced) << e2e::describe_difference(back_in_pieces, spliced);
}

// The inputs for which the round trip cannot give back the original, and
// what comes back instead: the first module consumes shift bytes that
// change nothing (and takes the shift byte into a hex form only when it
// changes the mode), this writer writes only the shift bytes it needs and
// ends in single-byte mode, and text that spells a hex form is restored.
TEST(EncodeEndToEnd, WhereTheRoundTripCannotHold) {
    struct Case {
        const char* why;
        std::string original;
        std::string back;
    } cases[] = {
        {"shift-in at the start (already single-byte)", B({0x0F, 0xC1}), B({0xC1})},
        {"SO twice", B({0x0E, 0x0E, 0x5B, 0xCF, 0x0F}), B({0x0E, 0x5B, 0xCF, 0x0F})},
        {"an empty double-byte run", B({0xC1, 0x0E, 0x0F, 0xC2}), B({0xC1, 0xC2})},
        {"a redundant SO before an illegal character",
         B({0x0E, 0x5B, 0xCF, 0x0E, 0x40, 0x41, 0x0F}), B({0x0E, 0x5B, 0xCF, 0x40, 0x41, 0x0F})},
        {"double-byte mode at the end without SI", B({0x0E, 0x5B, 0xCF}),
         B({0x0E, 0x5B, 0xCF, 0x0F})},
        {"a shift byte alone at the end", B({0xC1, 0x0E}), B({0xC1})},
        {"text that spells a hex form", B({0xC9, 0xD3, 0x60, 0x60, 0xC3, 0xF1}), B({0xC1})},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.why);
        EXPECT_EQ(test_core::hex(hex_and_back(c.original)), test_core::hex(c.back));
    }
    // Restoration given the text in pieces: a piece that ends in text that
    // begins a prefix ("I") right before a hex form still restores the form,
    // as one call does: "IIL--CA" cut after the first "I" gives "I" and 0xCA.
    {
        const std::string utf8 = one_call(e2e::module(), B({0xC9, 0xCA}), BHV_ILLEGAL_HEX);
        ASSERT_EQ(utf8, "IIL--CA");
        icvhost::Converter conv = icvhost::Converter::open(encoder(), BHV_ILLEGAL_RESTORE);
        e2e::Plan plan;
        plan.piece = [](size_t call) { return call == 0 ? size_t{1} : size_t{64}; };
        plan.room = [](size_t) { return size_t{64}; };
        const e2e::DriveResult r = e2e::drive(conv, utf8, plan);
        EXPECT_EQ(r.failure, "");
        EXPECT_EQ(test_core::hex(r.out), test_core::hex(B({0xC9, 0xCA})));
        EXPECT_EQ(test_core::hex(one_call(encoder(), utf8, BHV_ILLEGAL_RESTORE)),
                  test_core::hex(B({0xC9, 0xCA})));
    }
    // A double-byte character cut off at the end: the first module stops
    // with EINVAL (outside whole-buffer mode), so there is no text to restore.
    const encode_test::Run cut =
        encode_test::convert_all(e2e::module(), B({0xC1, 0x0E, 0x5B}), BHV_ILLEGAL_HEX);
    EXPECT_EQ(cut.err, EINVAL);
}

TEST(EncodeEndToEnd, WholeBufferCall) {
    struct Case {
        const char* name;
        int flags;
        std::string in;
        size_t room;
        int err;
        std::string out;
        size_t left;
    } cases[] = {
        {"text, final SI", 0, "A\xE4\xB8\xAD", 64, 0, B({0xC1, 0x0E, 0x5B, 0xCF, 0x0F}), 0},
        {"NUL ends it, unconsumed", 0, std::string("A\0B", 3), 64, 0, B({0xC1}), 2},
        {"NUL skipped", BHV_SKIP_NUL, std::string("A\0B", 3), 64, 0, B({0xC1, 0xC2}), 0},
        {"cut character: EINVAL", 0, "A\xE4\xB8", 64, EINVAL, B({0xC1}), 2},
        {"cut character substituted", BHV_SUBSTITUTE_INVALID, "A\xE4\xB8", 64, 0, B({0xC1, 0x6F}),
         0},
        {"illegal substituted", BHV_SUBSTITUTE_INVALID,
         "\x80"
         "A",
         64, 0, B({0x6F, 0xC1}), 0},
        {"no room for the final SI", 0, "\xE4\xB8\xAD", 3, E2BIG, B({0x0E, 0x5B, 0xCF}), 0},
        {"no room for the character", 0, "A\xE4\xB8\xAD", 3, E2BIG, B({0xC1}), 3},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        std::string out(c.room, '\0');
        size_t inleft = c.in.size(), outleft = c.room;
        const icvhost::Result r =
            encoder()->iconvstr(c.in.data(), &inleft, out.data(), &outleft, c.flags);
        EXPECT_EQ(r.err, c.err);
        EXPECT_EQ(test_core::hex(out.substr(0, c.room - outleft)), test_core::hex(c.out));
        EXPECT_EQ(inleft, c.left);
    }
    const std::string& text = test_core::fixture_utf8();
    std::string out(text.size() + 64, '\0');
    size_t inleft = text.size(), outleft = out.size();
    ASSERT_TRUE(encoder()->iconvstr(text.data(), &inleft, out.data(), &outleft, 0).ok());
    out.resize(out.size() - outleft);
    EXPECT_TRUE(out == test_core::fixture_cp935())
        << e2e::describe_difference(out, test_core::fixture_cp935());
}

TEST(EncodeEndToEnd, BehaviourControl) {
    icvhost::Converter conv = icvhost::Converter::open(encoder());
    auto convert = [&](const std::string& in) {
        std::string out(64, '\0');
        const char* ip = in.data();
        size_t il = in.size();
        char* op = out.data();
        size_t ol = out.size();
        const icvhost::Result r = conv.convert(ip, il, op, ol);
        return std::make_pair(r.err, out.substr(0, out.size() - ol));
    };
    EXPECT_EQ(convert("\x80").first, EILSEQ);
    ASSERT_TRUE(conv.set_behavior(BHV_ILLEGAL_HEX | BHV_NON_ID_DISCARD).ok());
    EXPECT_EQ(conv.behavior(), BHV_ILLEGAL_HEX | BHV_NON_ID_DISCARD);
    EXPECT_EQ(test_core::hex(convert("\x80\xC3\xA4").second),
              test_core::hex(B({0xC9, 0xD3, 0x60, 0x60, 0xF8, 0xF0})));
    int on = 1;
    ASSERT_TRUE(conv.control(CTL_SET_DISCARD, &on).ok());
    EXPECT_EQ(test_core::hex(convert("\x80"
                                     "A")
                                 .second),
              test_core::hex(B({0xC1})));
    int v = 0;
    ASSERT_TRUE(conv.control(CTL_GET_DISCARD, &v).ok());
    EXPECT_EQ(v, 1);
    ASSERT_TRUE(conv.control(CTL_IS_TRIVIAL, &v).ok());
    EXPECT_EQ(v, 0);
    EXPECT_EQ(conv.control(8, &v).err, ENOTSUP);
}

}  // namespace
