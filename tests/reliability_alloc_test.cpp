// Allocation failure: each allocation an open makes (the record, the
// source's block, the target's block) is made to fail in turn, through the
// statically linked entry points, the loaded module, the whole-buffer call
// and the engine's own open. Every failure must come back as -1 (or 0 from
// the engine) with ENOMEM, give back everything allocated before it, and
// leave other converters working: one converter stays open across all the
// failures and converts the real-text fixture, a piece between each.
#include <gtest/gtest.h>

#include <cerrno>
#include <cstdlib>
#include <string>
#include <vector>

#include "alloc_hooks.h"
#include "IBM-CP935.h"
#include "IBM-ES1301.h"
#include "UTF-8.h"
#include "test_core.h"
#include "generic_iconv.h"
#include "iconv_common_impl.h"
#include "icvhost/host.h"
#include "e2e_support.h"

namespace {

using alloc_hooks::Counter;
using alloc_hooks::Kind;

using test_core::fixture_cp935;
using test_core::fixture_utf8;
using test_core::kOpenFailed;

// Every block that the counted calls allocated was freed exactly once, and
// nothing else was freed. Returns a description of the first leak or stray
// free, empty if none.
std::string balance(const Counter& c) {
    if (c.overflowed()) return "too many allocator calls to follow";
    size_t allocated = 0;
    for (size_t i = 0; i < c.event_count(); ++i) {
        const alloc_hooks::Event& e = c.event(i);
        if (e.kind == Kind::kFree) {
            if (c.allocation_of(e.ptr) == nullptr) return "freed a block it did not allocate";
            continue;
        }
        if (e.ptr == nullptr) continue;  // the refused call
        ++allocated;
        if (c.times_freed(e.ptr) != 1)
            return "block of " + std::to_string(e.size) + " bytes freed " +
                   std::to_string(c.times_freed(e.ptr)) + " times";
    }
    if (c.frees() != allocated) return "frees and allocations differ";
    return {};
}

size_t refused_calls(const Counter& c) {
    size_t n = 0;
    for (size_t i = 0; i < c.event_count(); ++i)
        if (c.event(i).kind != Kind::kFree && c.event(i).ptr == nullptr) ++n;
    return n;
}

// A converter kept open across the failures: converts the fixture a slice
// at a time (cut anywhere, the tail of a cut character carried into the
// next slice) and checks the whole at the end.
class Witness {
  public:
    explicit Witness(conv_state* cd) : cd_(cd) {}
    // Converts the next slice of n bytes (fewer at the end).
    void step(size_t n) {
        const std::string& in = fixture_cp935();
        const size_t end = std::min(in.size(), pos_ + n);
        std::string buf = carry_ + in.substr(pos_, end - pos_);
        pos_ = end;
        const char* p = buf.data();
        size_t left = buf.size();
        std::vector<char> out(4 * buf.size() + 16);
        char* o = out.data();
        size_t room = out.size();
        const size_t r = _icv_iconv(cd_, &p, &left, &o, &room);
        if (r == static_cast<size_t>(-1) && errno != EINVAL) failed_ = true;
        out_.append(out.data(), out.size() - room);
        carry_.assign(p, left);
    }
    bool done() const { return pos_ == fixture_cp935().size(); }
    void finish() {
        while (!done()) step(4096);
        char buf[16];
        char* o = buf;
        size_t room = sizeof buf;
        if (_icv_iconv(cd_, nullptr, nullptr, &o, &room) != 0) failed_ = true;
        out_.append(buf, sizeof buf - room);
    }
    bool failed() const { return failed_ || !carry_.empty(); }
    const std::string& out() const { return out_; }

