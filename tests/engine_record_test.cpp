// The converter record as a host allocates it for the exported engine
// operations: room for exactly its documented fields and nothing after them,
// and the pairings' direct-call loops found without a field of their own.
#include <dlfcn.h>
#include <gtest/gtest.h>
#include <sys/mman.h>
#include <unistd.h>

#include <cerrno>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <string>

#include "IBM-CP935-encode.h"
#include "runs_driver.h"
#include "IBM-CP935.h"
#include "UTF-8.h"
#include "descriptor_loop.h"
#include "e2e_support.h"
#include "encoding_common.h"
#include "engine_support.h"
#include "generic_iconv.h"
#include "iconv_common_impl.h"

namespace {

// The record's fields as a host written from the interface's description
// declares them, in their order and with their types.
struct documented_record {
    int32_t errno_;
    uint32_t behavior;
    uint32_t nonid_count;
    int32_t from_wchar;
    int32_t to_wchar;
    int32_t trivial;
    const void* from_enc;
    const void* to_enc;
    int32_t restored;
    void (*translit_fn)();
    void (*direct_conv)();
    void* from_enc_udata;
    void* to_enc_udata;
    void* translit_handle;
    int32_t via_iconvstr;
    int32_t compose_mode;
    const void* compose_tab;
    uint32_t compose_tab_len;
    uint32_t compose_buf[4];
    uint32_t compose_len;
    uint32_t restore_buf[6];
    int32_t restore_len;
    unsigned char raw_bytes[20];
    uint32_t raw_len;
};

#define SAME_FIELD(engine, host) \
    static_assert(offsetof(conv_state, engine) == offsetof(documented_record, host), #engine)
SAME_FIELD(_errno, errno_);
SAME_FIELD(behavior, behavior);
SAME_FIELD(nonid_count, nonid_count);
SAME_FIELD(from_wchar, from_wchar);
SAME_FIELD(to_wchar, to_wchar);
SAME_FIELD(trivial, trivial);
SAME_FIELD(from_enc, from_enc);
SAME_FIELD(to_enc, to_enc);
SAME_FIELD(restored, restored);
SAME_FIELD(translit_fn, translit_fn);
SAME_FIELD(direct_conv, direct_conv);
SAME_FIELD(from_enc_udata, from_enc_udata);
SAME_FIELD(to_enc_udata, to_enc_udata);
SAME_FIELD(translit_handle, translit_handle);
SAME_FIELD(via_iconvstr, via_iconvstr);
SAME_FIELD(compose_mode, compose_mode);
SAME_FIELD(compose_tab, compose_tab);
SAME_FIELD(compose_tab_len, compose_tab_len);
SAME_FIELD(compose_buf, compose_buf);
SAME_FIELD(compose_len, compose_len);
SAME_FIELD(restore_buf, restore_buf);
SAME_FIELD(restore_len, restore_len);
SAME_FIELD(raw_bytes, raw_bytes);
SAME_FIELD(raw_len, raw_len);
#undef SAME_FIELD
static_assert(sizeof(conv_state) == sizeof(documented_record),
              "the record has room for exactly its documented fields");

// Room for one record of exactly sizeof(documented_record) bytes: on the
// heap, where the address sanitizer reports any access past it, or ending
// where an inaccessible page begins, where any build faults on one.
class Room {
  public:
    explicit Room(bool guarded) {
        if (!guarded) {
            base_ = std::malloc(sizeof(documented_record));
            record_ = base_;
        } else {
            page_ = static_cast<size_t>(sysconf(_SC_PAGESIZE));
            base_ = mmap(nullptr, 2 * page_, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS,
                         -1, 0);
            if (base_ == MAP_FAILED) {
                base_ = nullptr;
                return;
            }
            char* guard = static_cast<char*>(base_) + page_;
            if (mprotect(guard, page_, PROT_NONE) != 0) return;
            record_ = guard - sizeof(documented_record);
        }
        if (record_) std::memset(record_, 0, sizeof(documented_record));
    }
    ~Room() {
        if (page_) {
            if (base_) munmap(base_, 2 * page_);
        } else {
            std::free(base_);
        }
    }
    Room(const Room&) = delete;
    Room& operator=(const Room&) = delete;

    conv_state* record() const { return static_cast<conv_state*>(record_); }

  private:
    size_t page_ = 0;
    void* base_ = nullptr;
    void* record_ = nullptr;
};

// The built module's exported engine operations and descriptors.
struct LoadedEngine {
    void* lib = dlopen(CP935_DECODE_MODULE_PATH, RTLD_NOW | RTLD_LOCAL);
    template <class F>
    F fn(const char* name) const {
        return reinterpret_cast<F>(dlsym(lib, name));
    }
    ~LoadedEngine() {
        if (lib) dlclose(lib);
    }
};

TEST(EngineRecord, ExportedCallsStayInsideARecordOfTheDocumentedSize) {
    LoadedEngine m;
    ASSERT_NE(m.lib, nullptr) << dlerror();
    using IcvOpenFn = conv_state* (*)();
    using IcvCloseFn = void (*)(conv_state*);
    using OpenFn = int (*)(conv_state*);
    using CloseFn = void (*)(conv_state*);
    using IconvFn = size_t (*)(conv_state*, const char**, size_t*, char**, size_t*);
    const auto icv_open = m.fn<IcvOpenFn>("_icv_open");
    const auto icv_close = m.fn<IcvCloseFn>("_icv_close");
    const auto open = m.fn<OpenFn>("_generic_iconv_open");
    const auto close = m.fn<CloseFn>("_generic_iconv_close");
    const auto iconv = m.fn<IconvFn>("_generic_iconv");
    const auto* cp935 = static_cast<const encoding_desc*>(dlsym(m.lib, "cp935_desc"));
    const auto* utf8 = static_cast<const encoding_desc*>(dlsym(m.lib, "utf8_desc"));
    ASSERT_TRUE(icv_open && icv_close && open && close && iconv && cp935 && utf8);
    // The module's own open makes its pairing's direct-call loop known, so
    // that records with its descriptors are converted by that loop.
    conv_state* cd = icv_open();
    ASSERT_NE(cd, reinterpret_cast<conv_state*>(-1));
    icv_close(cd);
    static const encoding_desc cp935_copy = *cp935;

    const std::string& in = test_core::fixture_cp935();
    const std::string& want = test_core::fixture_utf8();
    struct Row {
        const char* name;
        bool guarded;
        const encoding_desc* from;
        uint32_t behavior;
    } rows[] = {
        {"heap, direct-call loop", false, cp935, 0},
        {"guard page, direct-call loop", true, cp935, 0},
        {"guard page, direct-call loop, hex forms", true, cp935, BHV_ILLEGAL_HEX},
        {"heap, descriptor loop", false, &cp935_copy, 0},
        {"guard page, descriptor loop", true, &cp935_copy, BHV_ILLEGAL_RESTORE},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        Room room(row.guarded);
        conv_state* st = room.record();
        ASSERT_NE(st, nullptr);
        st->from_enc = row.from;
        st->to_enc = utf8;
        st->behavior = row.behavior;
        ASSERT_EQ(open(st), 1);

        // Pieces of odd sizes into little room, then the flush.
        std::string out;
        size_t pos = 0;
        char buf[1000];
        for (int calls = 0; pos < in.size() && calls < 100000; ++calls) {
            const char* ip = in.data() + pos;
            size_t inleft = std::min<size_t>(in.size() - pos, 777);
            const size_t piece = inleft;
            char* op = buf;
            size_t outleft = sizeof buf;
            const size_t r = iconv(st, &ip, &inleft, &op, &outleft);
            ASSERT_TRUE(r == 0 || errno == E2BIG || errno == EINVAL) << "errno " << errno;
            out.append(buf, static_cast<size_t>(op - buf));
            pos += piece - inleft;
        }
        char* op = buf;
        size_t outleft = sizeof buf;
        EXPECT_EQ(iconv(st, nullptr, nullptr, &op, &outleft), 0u);
        out.append(buf, static_cast<size_t>(op - buf));
        EXPECT_EQ(pos, in.size());
        EXPECT_TRUE(out == want) << e2e::describe_difference(out, want);

        close(st);
        EXPECT_EQ(st->from_enc_udata, nullptr);
        EXPECT_EQ(st->to_enc_udata, nullptr);
    }
}

// The module's converters are converted by their pairings' direct-call
// loops, found by the two descriptors; converters the loop cannot serve,
// or with other descriptors, are not.
TEST(EngineRecord, DirectLoopFoundByTheTwoDescriptors) {
    conv_state* decoder = _icv_open();
    conv_state* encoder = icv_open_pairing(&rel::encode_pairing);
    ASSERT_NE(decoder, reinterpret_cast<conv_state*>(-1));
    ASSERT_NE(encoder, reinterpret_cast<conv_state*>(-1));
    const generic_pairing* p = generic_direct_pairing(decoder);
    ASSERT_NE(p, nullptr);
    EXPECT_EQ(p->from, &cp935_desc);
    EXPECT_EQ(p->to, &utf8_desc);
    EXPECT_EQ(generic_direct_pairing(encoder), &rel::encode_pairing);

    // A record filled by hand with the same descriptors finds the same loop.
    Room room(false);
    conv_state* st = room.record();
    ASSERT_NE(st, nullptr);
    st->from_enc = &utf8_desc;
    st->to_enc = &cp935_encode_desc;
    EXPECT_EQ(generic_direct_pairing(st), &rel::encode_pairing);

    static const compose_entry one_row[] = {{{0x41, 0x42, 0, 0}, 2, 0xFFFF0001u}};
    struct Row {
        const char* name;
        void (*change)(conv_state*);
    } rows[] = {
        {"copy of the source",
         [](conv_state* s) { s->from_enc = descriptor_loop::source(&cp935_desc); }},
        {"copy of the target",
         [](conv_state* s) { s->to_enc = descriptor_loop::target(&cp935_encode_desc); }},
        {"swapped descriptors", [](conv_state* s) { std::swap(s->from_enc, s->to_enc); }},
        {"wide source", [](conv_state* s) { s->from_wchar = 1; }},
        {"wide target", [](conv_state* s) { s->to_wchar = 1; }},
        {"composition table", [](conv_state* s) { s->compose_tab = one_row; }},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        conv_state copy = *decoder;
        row.change(&copy);
        EXPECT_EQ(generic_direct_pairing(&copy), nullptr);
    }
    conv_state with_direct = *decoder;
    with_direct.direct_conv = [](uint32_t*, uint32_t) { return 0; };
    EXPECT_EQ(generic_direct_pairing(&with_direct), nullptr) << "direct converter";

    _icv_close(encoder);
    _icv_close(decoder);
}

// The conversion call hands a registered pairing's converters to its loop
// and keeps the others, and the flush, on the descriptor loop. Registering
// the same pairing again changes nothing.
size_t g_loop_calls = 0;
size_t counting_loop(conv_state*, const char** inbuf, size_t* inbytesleft, char**, size_t*) {
    ++g_loop_calls;
    *inbuf += *inbytesleft;
    *inbytesleft = 0;
    return 7;
}

TEST(EngineRecord, ConversionCallTakesTheRegisteredLoop) {
    // Descriptors of this test's own, so that no other converter meets them.
    static const encoding_desc from = utf8_desc;
    static const encoding_desc to = engine_test::mini_desc;
    static const generic_pairing pairing = {&from, &to, counting_loop};
    generic_register_pairing(&pairing);
    generic_register_pairing(&pairing);

    engine_test::Converter c(&from, &to);
    ASSERT_EQ(c.open(), 1);
    ASSERT_EQ(generic_direct_pairing(c.st), &pairing);
    g_loop_calls = 0;
    engine_test::Result r = c.convert("abc");
    EXPECT_EQ(g_loop_calls, 1u);
    EXPECT_EQ(r.ret, 7u);
    EXPECT_EQ(r.out, "");
    r = c.flush();
    EXPECT_EQ(g_loop_calls, 1u) << "the flush is the engine's own";

    // A converter the loop cannot serve converts through the descriptors.
    c.st->to_wchar = 0;
    static const compose_entry none[] = {{{0x7A, 0x7A, 0x7A, 0x7A}, 4, 0xFFFF0001u}};
    c.st->compose_tab = none;
    c.st->compose_tab_len = 1;
    c.st->compose_mode = 2;  // neither composes nor decomposes
    r = c.convert("abc");
    EXPECT_EQ(g_loop_calls, 1u);
    EXPECT_EQ(r.ret, 0u);
    EXPECT_EQ(r.out, "abc");
}

}  // namespace
