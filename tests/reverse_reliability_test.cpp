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
