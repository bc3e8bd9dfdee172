// Open and close of converters assembled from descriptors: the private
// blocks and the transliteration library, each released exactly once (the
// sanitizer build reports a block left behind or released twice).
#include <dlfcn.h>
#include <gtest/gtest.h>

#include <cerrno>
#include <cstdlib>

#include "engine_support.h"

using namespace engine_test;

namespace {

// Opens, flushes and closes converters built from ready-made and altered descriptors, and checks
// which private blocks exist and whether the transliteration library is in the process. The
// altered descriptors carry init functions that count their calls in one global, which a test sets
// to 0 before the step it measures. The check for the library uses RTLD_NOLOAD, which does not
// load it; a handle it gets adds a reference, so it is closed at once, or the library would stay
// loaded after the converter's close.
bool loaded(const char* path) {
    void* h = dlopen(path, RTLD_LAZY | RTLD_NOLOAD);
    if (h) dlclose(h);
    return h != nullptr;
}

int g_init_calls = 0;
// Allocates only into an empty slot, so a second call on the same slot keeps the block's address;
// the flush test relies on this.
int counting_init(void** slot) {
    ++g_init_calls;
    if (*slot == nullptr) *slot = std::malloc(8);
    return 1;
}
int failing_init(void** slot) {
    ++g_init_calls;
    (void)slot;
    errno = ENOMEM;
    return -1;
}

// Only the copy gets the new init, so the shared descriptor stays unchanged. Tests hold the copy
// in a local declared before the Converter, so that it outlives it.
encoding_desc with_init(const encoding_desc& d, int (*init)(void**)) {
    encoding_desc copy = d;
    copy.init_udata = init;
    return copy;
}

TEST(EngineLifecycle, BlocksCreatedAtOpenAndReleasedAtClose) {
    struct Row {
        const char* name;
        const encoding_desc* from;
        const encoding_desc* to;
    } rows[] = {
        {"cp935 -> small target", &cp935_desc, &mini_desc},
        {"UTF-8 -> cp935", &utf8_desc, &cp935_desc},
        {"one descriptor", &cp935_desc, &cp935_desc},
        {"source without init", &long_char_desc, &utf8_desc},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        Converter c(row.from, row.to);
        ASSERT_EQ(c.open(ENGINE_TRANSLIT_PAIR), 1);
        // A block exactly for a descriptor with an init, one per side.
        EXPECT_EQ(c.st->from_enc_udata != nullptr, row.from->init_udata != nullptr);
        EXPECT_EQ(c.st->to_enc_udata != nullptr, row.to->init_udata != nullptr);
        // Two null blocks would compare equal, so each row needs a descriptor with an init on at
        // least one side.
        EXPECT_NE(c.st->from_enc_udata, c.st->to_enc_udata);
        EXPECT_TRUE(loaded(ENGINE_TRANSLIT_PAIR));
        c.close();
        EXPECT_EQ(c.st->from_enc_udata, nullptr);
        EXPECT_EQ(c.st->to_enc_udata, nullptr);
        EXPECT_FALSE(loaded(ENGINE_TRANSLIT_PAIR));
    }
}

TEST(EngineLifecycle, NoLibraryPathAndAbsentLibrary) {
    // The cast gives both elements one type, which the deduction of the list's type requires.
    for (const char* path : {static_cast<const char*>(nullptr), ENGINE_TRANSLIT_ABSENT}) {
        Converter c(&utf8_desc, &mini_desc);
        EXPECT_EQ(c.open(path), 1);
        EXPECT_EQ(c.st->translit_handle, nullptr);
        EXPECT_EQ(c.st->translit_fn, nullptr);
    }
}

TEST(EngineLifecycle, LibraryWithoutTheSymbolIsKeptOpenUntilClose) {
    Converter c(&utf8_desc, &mini_desc);
    ASSERT_EQ(c.open(ENGINE_TRANSLIT_NOSYM), 1);
    EXPECT_NE(c.st->translit_handle, nullptr);
    EXPECT_EQ(c.st->translit_fn, nullptr);
    EXPECT_TRUE(loaded(ENGINE_TRANSLIT_NOSYM));
    c.close();
    EXPECT_FALSE(loaded(ENGINE_TRANSLIT_NOSYM));
}

TEST(EngineLifecycle, FailedSourceBlockSkipsTheTargetAndStillBindsTheLibrary) {
    const encoding_desc from = with_init(utf8_desc, failing_init);
    const encoding_desc to = with_init(mini_desc, counting_init);
    g_init_calls = 0;
    Converter c(&from, &to);
    errno = 0;
    EXPECT_EQ(c.open(ENGINE_TRANSLIT_PAIR), 0);
    EXPECT_EQ(errno, ENOMEM);    // not disturbed by the library's loading
    EXPECT_EQ(g_init_calls, 1);  // the target's init was not called
    EXPECT_EQ(c.st->from_enc_udata, nullptr);
    EXPECT_EQ(c.st->to_enc_udata, nullptr);
    EXPECT_NE(c.st->translit_fn, nullptr);
    c.close();
    EXPECT_FALSE(loaded(ENGINE_TRANSLIT_PAIR));
}

TEST(EngineLifecycle, FailedTargetBlockLeavesTheSourceBlockToTheClose) {
    const encoding_desc from = with_init(utf8_desc, counting_init);
    const encoding_desc to = with_init(mini_desc, failing_init);
    g_init_calls = 0;
    Converter c(&from, &to);
    errno = 0;
    EXPECT_EQ(c.open(ENGINE_TRANSLIT_ABSENT), 0);
    EXPECT_EQ(errno, ENOMEM);
    // One call from the source's init and one from the target's, which fails when the source's
    // block already exists.
    EXPECT_EQ(g_init_calls, 2);
    EXPECT_NE(c.st->from_enc_udata, nullptr);  // released by the close below
    EXPECT_EQ(c.st->to_enc_udata, nullptr);
    c.close();
    EXPECT_EQ(c.st->from_enc_udata, nullptr);
}

TEST(EngineLifecycle, FlushReinitialisesBlocksInPlace) {
    const encoding_desc from = with_init(utf8_desc, counting_init);
    Converter c(&from, &cp935_desc);
    ASSERT_EQ(c.open(), 1);
    void* const src_block = c.st->from_enc_udata;
    void* const dst_block = c.st->to_enc_udata;
    // Set to 0 after the open, so the 1 below is the flush's call of the source's init alone; the
    // code page 935 init does not add to this counter.
    g_init_calls = 0;
    EXPECT_EQ(c.flush().ret, 0u);
    EXPECT_EQ(g_init_calls, 1);
    EXPECT_EQ(c.st->from_enc_udata, src_block);
    EXPECT_EQ(c.st->to_enc_udata, dst_block);
}

}  // namespace
