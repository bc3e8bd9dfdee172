// Converters assembled by the engine tests: a record filled by hand from
// descriptors, opened and closed through the engine, plus small descriptors
// that give the engine what the module's own pairing never does.
#pragma once

#include <cstddef>
#include <cstdint>
#include <initializer_list>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "IBM-CP935.h"
#include "UTF-8.h"
#include "encoding_common.h"
#include "test_core.h"

namespace engine_test {

using namespace test_core;

// UTF-8 bytes with a tiny repertoire: from_ucs4 knows ASCII and U+00E9 only,
// so every other character is non-identical. Reads and writes like UTF-8
// (wide forms included); replacement "?"; has a private block.
extern const encoding_desc mini_desc;
bool mini_has(uint32_t ucs4);

// An ASCII source whose reader keeps no raw-byte record and takes the byte
// 0xFF with the (up to) 39 bytes after it as one illegal 40-byte character,
// and 0xFE likewise as one 40-byte U+4E2D.
extern const encoding_desc long_char_desc;
constexpr size_t LONG_CHAR_BYTES = 40;

struct Result {
    size_t ret = 0;       // the call's result
    int err = 0;          // errno after the call (0 when it succeeded)
    std::string out;      // bytes written
    size_t consumed = 0;  // input bytes consumed
};

// One converter: a calloc'ed record, the caller sets its fields before open.
class Converter {
  public:
    Converter(const encoding_desc* from, const encoding_desc* to);
    ~Converter();
    Converter(const Converter&) = delete;
    Converter& operator=(const Converter&) = delete;

    conv_state* st;

    // generic_iconv_open_with(st, path); null path: no library.
    int open(const char* translit_path = nullptr);
    // _generic_iconv_close (once; the destructor closes an open converter).
    void close();

    // One call with input, an output buffer of exactly `room` bytes.
    Result convert(std::string_view in, size_t room = 4096);
    // The flush with an output buffer of `room` bytes.
    Result flush(size_t room = 4096);

  private:
    bool open_ = false;
};

// One call of a scripted run: with input, or the flush when there is none.
constexpr size_t kAll = static_cast<size_t>(-1);
struct Step {
    std::optional<std::string> input;
    std::string out;         // bytes written
    int err = 0;             // errno of a failed call, 0 for success
    size_t room = 256;       // output room
    size_t consumed = kAll;  // kAll: all of the input on success, none on failure
    size_t ret = 0;          // result of a successful call
};
// Runs the steps in order on c, checking each.
void run_steps(Converter& c, const std::vector<Step>& steps);

}  // namespace engine_test
