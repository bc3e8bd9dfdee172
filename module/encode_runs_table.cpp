// The table of the encode runs, built at compile time from the encode rows.
#include "page_rows.h"
#include "encode_runs.h"

namespace encode_runs {

namespace {

template <size_t N>
constexpr std::array<uint16_t, TABLE_STORAGE> build_table(const std::array<code_pair, N>& rows) {
    std::array<uint16_t, TABLE_STORAGE> t{};
    for (auto& e : t) e = NO_CODE;
    for (const code_pair& row : rows)
        t[row.key] =
            row.value <= 0xFF ? mem16(row.value, 0) : mem16(row.value >> 8, row.value & 0xFF);
    return t;
}

template <size_t N>
constexpr bool rows_fit_table(const std::array<code_pair, N>& rows) {
    for (const code_pair& row : rows) {
        if (row.key >= TABLE_SIZE) return false;
        // The writer takes a code with any bit in 0xFF00 as double-byte: the
        // table's single-byte forms are exactly the codes below 0x100, and
        // a double-byte trail byte must not be 0 nor its lead 0xFF.
        if (row.value > 0xFF && ((row.value & 0xFF) == 0 || (row.value >> 8) == 0xFF)) return false;
        if (row.value > 0xFFFF) return false;
    }
    return true;
}
static_assert(rows_fit_table(page_rows::encode),
              "every row must be representable in the runs table");

}  // namespace

alignas(64) constinit const std::array<uint16_t, TABLE_STORAGE> table =
    build_table(page_rows::encode);

}  // namespace encode_runs
