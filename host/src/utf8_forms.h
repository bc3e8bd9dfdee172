// The shapes of UTF-8 forms as the modules' reader reads them, for the
// library's sources that look at UTF-8 input (the stream, the splitter).
#pragma once

#include <cstddef>

namespace icvhost {

inline bool utf8_continuation(unsigned char b) { return (b & 0xC0) == 0x80; }

// Bytes of the form a UTF-8 lead byte b begins (the reader's shapes, up to
// 6 bytes); 0 for a byte that begins none and is illegal by itself.
inline size_t utf8_form_length(unsigned char b) {
    if (b >= 0xC2 && b <= 0xDF) return 2;
    if (b >= 0xE0 && b <= 0xEF) return 3;
    if (b >= 0xF0 && b <= 0xF7) return 4;
    if (b >= 0xF8 && b <= 0xFB) return 5;
    if (b >= 0xFC && b <= 0xFD) return 6;
    return 0;
}

}  // namespace icvhost
