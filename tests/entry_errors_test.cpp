// The error rules of the conversion entry point, called exactly as a host
// calls it: what each call returns, the errno it leaves, how far it moves the
// caller's pointers and counts, and that the next call goes on from there.
#include <gtest/gtest.h>

#include <cerrno>
#include <cstring>
#include <string>
#include <vector>

#include "e2e_support.h"
#include "encoding_common.h"
#include "icvhost/host.h"
#include "test_core.h"

namespace {

using icvhost::Converter;

using test_core::kFailed;

// UTF-8 of some code page 935 characters (from the mapping table).
const std::string HAN = "\xE5\x88\x92";         // 0x4E4E -> U+5212
const std::string HAN2 = "\xE8\xB4\xB0";        // 0x4C41 -> U+8D30
const std::string ALPHA = "\xCE\xB1";           // 0x4141 -> U+03B1
const std::string POUND = "\xC2\xA3";           // 0x4A   -> U+00A3
const std::string IDEO_SPACE = "\xE3\x80\x80";  // 0x4040 -> U+3000

using test_core::B;

// One call. Its input is what the previous call left unconsumed, less `skip`
// leading bytes the caller drops, followed by `append`.
struct Step {
    std::string append;
    size_t room;
    int err;  // 0: success
    size_t consumed;
    std::string written;
    size_t skip = 0;
};

struct Case {
    const char* name;
    std::vector<Step> steps;
};

const Case kCases[] = {
    {"single-byte text", {{B({0xC1, 0xC2, 0x4B, 0x25}), 16, 0, 4, "AB.\n"}}},
    {"empty input converts nothing, even without room",
     {{"", 16, 0, 0, ""}, {"", 0, 0, 0, ""}, {B({0xC1}), 16, 0, 1, "A"}}},
    {"NUL is written as 0x00", {{B({0xC1, 0x00, 0xC2}), 16, 0, 3, std::string("A\0B", 3)}}},
    {"NUL after a double-byte run",
     {{B({0x0E, 0x4E, 0x4E, 0x0F, 0x00}), 16, 0, 5, HAN + std::string(1, '\0')}}},
    {"unmapped single-byte code: stops at its byte, nothing of it written",
     {{B({0xC1, 0x41, 0xC2}), 16, EILSEQ, 1, "A"},
      {"", 16, EILSEQ, 0, ""},
      {"", 16, 0, 1, "B", 1}}},
    {"unmapped double-byte code read with its SO: stops at the SO",
     {{B({0xC1, 0x0E, 0x40, 0x41, 0x0F}), 16, EILSEQ, 1, "A"},
      {"", 16, EILSEQ, 0, ""},
      // The SO was not taken: after dropping the four bytes the converter
      // reads single-byte again.
      {B({0x4E, 0x4E}), 16, 0, 2, "++", 4}}},
    {"unmapped double-byte code inside a run: stops at its lead byte",
     {{B({0x0E, 0x4E, 0x4E, 0x40, 0x41, 0x4E, 0x4E, 0x0F}), 16, EILSEQ, 3, HAN},
      // Dropping the two bytes, the run goes on double-byte.
      {"", 16, 0, 3, HAN, 2}}},
    {"bad trail byte: stops at the SO read with it",
     {{B({0x0E, 0x4E, 0x0F, 0xC1}), 16, EILSEQ, 0, ""},
      // The SO was not taken: 0xC1 is single-byte "A".
      {"", 16, 0, 1, "A", 3}}},
    {"byte outside 0x40-0xFE in a double-byte run",
     {{B({0x0E, 0x4E, 0x4E, 0x05, 0x4E, 0x4E}), 16, EILSEQ, 3, HAN}, {"", 16, 0, 2, HAN, 1}}},
    {"0xFF as lead byte in a double-byte run",
     {{B({0x0E, 0x4C, 0x41, 0xFF, 0x41, 0x41}), 16, EILSEQ, 3, HAN2}, {"", 16, 0, 2, ALPHA, 1}}},
    {"lead byte at the end: EINVAL, nothing of it consumed, completed by the next call",
     {{B({0x0E, 0x4E, 0x4E, 0x4E}), 16, EINVAL, 3, HAN},
      {B({0x4E, 0x0F, 0xC1}), 16, 0, 4, HAN + "A"}}},
    {"SO and lead byte at the end: both left for the next call",
     {{B({0xC1, 0x0E, 0x4E}), 16, EINVAL, 1, "A"}, {B({0x4E}), 16, 0, 3, HAN}}},
    {"lone lead byte after SO and SI pairs",
     {{B({0x0E, 0x0F, 0x0E, 0x4C}), 16, EINVAL, 0, ""}, {B({0x41}), 16, 0, 5, HAN2}}},
    {"input ending right after SO: taken whole, next call reads double-byte",
     {{B({0xC1, 0x0E}), 16, 0, 2, "A"}, {B({0x4E, 0x4E, 0x0F, 0xC1}), 16, 0, 4, HAN + "A"}}},
    {"input of SO alone", {{B({0x0E}), 16, 0, 1, ""}, {B({0x40, 0x40}), 16, 0, 2, IDEO_SPACE}}},
    {"input ending right after SI: taken whole, next call reads single-byte",
     {{B({0x0E, 0x4E, 0x4E, 0x0F}), 16, 0, 4, HAN}, {B({0x4E, 0x4E}), 16, 0, 2, "++"}}},
    {"only shift bytes",
     {{B({0x0E, 0x0F, 0x0E, 0x0F}), 16, 0, 4, ""}, {B({0x4E, 0x4E}), 16, 0, 2, "++"}}},
    {"no output room: E2BIG, nothing consumed", {{B({0xC1}), 0, E2BIG, 0, ""}, {"", 1, 0, 1, "A"}}},
    {"no output room in a double-byte run",
     {{B({0x0E, 0x4E, 0x4E}), 0, E2BIG, 0, ""}, {"", 3, 0, 3, HAN}}},
    {"room 2 for a 3-byte character read with its SO",
     {{B({0x0E, 0x4E, 0x4E}), 2, E2BIG, 0, ""}, {"", 3, 0, 3, HAN}}},
    {"room 2 for a 3-byte character inside a run",
     {{B({0x0E, 0x4E, 0x4E, 0x4C, 0x41}), 5, E2BIG, 3, HAN},
      {"", 2, E2BIG, 0, ""},
      {"", 3, 0, 2, HAN2}}},
    {"room 1 for a 2-byte character",
     {{B({0x0E, 0x41, 0x41}), 1, E2BIG, 0, ""}, {"", 2, 0, 3, ALPHA}}},
    {"room 2 after a single-byte character",
     {{B({0xC1, 0x0E, 0x4E, 0x4E}), 2, E2BIG, 1, "A"}, {"", 2, E2BIG, 0, ""}, {"", 3, 0, 3, HAN}}},
    {"room exactly enough", {{B({0xC1, 0x0E, 0x4E, 0x4E}), 4, 0, 4, "A" + HAN}}},
    {"output full after a character, the run's shift state kept",
     {{B({0x0E, 0x4E, 0x4E, 0x4C, 0x41}), 3, E2BIG, 3, HAN}, {"", 3, 0, 2, HAN2}}},
    {"SI read with a character that does not fit is not taken",
     {{B({0x0E, 0x4E, 0x4E, 0x0F, 0x4A}), 4, E2BIG, 3, HAN}, {"", 2, 0, 2, POUND}}},
    {"error after converted text keeps that text",
     {{B({0xC1, 0xC2, 0x0E, 0x4E, 0x4E, 0x0F, 0x41}), 16, EILSEQ, 5, "AB" + HAN},
      // The SI in front of the unmapped 0x41 was not taken either: dropping
      // both, the converter is still in the double-byte run.
      {B({0x4E, 0x4E}), 16, 0, 2, HAN, 2}}},
};

std::string describe(const Case& c, size_t step) {
    return std::string(c.name) + ", call " + std::to_string(step + 1);
}

// The table runs on the loaded module and on the linked core's
// descriptor-driven loop (see e2e::descriptor_loop_module).
class EntryErrorTable : public ::testing::TestWithParam<e2e::Loop> {};

TEST_P(EntryErrorTable, TableOfCases) {
    const auto mod = e2e::module(GetParam());
    const auto iconv = mod->entry().iconv;
    for (const Case& c : kCases) {
        Converter conv = Converter::open(mod);
        std::string left;  // unconsumed input of the previous call
        for (size_t i = 0; i < c.steps.size(); ++i) {
            const Step& s = c.steps[i];
            SCOPED_TRACE(describe(c, i));
            ASSERT_LE(s.skip, left.size());
            const std::string input = left.substr(s.skip) + s.append;
            // Nothing is written past the reported end, even inside the room.
            const test_core::Call k = test_core::checked_call(
                iconv, conv.handle(), input.data(), input.size(), s.room, test_core::kGuard, true);
            EXPECT_EQ(k.fault, "");
            if (s.err == 0) {
                EXPECT_EQ(k.ret, 0u);
                EXPECT_EQ(k.err, 0) << std::strerror(k.err);
            } else {
                EXPECT_EQ(k.ret, kFailed);
                EXPECT_EQ(k.err, s.err)
                    << "got " << std::strerror(k.err) << ", want " << std::strerror(s.err);
            }
            // The record keeps the call's error for the whole-buffer call.
            EXPECT_EQ(static_cast<const conv_state*>(conv.handle())->_errno, s.err);
            EXPECT_EQ(k.consumed, s.consumed);
            EXPECT_EQ(test_core::hex(k.out), test_core::hex(s.written));
            left = input.substr(std::min(k.consumed, input.size()));
        }
    }
}

INSTANTIATE_TEST_SUITE_P(Paths, EntryErrorTable,
                         ::testing::Values(e2e::Loop::kDirect, e2e::Loop::kDescriptor),
                         [](const ::testing::TestParamInfo<e2e::Loop>& p) {
                             return e2e::loop_name(p.param);
                         });

TEST(EntryErrors, NullHandleGivesEbadf) {
    const auto mod = e2e::module();
    const std::string input = B({0xC1});
    const char* ip = input.data();
    size_t inleft = input.size();
    char out[4];
    char* op = out;
    size_t outleft = sizeof(out);

    errno = 0;
    EXPECT_EQ(mod->entry().iconv(nullptr, &ip, &inleft, &op, &outleft), kFailed);
    EXPECT_EQ(errno, EBADF);
    EXPECT_EQ(ip, input.data());
    EXPECT_EQ(inleft, 1u);
    EXPECT_EQ(op, out);
    EXPECT_EQ(outleft, sizeof(out));

    // The flush form with a null handle fails the same way.
    errno = 0;
    EXPECT_EQ(mod->entry().iconv(nullptr, nullptr, nullptr, &op, &outleft), kFailed);
    EXPECT_EQ(errno, EBADF);

    errno = 0;
    mod->entry().close(nullptr);
    EXPECT_EQ(errno, EBADF);
}

TEST(EntryErrors, ZeroInputLeavesEverythingAndClearsErrno) {
    const auto mod = e2e::module();
    Converter conv = Converter::open(mod);
    // Put the reader into double-byte mode first; a call without input
    // bytes must not change it.
    const std::string so = B({0x0E});
    const char* ip = so.data();
    size_t inleft = 1;
    char out[8];
    char* op = out;
    size_t outleft = sizeof(out);
    ASSERT_EQ(mod->entry().iconv(conv.handle(), &ip, &inleft, &op, &outleft), 0u);

    const std::string rest = B({0x4E, 0x4E});
    ip = rest.data();
    inleft = 0;
    op = out;
    outleft = sizeof(out);
    errno = EILSEQ;
    EXPECT_EQ(mod->entry().iconv(conv.handle(), &ip, &inleft, &op, &outleft), 0u);
    EXPECT_EQ(errno, 0);
    EXPECT_EQ(ip, rest.data());
    EXPECT_EQ(op, out);
    EXPECT_EQ(outleft, sizeof(out));

    inleft = rest.size();
    EXPECT_EQ(mod->entry().iconv(conv.handle(), &ip, &inleft, &op, &outleft), 0u);
    EXPECT_EQ(std::string(out, static_cast<size_t>(op - out)), HAN);
}

}  // namespace
