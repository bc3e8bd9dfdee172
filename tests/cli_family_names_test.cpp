// The tool's names for every page the build converts: each spelling of a
// page, in any case, as -f or -t, converting the page's real-text fixture
// both ways; -l lists every pairing; an unknown page lists what exists.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "cli_support.h"
#include "icvhost/host.h"

namespace {

using cli_support::contains;
using cli_support::tool;

std::string fixture(int page, bool utf8) {
    return test_core::read_file(std::string(CP935_TEST_DATA_DIR) + "/family/" +
                                std::to_string(page) +
                                (utf8 ? ".utf8" : ".cp" + std::to_string(page)));
}

// The family's pages as the host knows them (935 has its own fixtures and
// its names are pinned by the host and CLI tests).
std::vector<int> family_pages() {
    std::vector<int> v;
    for (const int p : icvhost::pages())
        if (p != 935) v.push_back(p);
    return v;
}

std::string lower(std::string s) {
    for (char& c : s)
        if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    return s;
}

class CliFamilyNames : public testing::TestWithParam<int> {};

TEST_P(CliFamilyNames, EverySpellingConvertsTheFixtureBothWays) {
    const int page = GetParam();
    const std::string n = std::to_string(page);
    const std::string utf8 = fixture(page, true), ebcdic = fixture(page, false);
    ASSERT_FALSE(utf8.empty());
    ASSERT_FALSE(ebcdic.empty());
    const std::vector<std::string> names = icvhost::page_aliases(page);
    // The forms the tool promises, written out here so that a change of
    // page_aliases cannot drop one unnoticed.
    for (const std::string& want : {"IBM-CP" + n, "CP" + n, "IBM" + n, "IBM-" + n,
                                    "CSIBM" + n, n, "X-IBM" + n, "CCSID" + n}) {
        bool listed = false;
        for (const auto& a : names) listed = listed || a == want;
        EXPECT_TRUE(listed) << want;
    }
    ASSERT_EQ(names.size(), 9u) << "the other converter's full name is missing for " << n;
    for (const std::string& name : names) {
        for (const std::string& spelled : {name, lower(name)}) {
            SCOPED_TRACE(spelled);
            auto d = tool({"-f", spelled, "-t", "UTF-8"}, ebcdic);
            EXPECT_EQ(d.exit_code, 0) << d.err;
            EXPECT_TRUE(d.out == utf8) << "decode differs";
            auto e = tool({"-f", "utf8", "-t", spelled}, utf8);
            EXPECT_EQ(e.exit_code, 0) << e.err;
            EXPECT_TRUE(e.out == ebcdic) << "encode differs";
        }
    }
}

TEST_P(CliFamilyNames, ListedBothWays) {
    const std::string n = std::to_string(GetParam());
    auto r = tool({"-l"});
    EXPECT_EQ(r.exit_code, 0) << r.err;
    EXPECT_TRUE(contains(r.out, "IBM-CP" + n + " -> UTF-8")) << r.out;
    EXPECT_TRUE(contains(r.out, "UTF-8 -> IBM-CP" + n)) << r.out;
}

INSTANTIATE_TEST_SUITE_P(Pages, CliFamilyNames, testing::ValuesIn(family_pages()),
                         [](const testing::TestParamInfo<int>& i) {
                             return "cp" + std::to_string(i.param);
                         });

TEST(CliFamilyNames, UnknownPageListsTheConversionsThatExist) {
    auto r = tool({"-f", "IBM-CP9350", "-t", "UTF-8"}, "");
    EXPECT_NE(r.exit_code, 0);
    EXPECT_TRUE(contains(r.err, "unknown source encoding 'IBM-CP9350'")) << r.err;
    for (const int p : icvhost::pages()) {
        const std::string n = std::to_string(p);
        EXPECT_TRUE(contains(r.err, "IBM-CP" + n + " -> UTF-8")) << n << ": " << r.err;
        EXPECT_TRUE(contains(r.err, "UTF-8 -> IBM-CP" + n)) << n << ": " << r.err;
    }
}

}  // namespace
