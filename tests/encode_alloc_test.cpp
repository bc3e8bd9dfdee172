// The UTF-8 to code page 935 module allocates only in its open: converting
// (under each behaviour, in pieces), flushing and control take nothing, and
// the close gives back the record.
#include <gtest/gtest.h>

#include <algorithm>
#include <cerrno>
#include <optional>
#include <string>
#include <vector>

#include "alloc_hooks.h"
#include "e2e_support.h"
#include "encode_support.h"
#include "encoding_common.h"

namespace {

using alloc_hooks::Counter;

TEST(EncodeAlloc, OnlyTheOpenAllocates) {
    if (!alloc_hooks::active())
        GTEST_SKIP() << "allocation hooks not in use (a sanitizer or valgrind owns malloc)";
    // Real text with illegal bytes, characters code page 935 lacks and escapes.
    const std::string text =
        test_core::fixture_utf8().substr(0, 20000) + "A\x80\xC3\xA4IL--0EIL--40IL--41\xE4\xB8\xAD";
    std::vector<char> out(8 * text.size() + 64);
    const uint32_t behaviours[] = {0, BHV_ILLEGAL_DISCARD, BHV_SUBSTITUTE_INVALID | BHV_NON_ID_HEX,
                                   BHV_ILLEGAL_HEX,
                                   BHV_ILLEGAL_RESTORE | BHV_NON_ID_RESTORE | BHV_ILLEGAL_HEX};
    for (uint32_t bits : behaviours) {
        const int flags = static_cast<int>(bits);
        SCOPED_TRACE(flags);
        Counter open;
        auto conv = std::make_optional(icvhost::Converter::open(encode_test::module(), flags));
        open.stop();
        void* const handle = conv->handle();
        ASSERT_NE(open.allocation_of(handle), nullptr)
            << "the module's allocations do not reach the hooks";
        EXPECT_EQ(open.allocation_of(handle)->size, sizeof(conv_state));

        Counter convert;
        // Pieces of the one buffer: a character cut at a piece's end (EINVAL)
        // starts the next piece.
        for (size_t pos = 0; pos < text.size();) {
            const char* ip = text.data() + pos;
            const size_t len = std::min<size_t>(4093, text.size() - pos);
            size_t inleft = len;
            char* op = out.data();
            size_t outleft = out.size();
            const icvhost::Result r = conv->convert(ip, inleft, op, outleft);
            if (!r.ok() && r.err != EILSEQ && r.err != EINVAL) {
                ADD_FAILURE() << "errno " << r.err;
                break;
            }
            pos += len - inleft + (r.err == EILSEQ ? 1 : 0);
        }
        int v = 0;
        conv->control(CTL_GET_BEHAVIOR, &v);
        char* fp = out.data();
        size_t fleft = out.size();
        EXPECT_TRUE(conv->flush(fp, fleft).ok());
        EXPECT_TRUE(conv->reset().ok());
        convert.stop();
        EXPECT_EQ(convert.allocations(), 0u);
        EXPECT_EQ(convert.frees(), 0u);

        Counter close;
        conv.reset();
        close.stop();
        EXPECT_EQ(close.times_freed(handle), 1u);
    }
}

}  // namespace
