// The table of the decode runs, built at compile time from the decode rows.
#include "IBM-ES1301.h"
#include "page_rows.h"
#include "decode_runs.h"

namespace decode_runs {

namespace {

constexpr uint32_t utf8_entry(uint32_t v) {
    if (v < 0x80) return v | 1u << 24;
    if (v < 0x800) return (0xC0 | v >> 6) | (0x80 | (v & 0x3F)) << 8 | 2u << 24;
    return (0xE0 | v >> 12) | (0x80 | ((v >> 6) & 0x3F)) << 8 | (0x80 | (v & 0x3F)) << 16 |
           3u << 24;
}

template <size_t N>
constexpr std::array<uint32_t, TABLE_SIZE> build_table(const std::array<code_pair, N>& rows) {
    std::array<uint32_t, TABLE_SIZE> t{};
    for (const code_pair& row : rows) {
        if (row.key <= 0xFF) {
            // The reader takes SO and SI as shift bytes, never as characters.
            if (row.key == ES1301_SO || row.key == ES1301_SI) continue;
            t[SINGLE_KEY | row.key] = utf8_entry(row.value);
        } else {
            t[row.key] = utf8_entry(row.value);
        }
    }
    return t;
}

template <size_t N>
constexpr bool rows_fit_table(const std::array<code_pair, N>& rows) {
    for (const code_pair& row : rows) {
        if (row.value > 0xFFFF) return false;  // forms of at most three bytes
        // Double-byte rows: lead and trail in 0x40-0xFE, so no key meets the
        // single-byte keys at lead 0x0E or a shift byte as trail.
        if (row.key > 0xFF && ((row.key >> 8) < 0x40 || (row.key >> 8) > 0xFE ||
                               (row.key & 0xFF) < 0x40 || (row.key & 0xFF) > 0xFE))
            return false;
    }
    return true;
}
static_assert(rows_fit_table(page_rows::decode),
              "every row must be representable in the runs table");

}  // namespace

alignas(64) constinit const std::array<uint32_t, TABLE_SIZE> table =
    build_table(page_rows::decode);

}  // namespace decode_runs
