// The pages of the table tests: each page's generated rows (module/cpN_rows.h),
// its rules file and the names its peers give it. A page is a parameter of
// the tests (INSTANTIATE_TEST_SUITE_P over kPages).
#pragma once

#include <array>
#include <cstddef>
#include <ostream>
#include <set>
#include <span>
#include <string>

#include "cp1364_rows.h"
#include "cp1371_rows.h"
#include "cp1388_rows.h"
#include "cp930_rows.h"
#include "cp933_rows.h"
#include "cp935_rows.h"
#include "cp937_rows.h"
#include "cp939_rows.h"
#include "encoding_common.h"

namespace table_pages {

struct Page {
    int number;
    std::span<const code_pair> decode;  // inc -> value, by inc
    std::span<const code_pair> encode;  // value -> inc, by value
    std::string rules;                  // the rules file

    std::string glibc() const { return "IBM" + std::to_string(number); }
    std::string icu() const { return "ibm-" + std::to_string(number); }
};

inline std::string family_rules(int page) {
    return std::string(CP935_SOURCE_DIR) + "/scripts/rules/cp" + std::to_string(page) +
           "_rules.txt";
}
inline std::string rules_dir() { return std::string(CP935_SOURCE_DIR) + "/scripts/rules"; }

inline const std::array<Page, 8>& pages() {
    static const std::array<Page, 8> all = {{
        {935, cp935_rows::decode, cp935_rows::encode,
         CP935_TABLE_RULES},
        {1388, cp1388_rows::decode, cp1388_rows::encode, family_rules(1388)},
        {937, cp937_rows::decode, cp937_rows::encode, family_rules(937)},
        {933, cp933_rows::decode, cp933_rows::encode, family_rules(933)},
        {930, cp930_rows::decode, cp930_rows::encode, family_rules(930)},
        {939, cp939_rows::decode, cp939_rows::encode, family_rules(939)},
        {1364, cp1364_rows::decode, cp1364_rows::encode, family_rules(1364)},
        {1371, cp1371_rows::decode, cp1371_rows::encode, family_rules(1371)},
    }};
    return all;
}

// The single-byte codes of 0x40-0xFE with a row in the page.
inline std::set<unsigned> single_byte_rows(const Page& page) {
    std::set<unsigned> s;
    for (const code_pair& p : page.decode)
        if (p.key >= 0x40 && p.key <= 0xFE) s.insert(p.key);
    return s;
}

// The single-byte codes of 0x40-0xFE with a row in exactly one of the page
// and code page 935 (the splitter's "SI y" rule takes y from the page's).
inline std::string single_bytes_unlike_935(const Page& page) {
    const std::set<unsigned> mine = single_byte_rows(page), cp935 = single_byte_rows(pages()[0]);
    std::string s;
    for (unsigned y = 0x40; y <= 0xFE; ++y)
        if (mine.count(y) != cp935.count(y)) s += char(y);
    return s;
}

// A double-byte code of the page (one with a row).
inline uint32_t some_double_byte(const Page& page) { return page.decode[page.decode.size() / 2].key; }

// gtest names and prints a page by its number.
inline std::ostream& operator<<(std::ostream& os, const Page& p) { return os << "cp" << p.number; }
struct PageName {
    template <class Info>
    std::string operator()(const Info& info) const {
        return "cp" + std::to_string(info.param.number);
    }
};

}  // namespace table_pages
