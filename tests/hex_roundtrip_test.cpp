// The round trip a user of the hex form relies on: code page 935 text with
// illegal bytes, converted with BHV_ILLEGAL_HEX, gives UTF-8 with ASCII
// escapes; that text turned back into EBCDIC by glibc's iconv(3) and
// converted with BHV_ILLEGAL_RESTORE gives the original bytes back where the
// illegal characters were.
#include <iconv.h>

#include <cerrno>
#include <cstring>

#include "behav_support.h"
#include "encoding_common.h"

namespace {

using namespace behav;

// glibc iconv(3) from `from` to `to`; nullopt if glibc lacks the pair.
std::optional<std::string> glibc_convert(const char* to, const char* from, const std::string& in) {
    iconv_t cd = iconv_open(to, from);
    if (cd == reinterpret_cast<iconv_t>(-1)) return std::nullopt;
    std::string out(in.size() * 4 + 64, '\0');
    char* ip = const_cast<char*>(in.data());
    size_t il = in.size();
    char* op = out.data();
    size_t ol = out.size();
    if (iconv(cd, &ip, &il, &op, &ol) == static_cast<size_t>(-1))
        ADD_FAILURE() << "glibc iconv " << from << " -> " << to << " failed at byte "
                      << in.size() - il << ": " << std::strerror(errno);
    iconv(cd, nullptr, nullptr, &op, &ol);
    iconv_close(cd);
    out.resize(out.size() - ol);
    return out;
}

std::vector<std::string> split_lines(const std::string& s, char nl) {
    std::vector<std::string> v;
    size_t p = 0;
    for (size_t q; (q = s.find(nl, p)) != std::string::npos; p = q + 1)
        v.push_back(s.substr(p, q - p));
    if (p < s.size()) v.push_back(s.substr(p));
    return v;
}

// An illegal character put between lines, and the bytes its hex form names.
struct Insert {
    std::string bytes;
    std::string raw;
};

class BehavHexRoundTrip : public ::testing::TestWithParam<Loop> {};

TEST_P(BehavHexRoundTrip, FixtureWithIllegalBytesThroughGlibcIBM935) {
    if (!glibc_convert("IBM935", "UTF-8", "A")) GTEST_SKIP() << "glibc iconv has no IBM935";
    const std::string& cp = fixture_cp935();
    const std::string& u8 = fixture_utf8();
    const std::vector<std::string> cp_lines = split_lines(cp, '\x25');
    const std::vector<std::string> u8_lines = split_lines(u8, '\n');
    ASSERT_EQ(cp_lines.size(), u8_lines.size());
    ASSERT_GT(cp_lines.size(), 100u);

    const Insert inserts[] = {
        {B({0xCA}), B({0xCA})},
        {B({0xAB}), B({0xAB})},
        {B({0x0E, 0x40, 0x41, 0x0F}), B({0x0E, 0x40, 0x41})},  // no row, SO read with it
        {B({0x0E, 0x4E, 0x05, 0x0F}), B({0x0E, 0x4E, 0x05})},  // rejected trail byte
        {B({0xAA, 0xAF}), B({0xAA, 0xAF})},
        {B({0x0E, 0x05, 0x0F}), B({0x0E, 0x05})},  // rejected lead byte
        {B({0x9F}), B({0x9F})},
    };

    std::string input, want_hex, want_back;
    size_t n_inserts = 0;
    for (size_t i = 0; i < cp_lines.size(); ++i) {
        input += cp_lines[i] + '\x25';
        want_hex += u8_lines[i] + '\n';
        want_back += u8_lines[i] + '\n';
        if (i % 5 == 2) {
            const Insert& ins = inserts[n_inserts++ % std::size(inserts)];
            input += ins.bytes;
            want_hex += hex_form(ins.raw);
            want_back += ins.raw;
        }
    }

    // 1. Illegal characters become ASCII escapes.
    const Outcome hex = run_whole(BHV_ILLEGAL_HEX, input, GetParam());
    ASSERT_EQ(hex.err, 0) << std::strerror(hex.err);
    ASSERT_TRUE(hex.out == want_hex) << "the hex-form text is not the expected one";

    // 2. glibc turns the text into EBCDIC: the escapes are EBCDIC letters,
    //    digits and hyphens there.
    const std::optional<std::string> ebcdic = glibc_convert("IBM935", "UTF-8", hex.out);
    ASSERT_TRUE(ebcdic);
    size_t found = 0;
    for (size_t p = 0; (p = ebcdic->find(ebc("IL--"), p)) != std::string::npos; p += 4) ++found;
    const size_t forms = [&] {
        size_t k = 0;
        for (size_t i = 0; i < n_inserts; ++i) k += inserts[i % std::size(inserts)].raw.size();
        return k;
    }();
    EXPECT_EQ(found, forms) << "escapes in glibc's EBCDIC text";

    // 3. Restoration gives the original bytes back where they were.
    const Outcome back = run_whole(BHV_ILLEGAL_RESTORE, *ebcdic, GetParam());
    ASSERT_EQ(back.err, 0) << std::strerror(back.err);
    if (back.out != want_back) {
        size_t d = 0;
        while (d < back.out.size() && d < want_back.size() && back.out[d] == want_back[d]) ++d;
        ADD_FAILURE() << "restored text differs from byte " << d << ": got "
                      << show(back.out.substr(d, 40)) << " want " << show(want_back.substr(d, 40));
    }
    // The same with little output room per call: the caller goes on after
    // every E2BIG and ends with the same bytes.
    const Outcome small = run_resuming(BHV_ILLEGAL_RESTORE, *ebcdic, {}, 5, false, GetParam());
    EXPECT_EQ(small.err, 0);
    EXPECT_TRUE(small.out == want_back) << "with 5 bytes of room per call";
}

// Each byte value's escape, made EBCDIC by glibc's IBM037, restores to the
// byte: the EBCDIC forms of "IL--", the digits and "A"-"F" agree between
// the two code pages.
TEST_P(BehavHexRoundTrip, EveryByteThroughGlibcIBM037) {
    if (!glibc_convert("IBM037", "UTF-8", "A")) GTEST_SKIP() << "glibc iconv has no IBM037";
    std::string ascii, want;
    for (int b = 0; b < 256; ++b) {
        ascii += hex_form(std::string(1, static_cast<char>(b)));
        want.push_back(static_cast<char>(b));
    }
    const std::optional<std::string> ebcdic = glibc_convert("IBM037", "UTF-8", ascii);
    ASSERT_TRUE(ebcdic);
    EXPECT_EQ(show(*ebcdic), show(ebc(ascii)));
    const Outcome back = run_whole(BHV_ILLEGAL_RESTORE, *ebcdic, GetParam());
    EXPECT_EQ(back.err, 0);
    EXPECT_EQ(show(back.out), show(want));
    // And the module's own hex form of each illegal single byte is that escape.
    size_t illegal = 0;
    for (int b = 0; b < 256; ++b) {
        const std::string in(1, static_cast<char>(b));
        std::string plain_out;
        if (Checked(std::nullopt, GetParam()).convert(in, 64, plain_out).err != EILSEQ)
            continue;  // a character
        ++illegal;
        Checked c(BHV_ILLEGAL_HEX, GetParam());
        std::string out;
        const Call k = c.convert(in, 64, out);
        EXPECT_EQ(k.err, 0);
        EXPECT_EQ(out, hex_form(in));
        const std::optional<std::string> e = glibc_convert("IBM037", "UTF-8", out);
        ASSERT_TRUE(e);
        const Outcome r = run_whole(BHV_ILLEGAL_RESTORE, *e, GetParam());
        EXPECT_EQ(show(r.out), show(in)) << "byte " << b;
    }
    EXPECT_GT(illegal, 0u) << "single-byte mode has bytes without a row";
}

INSTANTIATE_TEST_SUITE_P(Paths, BehavHexRoundTrip, both_loops(), LoopName());

}  // namespace
