// The code units of a Python str (1, 2 or 4 bytes each, as the str stores
// them) written as UTF-8, the input of the encoding module: lone surrogates
// in their three-byte form (which the module rejects as invalid input, so
// the error handlers see them), optionally with the two EBCDIC line ends
// U+000A and U+0085 swapped. Free of Python.
#pragma once

#include <cstddef>
#include <cstdint>

namespace cp935py {

// Most UTF-8 bytes a code unit of unit_size bytes can need.
constexpr size_t utf8_max_per_unit(int unit_size) {
    return unit_size == 1 ? 2 : unit_size == 2 ? 3 : 4;
}
// The vector transcoders store whole registers: dst needs this much room
// past the most the units can need.
constexpr size_t kUtf8Slack = 64;

// The ways of transcoding; the widest the CPU has is chosen at load time.
enum class Utf8Impl : int { kScalar = 0, kAvx2 = 1, kAvx512 = 2 };
constexpr int kUtf8Impls = 3;
bool utf8_impl_available(Utf8Impl impl);
Utf8Impl utf8_best_impl();
const char* utf8_impl_name(Utf8Impl impl);

// units[0..n) of unit_size bytes into dst, which has room for
// n * utf8_max_per_unit(unit_size) + kUtf8Slack bytes. Returns the bytes
// written. lf: U+000A and U+0085 swapped.
size_t units_to_utf8(const void* units, int unit_size, size_t n, bool lf, unsigned char* dst);
size_t units_to_utf8_with(Utf8Impl impl, const void* units, int unit_size, size_t n, bool lf,
                          unsigned char* dst);

}  // namespace cp935py
