// The lookups of a code page, built at compile time from its generated rows
// (one sorted array of code_pair per direction, e.g. module/cp935_rows.h):
// a direct index by key, one load per character instead of a search. The
// value type is the index's parameter, so a code page whose values go above
// U+FFFF takes a wider one.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <limits>

#include "encoding_common.h"

// Keys below Size, each to its row's value; `none` where there is no row.
template <class Value, uint32_t Size>
struct code_page_index {
    static constexpr Value none = std::numeric_limits<Value>::max();
    static constexpr uint32_t size = Size;
    std::array<Value, Size> at;

    ICV_ALWAYS_INLINE bool lookup(uint32_t key, uint32_t* value) const {
        if (key >= Size) return false;
        const Value v = at[key];
        if (v == none) return false;
        *value = v;
        return true;
    }
};

// Whether every row fits the index: its key below Size, its value below none.
template <class Index, size_t N>
constexpr bool rows_fit(const std::array<code_pair, N>& rows) {
    for (const code_pair& row : rows)
        if (row.key >= Index::size || row.value >= Index::none) return false;
    return true;
}

template <class Index, size_t N>
constexpr Index index_rows(const std::array<code_pair, N>& rows) {
    Index index{};
    for (auto& v : index.at) v = Index::none;
    for (const code_pair& row : rows)
        index.at[row.key] = static_cast<decltype(Index::none)>(row.value);
    return index;
}
