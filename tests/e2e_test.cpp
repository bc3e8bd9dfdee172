// Real Chinese text through the built module, loaded and driven by the host
// library the way an application drives it: in one call, cut at every byte,
// with the output room growing from one byte, and in random pieces. Each
// test runs twice: on the loaded module, and on the linked core's
// descriptor-driven loop (descriptor_loop.h) instead of the one specialised
// for this pairing.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <random>
#include <string>
#include <vector>

#include "descriptor_loop.h"
#include "e2e_support.h"
#include "IBM-CP935.h"
#include "UTF-8.h"
#include "encoding_common.h"
#include "icvhost/host.h"

namespace {

using e2e::drive;
using e2e::DriveResult;
using e2e::Plan;
using icvhost::Converter;

constexpr unsigned char kSO = 0x0E;
constexpr unsigned char kSI = 0x0F;
constexpr char kEbcdicNewline = 0x25;

struct Sample {
    std::string name;
    std::string cp935;
    std::string utf8;
};

// The first whole lines of the fixture, at least min_bytes of code page 935.
// No shift state crosses a line end, so the lines stand on their own.
Sample fixture_head(size_t min_bytes) {
    const std::string& cp = test_core::fixture_cp935();
    const std::string& u8 = test_core::fixture_utf8();
    const size_t end = cp.find(kEbcdicNewline, min_bytes);
    Sample s{"fixture head", cp.substr(0, end + 1), ""};
    const size_t lines =
        static_cast<size_t>(std::count(s.cp935.begin(), s.cp935.end(), kEbcdicNewline));
    size_t pos = 0;
    for (size_t i = 0; i < lines; ++i) pos = u8.find('\n', pos) + 1;
    s.utf8 = u8.substr(0, pos);
    return s;
}

Sample examples_sample() {
    return {"examples/sample",
            test_core::read_file(std::string(CP935_EXAMPLES_DIR) + "/sample.cp935"),
            test_core::read_file(std::string(CP935_EXAMPLES_DIR) + "/sample.utf8")};
}

// For each cut point k of a code page 935 text (first call gets bytes
// [0, k)): how many bytes a correct converter leaves unconsumed with EINVAL,
// 0 when the first call converts all it gets. Worked out from the bytes
// alone: a cut between the two bytes of a double-byte character leaves its
// lead byte and the shift bytes read in front of it.
std::vector<size_t> expected_carry(const std::string& text) {
    std::vector<size_t> carry(text.size() + 1, 0);
    bool dbcs = false;
    size_t shifts = 0;  // shift bytes right before the current position
    for (size_t i = 0; i < text.size(); ++i) {
        const unsigned char b = static_cast<unsigned char>(text[i]);
        if (b == kSO || b == kSI) {
            dbcs = b == kSO;
            ++shifts;
            continue;
        }
        if (dbcs) {
            carry[i + 1] = shifts + 1;
            ++i;
        }
        shifts = 0;
    }
    return carry;
}

Plan one_piece(size_t room) {
    return {[](size_t) { return SIZE_MAX; }, [room](size_t) { return room; }};
}

enum class Path { kLoadedModule, kDescriptorLoop };

class EndToEnd : public ::testing::TestWithParam<Path> {
  protected:
    Converter open() {
        if (GetParam() == Path::kLoadedModule) return Converter::open(e2e::module());
        Converter c = Converter::open(e2e::descriptor_loop_module());
        const conv_state* st = static_cast<const conv_state*>(c.handle());
        EXPECT_TRUE(descriptor_loop::bound(st)) << "the converter would take the specialised loop";
        return c;
    }
};

TEST_P(EndToEnd, WholeFixtureInOneCallGivesExactUtf8) {
    const std::string& in = test_core::fixture_cp935();
    const std::string& want = test_core::fixture_utf8();
    Converter conv = open();

    std::string out(want.size() + 64, '\0');
    const char* ip = in.data();
    size_t inleft = in.size();
    char* op = out.data();
    size_t outleft = out.size();
    const icvhost::Result r = conv.convert(ip, inleft, op, outleft);
    ASSERT_TRUE(r.ok()) << "errno " << r.err << " after " << r.consumed << " bytes";
    EXPECT_EQ(r.ret, 0u);
    EXPECT_EQ(inleft, 0u);
    EXPECT_EQ(ip, in.data() + in.size());
    out.resize(r.written);
    EXPECT_TRUE(out == want) << e2e::describe_difference(out, want);

    // The UTF-8 side has no shift state: the flush writes nothing.
    char tail[8];
    char* tp = tail;
    size_t tailleft = sizeof(tail);
    const icvhost::Result f = conv.flush(tp, tailleft);
    EXPECT_TRUE(f.ok());
    EXPECT_EQ(f.written, 0u);

    // After the flush the same converter converts the text again.
    const DriveResult again = drive(conv, in, one_piece(want.size() + 64));
    ASSERT_EQ(again.failure, "");
    EXPECT_TRUE(again.out == want) << e2e::describe_difference(again.out, want);
}

TEST_P(EndToEnd, EverySplitPointInTwoCalls) {
    for (const Sample& s : {examples_sample(), fixture_head(2048)}) {
        SCOPED_TRACE(s.name);
        ASSERT_GT(s.cp935.size(), 1500u);
        ASSERT_NE(s.cp935.find(static_cast<char>(kSO)), std::string::npos);
        ASSERT_NE(s.cp935.find(static_cast<char>(kSI)), std::string::npos);
        const std::vector<size_t> carry = expected_carry(s.cp935);
        size_t cut_inside = 0;
        for (size_t k = 1; k < s.cp935.size(); ++k) {
            SCOPED_TRACE("first call gets " + std::to_string(k) + " bytes");
            Converter conv = open();
            const std::vector<size_t> pieces = {k, s.cp935.size() - k};
            const Plan plan{[&](size_t call) { return pieces.at(std::min<size_t>(call, 1)); },
                            [&](size_t) { return s.utf8.size() + 16; }};
            const DriveResult r = drive(conv, s.cp935, plan);
            ASSERT_EQ(r.failure, "");
            ASSERT_EQ(r.calls, 2u);
            ASSERT_TRUE(r.out == s.utf8) << e2e::describe_difference(r.out, s.utf8);
            if (carry[k] != 0) {
                ++cut_inside;
                ASSERT_EQ(r.einval, 1u) << "cut inside a double-byte character";
                ASSERT_EQ(r.max_carry, carry[k]);
            } else {
                ASSERT_EQ(r.einval, 0u) << "cut between characters";
            }
        }
        EXPECT_GT(cut_inside, 100u);
    }
}

TEST_P(EndToEnd, OutputRoomFromOneByteUp) {
    const std::string& in = test_core::fixture_cp935();
    const std::string& want = test_core::fixture_utf8();
    for (size_t room = 1; room <= 8; ++room) {
        SCOPED_TRACE("output room " + std::to_string(room));
        Converter conv = open();
        const DriveResult r = drive(conv, in, one_piece(room));
        ASSERT_EQ(r.failure, "");
        EXPECT_TRUE(r.out == want) << e2e::describe_difference(r.out, want);
        EXPECT_EQ(r.einval, 0u);
        EXPECT_GT(r.e2big, 0u);
        // A three-byte character does not fit in one or two bytes: each is
        // refused, nothing of it written, before it is written whole.
        if (room < 3) { EXPECT_GT(r.e2big_empty, 20000u); }
    }
}

TEST_P(EndToEnd, WholeFixtureInRandomPieces) {
    const std::string& in = test_core::fixture_cp935();
    const std::string& want = test_core::fixture_utf8();
    struct Shape {
        uint32_t seed;
        uint32_t max_piece;
        uint32_t max_room;
    };
    for (const Shape sh :
         {Shape{935, 7, 9}, Shape{1301, 97, 40}, Shape{20261220, 4096, 300}, Shape{7, 3, 4096}}) {
        SCOPED_TRACE("seed " + std::to_string(sh.seed));
        std::mt19937 rng(sh.seed);
        Converter conv = open();
        const Plan plan{[&](size_t) { return 1 + rng() % sh.max_piece; },
                        [&](size_t) { return 1 + rng() % sh.max_room; }};
        const DriveResult r = drive(conv, in, plan);
        ASSERT_EQ(r.failure, "");
        EXPECT_TRUE(r.out == want) << e2e::describe_difference(r.out, want);
        if (sh.max_piece < 100) { EXPECT_GT(r.einval, 0u); }
        if (sh.max_room < 100) { EXPECT_GT(r.e2big, 0u); }
    }
}

INSTANTIATE_TEST_SUITE_P(Paths, EndToEnd,
                         ::testing::Values(Path::kLoadedModule, Path::kDescriptorLoop),
                         [](const ::testing::TestParamInfo<Path>& p) {
                             return p.param == Path::kLoadedModule ? "LoadedModule"
                                                                   : "DescriptorLoop";
                         });

}  // namespace
