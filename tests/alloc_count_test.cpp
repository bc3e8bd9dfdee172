// Allocations of a converter's life: the open takes one zero-filled record
// and one block per encoding, converting, flushing, resetting and control
// requests take nothing, and the close gives back what the open took.
#include <gtest/gtest.h>

#include <cerrno>
#include <cstdlib>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "alloc_hooks.h"
#include "e2e_support.h"
#include "IBM-CP935.h"
#include "IBM-ES1301.h"
#include "UTF-8.h"
#include "generic_iconv.h"
#include "iconv_common_impl.h"
#include "icvhost/host.h"
#include "test_core.h"

namespace {

using alloc_hooks::Counter;
using alloc_hooks::Kind;

using test_core::B;
using test_core::kOpenFailed;

// Measures the heap traffic of a converter by bracketing a call with a Counter: it is built just
// before the call, stopped just after, and queried only then, so what the assertions themselves
// allocate stays out of the count. Blocks are recognised by address, by matching the state's own
// pointer and its two udata pointers against the recorded events. The same questions are asked at
// three levels: the entry points, the engine on a record the test supplies, and the loaded module
// behind its host wrapper. The last test turns to the hooks themselves and makes a chosen
// allocation fail.
bool is_allocation(const alloc_hooks::Event* e) { return e != nullptr && e->ptr != nullptr; }

TEST(AllocCount, OpenTakesTheRecordAndOneBlockPerEncoding) {
    SKIP_WITHOUT_HOOKS();
    Counter c;
    conv_state* st = _icv_open();
    c.stop();
    ASSERT_NE(st, kOpenFailed);
    ASSERT_FALSE(c.overflowed());

    const alloc_hooks::Event* rec = c.allocation_of(st);
    ASSERT_TRUE(is_allocation(rec)) << "the record was not allocated in the open";
    EXPECT_EQ(rec->kind, Kind::kCalloc) << "the record is allocated zero-filled";
    EXPECT_EQ(rec->size, sizeof(conv_state));
    const alloc_hooks::Event* from = c.allocation_of(st->from_enc_udata);
    ASSERT_TRUE(is_allocation(from));
    EXPECT_EQ(from->size, sizeof(es1301_udata));
    const alloc_hooks::Event* to = c.allocation_of(st->to_enc_udata);
    ASSERT_TRUE(is_allocation(to));
    EXPECT_EQ(to->size, sizeof(unicode_udata));
    // A successful open hands the record to the caller, so it must not have been released on the
    // way.
    EXPECT_EQ(c.times_freed(st), 0u);
    _icv_close(st);
}

TEST(AllocCount, EngineOpenAndCloseTakeAndGiveBackExactlyTheTwoBlocks) {
    SKIP_WITHOUT_HOOKS();
    // The record is taken before the Counter starts, so the engine's open is charged with the two
    // udata blocks alone. Zero filling leaves the fields not set below null.
    conv_state* st = static_cast<conv_state*>(std::calloc(1, sizeof(conv_state)));
    ASSERT_NE(st, nullptr);
    st->from_enc = &cp935_desc;
    st->to_enc = &utf8_desc;

    Counter open;
    const int ok = generic_iconv_open_with(st, nullptr);  // no transliteration library
    open.stop();
    ASSERT_EQ(ok, 1);
    EXPECT_EQ(open.allocations(), 2u);
    EXPECT_EQ(open.frees(), 0u);
    EXPECT_TRUE(is_allocation(open.allocation_of(st->from_enc_udata)));
    EXPECT_TRUE(is_allocation(open.allocation_of(st->to_enc_udata)));

    // Saved now because the close frees both blocks, and the checks afterwards need their
    // addresses.
    void* const from = st->from_enc_udata;
    void* const to = st->to_enc_udata;
    Counter close;
    _generic_iconv_close(st);
    close.stop();
    EXPECT_EQ(close.allocations(), 0u);
    EXPECT_EQ(close.frees(), 2u);
    EXPECT_EQ(close.times_freed(from), 1u);
    EXPECT_EQ(close.times_freed(to), 1u);
    // The two frees counted above are the udata blocks, so the record still belongs to the test.
    std::free(st);
}

TEST(AllocCount, ConvertingFlushingAndControlTakeNothing) {
    SKIP_WITHOUT_HOOKS();
    conv_state* st = _icv_open();
    ASSERT_NE(st, kOpenFailed);
    const std::string& text = test_core::fixture_cp935();
    // Allocated before any Counter runs and large enough for the whole converted fixture. The
    // regions only write into it, so it never grows while being measured.
    std::vector<char> out(test_core::fixture_utf8().size() + 64);
    // Inputs for the other paths of the loop: each error, a hex form, a
    // replacement, a discard and a restored escape ("IL--41" in EBCDIC).
    const std::string illegal = B({0xC1, 0x0E, 0x40, 0x41, 0x0F, 0xC2});
    const std::string cut = B({0xC1, 0x0E, 0x4E});
    const std::string dbcs = B({0x0E, 0x4E, 0x4E, 0x4E, 0x4E, 0x0F});
    const std::string escape = B({0xC9, 0xD3, 0x60, 0x60, 0xF4, 0xF1, 0xC1});
    const std::string escape_head = escape.substr(0, 3);
    const std::string escape_tail = escape.substr(3);
    const std::string escape_start = escape.substr(0, 2);
    const std::string so = B({0x0E});

    // Works on copies of the pointers, so a repeated call starts at the front of the input again,
    // while the shift state and pending values in st carry over. The room must not exceed the size
    // of out.
    auto convert = [&](const std::string& in, size_t room) {
        const char* ip = in.data();
        size_t inleft = in.size();
        char* op = out.data();
        size_t outleft = room;
        return _icv_iconv(st, &ip, &inleft, &op, &outleft);
    };
    // A null input with an output buffer asks for whatever the converter still holds to be written
    // out.
    auto flush = [&]() {
        char* op = out.data();
        size_t outleft = out.size();
        return _icv_iconv(st, nullptr, nullptr, &op, &outleft);
    };

    struct Region {
        const char* name;
        std::function<void()> body;
    };
    // Built before the first Counter, so storage taken by the vector and its std::function objects
    // is not counted.
    const std::vector<Region> regions = {
        {"whole fixture", [&] { convert(text, out.size()); }},
        {"E2BIG in and between characters",
         [&] {
             // The two characters take three UTF-8 bytes each: rooms 0 to 2 hold neither, 3 to 5
             // hold one, and 6 and 7 hold both.
             for (size_t room = 0; room < 8; ++room) convert(dbcs, room);
         }},
        {"EINVAL", [&] { convert(cut, 16); }},
        {"EILSEQ", [&] { convert(illegal, 16); }},
        {"illegal-input behaviours",
         [&] {
             for (uint32_t b : {uint32_t{BHV_ILLEGAL_HEX}, uint32_t{BHV_SUBSTITUTE_INVALID},
                                uint32_t{BHV_ILLEGAL_DISCARD}, uint32_t{BHV_NON_ID_HEX}}) {
                 st->behavior = b;
                 convert(illegal, 64);
                 // With room 3 the hex form (18 bytes) and the replacement (3 bytes) no longer fit
                 // after the "A", so these words also take their E2BIG path; discarding needs just
                 // 2 bytes and still completes.
                 convert(illegal, 3);
             }
             // The word lives in the shared state and would otherwise change how the later regions
             // convert.
             st->behavior = 0;
         }},
        {"hex restoration",
         [&] {
             st->behavior = BHV_ILLEGAL_RESTORE;
             convert(escape, 16);
             convert(escape_head, 16);  // pending over a call
             convert(escape_tail, 16);
             convert(escape_start, 16);
             flush();  // writes the pending values
             st->behavior = 0;
         }},
        {"flush and reset",
         [&] {
             // A lone shift-out leaves the converter in double-byte mode, which gives the flush a
             // shift state to undo.
             convert(so, 16);
             flush();
             _icv_iconv(st, nullptr, nullptr, nullptr, nullptr);
         }},
        {"control requests",
         [&] {
             int v = 0;
             for (int req = CTL_GET_BEHAVIOR; req <= CTL_IS_TRIVIAL; ++req) {
                 // Set afresh for each request, since a request that reads a value may have
                 // overwritten v.
                 v = req == CTL_SET_BEHAVIOR ? static_cast<int>(BHV_ILLEGAL_HEX) : 1;
                 _icv_iconvctl(st, req, &v);
             }
             _icv_iconvctl(st, 99, &v);
             v = 0;
             _icv_iconvctl(st, CTL_SET_BEHAVIOR, &v);
         }},
    };
    // The regions share one converter and run in order; a Counter of its own for each lets a
    // failure name the region.
    for (const Region& r : regions) {
        Counter c;
        r.body();
        c.stop();
        EXPECT_EQ(c.allocations(), 0u) << r.name;
        EXPECT_EQ(c.frees(), 0u) << r.name;
    }
    _icv_close(st);
}

TEST(AllocCount, CloseGivesBackWhatOpenTook) {
    SKIP_WITHOUT_HOOKS();
    Counter open;
    conv_state* st = _icv_open();
    open.stop();
    ASSERT_NE(st, kOpenFailed);
    void* const record = st;
    void* const from = st->from_enc_udata;
    void* const to = st->to_enc_udata;
    // Read before the close, after which the record is gone.
    const bool library = st->translit_handle != nullptr;

    Counter close;
    _icv_close(st);
    close.stop();
    EXPECT_EQ(close.times_freed(record), 1u);
    EXPECT_EQ(close.times_freed(from), 1u);
    EXPECT_EQ(close.times_freed(to), 1u);
    if (!library) {
        // Nothing else to release without a transliteration library.
        EXPECT_EQ(close.allocations(), 0u);
        // The record and the two udata blocks.
        EXPECT_EQ(close.frees(), 3u);
    }
}

TEST(AllocCount, LoadedModuleAllocatesOnlyInOpen) {
    SKIP_WITHOUT_HOOKS();
    const auto mod = e2e::module();
    const std::string& text = test_core::fixture_cp935();
    std::vector<char> out(test_core::fixture_utf8().size() + 64);

    Counter open;
    // Held in an optional so that the converter can be destroyed at a chosen point, between the
    // start and stop of the last Counter.
    auto conv = std::make_optional(icvhost::Converter::open(mod));
    open.stop();
    void* const handle = conv->handle();
    const alloc_hooks::Event* rec = open.allocation_of(handle);
    ASSERT_TRUE(is_allocation(rec)) << "the module's allocations do not reach the hooks";
    EXPECT_EQ(rec->size, sizeof(conv_state));
    // A lower bound, as the host wrapper may allocate for itself besides the record and the two
    // blocks.
    EXPECT_GE(open.allocations(), 3u);

    Counter convert;
    const char* ip = text.data();
    size_t inleft = text.size();
    char* op = out.data();
    size_t outleft = out.size();
    const icvhost::Result r = conv->convert(ip, inleft, op, outleft);
    char* fp = out.data();
    size_t fleft = out.size();
    const icvhost::Result f = conv->flush(fp, fleft);
    convert.stop();
    EXPECT_TRUE(r.ok());
    EXPECT_TRUE(f.ok());
    EXPECT_EQ(convert.allocations(), 0u);
    EXPECT_EQ(convert.frees(), 0u);

    Counter close;
    conv.reset();
    close.stop();
    EXPECT_EQ(close.times_freed(handle), 1u);
}

TEST(AllocHooks, FailNthRefusesExactlyThatCall) {
    SKIP_WITHOUT_HOOKS();
    // Through a volatile pointer: the compiler may not take this call for
    // the C library's malloc, which it may assume leaves errno alone.
    void* (*volatile alloc)(size_t) = std::malloc;
    void* p[3];
    int err[3];
    alloc_hooks::fail_nth(2);
    // Results and errno are only stored here and checked after the loop, because an assertion that
    // allocated in between could become the call that is refused.
    for (int i = 0; i < 3; ++i) {
        errno = 0;
        p[i] = alloc(16);
        err[i] = errno;
    }
    const size_t pending = alloc_hooks::failure_pending();
    EXPECT_NE(p[0], nullptr);
    EXPECT_EQ(p[1], nullptr);
    EXPECT_EQ(err[1], ENOMEM);
    EXPECT_NE(p[2], nullptr);
    EXPECT_EQ(pending, 0u);
    std::free(p[0]);
    std::free(p[2]);

    // Through the module: the second allocation of the open is the source
    // block, so the open fails with ENOMEM.
    alloc_hooks::fail_nth(2);
    errno = 0;
    conv_state* st = _icv_open();
    const int open_err = errno;
    // Disarmed before the assertions, so that an open with fewer than two allocations could not
    // leave the failure to strike the test framework.
    alloc_hooks::fail_nth(0);
    EXPECT_EQ(st, kOpenFailed);
    EXPECT_EQ(open_err, ENOMEM);
    // EXPECT_EQ does not end the test, so a converter that was opened after all is still closed.
    if (st != kOpenFailed) _icv_close(st);
}

}  // namespace