  private:
    conv_state* cd_;
    size_t pos_ = 0;
    std::string carry_, out_;
    bool failed_ = false;
};

// One way of opening a converter and of giving it back.
struct Opener {
    const char* name;
    conv_state* (*open)();
    void (*close)(conv_state*);
};

const Opener kOpeners[] = {
    {"_icv_open", [] { return _icv_open(); }, _icv_close},
    {"_icv_open_attr", [] { return _icv_open_attr(BHV_ILLEGAL_HEX, nullptr); }, _icv_close},
};

// How many allocations a successful open makes, and that they are the
// record and the two blocks.
size_t allocations_of_open(const Opener& op) {
    Counter c;
    conv_state* cd = op.open();
    c.stop();
    EXPECT_NE(cd, kOpenFailed);
    if (cd == kOpenFailed) return 0;
    EXPECT_NE(c.allocation_of(cd), nullptr) << "the record";
    EXPECT_NE(c.allocation_of(cd->from_enc_udata), nullptr) << "the source's block";
    EXPECT_NE(c.allocation_of(cd->to_enc_udata), nullptr) << "the target's block";
    op.close(cd);
    return c.allocations();
}

TEST(ReliabilityAlloc, EachAllocationOfAnOpenFailsInTurn) {
    SKIP_WITHOUT_HOOKS();
    conv_state* keep = _icv_open();
    ASSERT_NE(keep, kOpenFailed);
    Witness witness(keep);
    witness.step(1000);  // converts before the failures

    for (const Opener& op : kOpeners) {
        SCOPED_TRACE(op.name);
        const size_t n = allocations_of_open(op);
        ASSERT_GE(n, 3u) << "record, source block, target block";
        for (size_t k = 1; k <= n; ++k) {
            SCOPED_TRACE("allocation " + std::to_string(k) + " of " + std::to_string(n) +
                         " refused");
            Counter c;
            alloc_hooks::fail_nth(k);
            errno = 0;
            conv_state* cd = op.open();
            const int err = errno;
            alloc_hooks::fail_nth(0);
            c.stop();
            EXPECT_EQ(cd, kOpenFailed);
            EXPECT_EQ(err, ENOMEM);
            if (cd != kOpenFailed) op.close(cd);
            EXPECT_EQ(refused_calls(c), 1u);
            EXPECT_EQ(balance(c), "");
            witness.step(777 * k);  // the open converter goes on in between
        }
    }
    witness.finish();
    EXPECT_FALSE(witness.failed());
    EXPECT_TRUE(witness.out() == fixture_utf8()) << "the open converter's output changed";
    _icv_close(keep);
}

// The whole-buffer call opens a converter of its own: each refused
// allocation must fail the call with ENOMEM, before anything is consumed or
// written, and leak nothing; the same call then succeeds.
TEST(ReliabilityAlloc, WholeBufferCallFailsCleanlyOnEachAllocation) {
    SKIP_WITHOUT_HOOKS();
    const std::string in = fixture_cp935().substr(0, 2000);
    struct Call {
        size_t ret, in_left, allocations;
        int err;
        std::string out, balance;
    };
    // The call with allocation k refused (0: none), counted alone.
    auto call = [&](size_t k) {
        std::vector<char> buf(8192);
        size_t in_left = in.size(), out_left = buf.size();
        Counter c;
        alloc_hooks::fail_nth(k);
        errno = 0;
        const size_t r = _icv_iconvstr(in.data(), &in_left, buf.data(), &out_left, 0);
        const int err = errno;
        alloc_hooks::fail_nth(0);
        c.stop();
        return Call{r,
                    in_left,
                    c.allocations(),
                    err,
                    std::string(buf.data(), buf.size() - out_left),
                    balance(c)};
    };
    const Call good = call(0);
    ASSERT_NE(good.ret, static_cast<size_t>(-1));
    ASSERT_EQ(good.in_left, 0u);
    EXPECT_EQ(good.out, fixture_utf8().substr(0, good.out.size()));
    EXPECT_EQ(good.balance, "");
    ASSERT_GE(good.allocations, 3u);

    for (size_t k = 1; k <= good.allocations; ++k) {
        SCOPED_TRACE("allocation " + std::to_string(k) + " of " + std::to_string(good.allocations) +
                     " refused");
        const Call bad = call(k);
        EXPECT_EQ(bad.ret, static_cast<size_t>(-1));
        EXPECT_EQ(bad.err, ENOMEM);
        EXPECT_EQ(bad.in_left, in.size()) << "input consumed by a call that could not open";
        EXPECT_EQ(bad.out, "");
        EXPECT_EQ(bad.balance, "");
    }
    const Call again = call(0);
    EXPECT_NE(again.ret, static_cast<size_t>(-1));
    EXPECT_EQ(again.out, good.out);
}

// The engine's open on a record the caller owns: a refused source block
// fails it with nothing allocated; a refused target block fails it with the
// source block still attached, which the engine's close gives back.
TEST(ReliabilityAlloc, EngineOpenLeavesOnlyWhatItsCloseGivesBack) {
    SKIP_WITHOUT_HOOKS();
    struct Pairing {
        const char* name;
        const encoding_desc* from;
        const encoding_desc* to;
    };
    const Pairing pairings[] = {{"cp935 to UTF-8", &cp935_desc, &utf8_desc},
                                {"UTF-8 to cp935", &utf8_desc, &cp935_desc}};
    for (const Pairing& p : pairings) {
        for (size_t k = 1; k <= 2; ++k) {
            SCOPED_TRACE(std::string(p.name) + ", block " + std::to_string(k) + " refused");
            conv_state* st = static_cast<conv_state*>(std::calloc(1, sizeof(conv_state)));
            ASSERT_NE(st, nullptr);
            st->from_enc = p.from;
            st->to_enc = p.to;
            Counter c;
            alloc_hooks::fail_nth(k);
            errno = 0;
            const int ok = _generic_iconv_open(st);
            const int err = errno;
            alloc_hooks::fail_nth(0);
            EXPECT_EQ(ok, 0);
            EXPECT_EQ(err, ENOMEM);
            EXPECT_EQ(st->from_enc_udata != nullptr, k == 2) << "source block";
            EXPECT_EQ(st->to_enc_udata, nullptr) << "target block";
            _generic_iconv_close(st);
            c.stop();
            EXPECT_EQ(balance(c), "");
            std::free(st);
        }
    }
}

// The loaded module binds malloc to the same hooks: its open fails and
// cleans up the same way, and a converter of the module stays usable.
TEST(ReliabilityAlloc, LoadedModuleOpenFailsCleanly) {
    SKIP_WITHOUT_HOOKS();
    const auto module = icvhost::Module::load(CP935_DECODE_MODULE_PATH);
    const icvhost::EntryPoints& e = module->entry();
    conv_state* keep = e.open();
    ASSERT_NE(keep, kOpenFailed);

    Counter whole;
    conv_state* probe = e.open();
    whole.stop();
    ASSERT_NE(probe, kOpenFailed);
    e.close(probe);
    const size_t n = whole.allocations();
    ASSERT_GE(n, 3u);

    const std::string& in = fixture_cp935();
    std::string out;
    size_t pos = 0;
    for (size_t k = 1; k <= n; ++k) {
        SCOPED_TRACE("allocation " + std::to_string(k) + " refused");
        Counter c;
        alloc_hooks::fail_nth(k);
        errno = 0;
        conv_state* cd = e.open();
        const int err = errno;
        alloc_hooks::fail_nth(0);
        c.stop();
        EXPECT_EQ(cd, kOpenFailed);
        EXPECT_EQ(err, ENOMEM);
        if (cd != kOpenFailed) e.close(cd);
        EXPECT_EQ(balance(c), "");

        // One line of the fixture through the converter that stayed open.
        const size_t nl = in.find('\x25', pos);
        ASSERT_NE(nl, std::string::npos);
        const char* p = in.data() + pos;
        size_t left = nl + 1 - pos;
        std::vector<char> buf(4 * left + 16);
        char* o = buf.data();
        size_t room = buf.size();
        EXPECT_NE(e.iconv(keep, &p, &left, &o, &room), static_cast<size_t>(-1));
        out.append(buf.data(), buf.size() - room);
        pos = nl + 1;
    }
    EXPECT_EQ(out, fixture_utf8().substr(0, out.size()));
    EXPECT_EQ(out.back(), '\n');
    e.close(keep);
}

}  // namespace
