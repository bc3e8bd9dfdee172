// What the front ends (the command line, the Python codec, the Dask tool)
// share about driving a converter: the direction of a conversion, and how a
// user's choice for illegal input becomes the converter's behaviour word.
#pragma once

#include <optional>
#include <string_view>

namespace icvhost {

// The two conversions of this project, named by what they do to code page 935.
enum class Direction {
    kDecode,  // code page 935 -> UTF-8 (IBM-CP935%UTF-8)
    kEncode,  // UTF-8 -> code page 935 (UTF-8%IBM-CP935)
};

// The direction of a module named "<FROM>%<TO>" (case-insensitive):
// decoding when FROM is a code page (IBM-CP935, IBM-CPN), encoding when TO
// is; nullopt otherwise.
std::optional<Direction> direction_of(std::string_view module_name);

// The code page N of a module named "IBM-CPN%<TO>" or "<FROM>%IBM-CPN"
// (case-insensitive, N a known page); nullopt otherwise.
std::optional<int> module_page(std::string_view module_name);

// What becomes of an illegal character and, encoding, of one that code page
// 935 lacks (a non-identical one).
enum class OnError {
    kStop,        // illegal: the conversion stops (EILSEQ); lacking: the module's '?'
    kOmit,        // both dropped (iconv -c, Python's "ignore")
    kSubstitute,  // illegal: the target's replacement (U+FFFD, or 0x6F '?'); lacking: '?'
    kHex,         // both written as "IL--XX" / "NI--XX", one per source byte
};

struct Policy {
    OnError on_error = OnError::kStop;
    // "IL--XX" and "NI--XX" in the input become the byte XX again.
    bool restore = false;
    // Encoding: characters code page 935 lacks through the transliteration
    // library before '?' (ignored when decoding).
    bool translit = false;
};

// The behaviour word of a converter that carries out policy p itself. The
// bits for characters the target lacks are set in both directions: decoding
// meets no such character, so they change nothing there.
int behavior_word(Direction direction, const Policy& p);

// The part of behavior_word for illegal input alone: what a stream that
// steps over each illegal character itself switches on for it.
int illegal_bits(OnError on_error);

}  // namespace icvhost
