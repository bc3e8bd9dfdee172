// The transliteration library, as fixture libraries built with the tests:
// what the engine writes for each answer, when it asks at all, and that each
// converter opens the library for itself and closes it with the converter.
#include <dlfcn.h>
#include <gtest/gtest.h>
#include <stdlib.h>

#include <cerrno>
#include <filesystem>
#include <memory>
#include <string>

#include "engine_support.h"

using namespace engine_test;

namespace {

// "a", U+4E2D (which the target lacks, 3 bytes), "b".
const std::string kInput =
    "a\xE4\xB8\xAD"
    "b";

bool loaded(const char* path) {
    void* h = dlopen(path, RTLD_LAZY | RTLD_NOLOAD);
    if (h) dlclose(h);
    return h != nullptr;
}

// The fixture's record of its calls, read from the copy the converter loaded.
struct FixtureRecord {
    int calls = -1;
    uint32_t last_char = 0;
    uint32_t last_len = 0;
};
FixtureRecord record_of(const char* path) {
    FixtureRecord r;
    void* h = dlopen(path, RTLD_LAZY | RTLD_NOLOAD);
    if (h == nullptr) return r;
    if (auto* p = static_cast<int*>(dlsym(h, "translit_calls"))) r.calls = *p;
    if (auto* p = static_cast<uint32_t*>(dlsym(h, "translit_last_char"))) r.last_char = *p;
    if (auto* p = static_cast<uint32_t*>(dlsym(h, "translit_last_len"))) r.last_len = *p;
    dlclose(h);
    return r;
}

TEST(EngineTranslit, EachAnswerOfTheLibrary) {
    struct Row {
        const char* name;
        const char* path;
        bool has_fn;
        std::string expected;
    } rows[] = {
        {"absent", ENGINE_TRANSLIT_ABSENT, false, "a?b"},
        {"without the symbol", ENGINE_TRANSLIT_NOSYM, false, "a?b"},
        {"returns 0", ENGINE_TRANSLIT_ZERO, true, "a?b"},
        {"nonzero, length 0", ENGINE_TRANSLIT_EMPTY, true, "ab"},
        {"two values the target has", ENGINE_TRANSLIT_PAIR, true, "azhb"},
        {"second value lacking", ENGINE_TRANSLIT_LACKING, true, "a?b"},
        {"11 values, 44 bytes", ENGINE_TRANSLIT_FULL, true, "aABCDEFGHIJKb"},
        {"48 bytes claimed", ENGINE_TRANSLIT_OVERSIZED, true, "a?b"},
        {"0x40000000 bytes claimed", ENGINE_TRANSLIT_HUGE, true, "a?b"},
        {"42 bytes claimed", ENGINE_TRANSLIT_ODD, true, "a?b"},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        ASSERT_FALSE(loaded(row.path));
        {
            Converter c(&utf8_desc, &mini_desc);
            ASSERT_EQ(c.open(row.path), 1);
            const bool present = std::filesystem::exists(row.path);
            EXPECT_EQ(c.st->translit_handle != nullptr, present);
            EXPECT_EQ(c.st->translit_fn != nullptr, row.has_fn);
            EXPECT_EQ(loaded(row.path), present);
            c.st->behavior = BHV_NON_ID_TRANSLIT;

            const Result r = c.convert(kInput);
            EXPECT_EQ(r.err, 0);
            EXPECT_EQ(r.ret, 3u);  // the character's source bytes, whatever was written
            EXPECT_EQ(r.out, row.expected) << hex(r.out);
            EXPECT_EQ(r.consumed, kInput.size());
            if (row.has_fn) {
                const FixtureRecord rec = record_of(row.path);
                EXPECT_EQ(rec.calls, 1);
                EXPECT_EQ(rec.last_char, 0x4E2Du);
                EXPECT_EQ(rec.last_len, 4u);
            }
        }
        // The converter's close closed the library.
        EXPECT_FALSE(loaded(row.path));
    }
}

TEST(EngineTranslit, OfferedOnlyForNonIdenticalCharactersUnderItsPolicy) {
    struct Row {
        uint32_t behavior;
        std::string input;
        std::string expected;
        int calls;
    } rows[] = {
        {BHV_NON_ID_TRANSLIT, kInput, "azhb", 1},
        {0, kInput, "a?b", 0},
        {BHV_NON_ID_TRANSLIT | BHV_NON_ID_HEX, kInput, "aNI--E4NI--B8NI--ADb", 0},
        {BHV_NON_ID_TRANSLIT | BHV_NON_ID_DISCARD, kInput, "ab", 0},
        {BHV_NON_ID_TRANSLIT, "ab\xC3\xA9", "ab\xC3\xA9", 0},  // nothing non-identical
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(testing::Message() << "behavior 0x" << std::hex << row.behavior);
        Converter c(&utf8_desc, &mini_desc);
        ASSERT_EQ(c.open(ENGINE_TRANSLIT_PAIR), 1);
        c.st->behavior = row.behavior;
        const Result r = c.convert(row.input);
        EXPECT_EQ(r.out, row.expected);
        EXPECT_EQ(record_of(ENGINE_TRANSLIT_PAIR).calls, row.calls);
    }
}

TEST(EngineTranslit, ResultThatDoesNotFitIsTransliteratedAgain) {
    Converter c(&utf8_desc, &mini_desc);
    ASSERT_EQ(c.open(ENGINE_TRANSLIT_FULL), 1);
    c.st->behavior = BHV_NON_ID_TRANSLIT;
    // Room for "a" and 10 of the 11 values: none of them is written.
    Result r = c.convert(kInput, 11);
    EXPECT_EQ(r.ret, static_cast<size_t>(-1));
    EXPECT_EQ(r.err, E2BIG);
    EXPECT_EQ(r.out, "a");
    EXPECT_EQ(r.consumed, 1u);
    r = c.convert(kInput.substr(1));
    EXPECT_EQ(r.ret, 3u);
    EXPECT_EQ(r.out, "ABCDEFGHIJKb");
    EXPECT_EQ(record_of(ENGINE_TRANSLIT_FULL).calls, 2);
}

// Code page 935 -> the small target, through a direct converter that knows
// only 'A' and calls every other character non-identical.
int only_a(uint32_t* out, uint32_t inc) {
    if (inc != 0xC1) return 0;
    *out = 'A';
    return 1;
}

TEST(EngineTranslit, DirectConverterNonIdenticalIsOfferedItsUcs4Form) {
    Converter c(&cp935_desc, &mini_desc);
    c.st->direct_conv = only_a;
    ASSERT_EQ(c.open(ENGINE_TRANSLIT_PAIR), 1);
    c.st->behavior = BHV_NON_ID_TRANSLIT;
    // 0x4041 has no UCS-4 value, so there is nothing to offer: replacement.
    // 0x5BCF is U+4E2D: offered as such.
    const Result r = c.convert(B({0x0E, 0x40, 0x41, 0x5B, 0xCF, 0x0F, 0xC1}));
    EXPECT_EQ(r.ret, 5u);
    EXPECT_EQ(r.out, "?zhA");
    const FixtureRecord rec = record_of(ENGINE_TRANSLIT_PAIR);
    EXPECT_EQ(rec.calls, 1);
    EXPECT_EQ(rec.last_char, 0x4E2Du);
}

TEST(EngineTranslit, EachConverterOpensTheLibraryForItselfAndClosesIt) {
    const char* path = ENGINE_TRANSLIT_PAIR;
    auto a = std::make_unique<Converter>(&utf8_desc, &mini_desc);
    auto b = std::make_unique<Converter>(&utf8_desc, &mini_desc);
    ASSERT_EQ(a->open(path), 1);
    ASSERT_EQ(b->open(path), 1);
    ASSERT_NE(a->st->translit_fn, nullptr);
    ASSERT_NE(b->st->translit_fn, nullptr);
    a->close();
    // Still open for b, which still transliterates.
    EXPECT_TRUE(loaded(path));
    b->st->behavior = BHV_NON_ID_TRANSLIT;
    EXPECT_EQ(b->convert(kInput).out, "azhb");
    b->close();
    EXPECT_FALSE(loaded(path));
}

TEST(EngineTranslit, LookedForAtThePathOnEveryOpen) {
    // Under TMPDIR, as every test's own directory.
    std::string dir_template =
        (std::filesystem::temp_directory_path() / "engine_translit_XXXXXX").string();
    ASSERT_NE(mkdtemp(dir_template.data()), nullptr);
    const std::filesystem::path dir = dir_template;
    const std::string path = (dir / "translit.so").string();

    Converter before(&utf8_desc, &mini_desc);
    ASSERT_EQ(before.open(path.c_str()), 1);
    EXPECT_EQ(before.st->translit_handle, nullptr);
    EXPECT_EQ(before.st->translit_fn, nullptr);

    std::filesystem::copy_file(ENGINE_TRANSLIT_PAIR, path);
    Converter after(&utf8_desc, &mini_desc);
    ASSERT_EQ(after.open(path.c_str()), 1);
    EXPECT_NE(after.st->translit_fn, nullptr);

    // The converter opened before the library was there never uses it.
    before.st->behavior = after.st->behavior = BHV_NON_ID_TRANSLIT;
    EXPECT_EQ(before.convert(kInput).out, "a?b");
    EXPECT_EQ(after.convert(kInput).out, "azhb");

    after.close();
    EXPECT_FALSE(loaded(path.c_str()));
    std::filesystem::remove_all(dir);
}

}  // namespace
