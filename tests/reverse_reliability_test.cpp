// The reverse module's fuzz checks (tests/support/rel_reverse.h) on inputs
// they found faults with and on their committed seed corpus.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>

#include "rel_reverse.h"

namespace {

using check_fn = std::string (*)(const uint8_t*, size_t);

std::string unhex(const char* s) {
    std::string out;
    for (; s[0] && s[1]; s += 2)
        out += static_cast<char>(std::stoi(std::string(s, 2), nullptr, 16));
    return out;
}

// Inputs a fuzz target failed on. The first was a fault of the check: the
// restoration round trip ran in pieces, and a piece ending in the text "I"
// right before a hex form turned the form's "I" into text (the rule for a
// sequence broken across calls); restoration now gets its input whole.
TEST(ReverseReliability, FoundInputsPassEveryCheck) {
    const std::pair<check_fn, std::string> rows[] = {
        {rel::check_reverse_roundtrip,
         unhex("8201430101010101010100ffffffff00000000000000000000000000000001000101ffff01ffffff01"
               "c5ffffffffffffff08ff000000001e000047fc0000")},
    };
    for (const auto& [check, input] : rows)
        EXPECT_EQ(check(reinterpret_cast<const uint8_t*>(input.data()), input.size()), "");
}

TEST(ReverseReliability, SeedCorpusPassesEveryCheck) {
    const std::filesystem::path root =
        std::filesystem::path(CP935_TEST_DATA_DIR).parent_path().parent_path() / "fuzz" / "corpus";
    const std::pair<const char*, check_fn> targets[] = {
        {"fuzz_reverse", rel::check_reverse},
        {"fuzz_reverse_roundtrip", rel::check_reverse_roundtrip},
    };
    for (const auto& [name, check] : targets) {
        const std::filesystem::path dir = root / name;
        ASSERT_TRUE(std::filesystem::is_directory(dir)) << dir;
        size_t seen = 0;
        for (const auto& entry : std::filesystem::directory_iterator(dir)) {
            std::ifstream f(entry.path(), std::ios::binary);
            const std::string bytes((std::istreambuf_iterator<char>(f)),
                                    std::istreambuf_iterator<char>());
            SCOPED_TRACE(entry.path().string());
            EXPECT_EQ(check(reinterpret_cast<const uint8_t*>(bytes.data()), bytes.size()), "");
            ++seen;
        }
        EXPECT_GT(seen, 0u) << "no seeds in " << dir;
    }
}

}  // namespace
