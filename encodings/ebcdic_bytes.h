// The named bytes of code page 935 (EBCDIC, SO/SI shifted): the shift bytes,
// the space, the line ends, the replacement and the letters of the hex
// escapes "IL--XX" and "NI--XX". Depends on nothing, so that every layer
// (encodings, kernels, host, command line, Python extension) names them the
// same way.
#pragma once

namespace ebcdic {

inline constexpr unsigned char SO = 0x0E;  // shift out: double-byte mode follows
inline constexpr unsigned char SI = 0x0F;  // shift in: single-byte mode follows

// The single-byte space U+0020; in double-byte mode the pair SPACE SPACE is
// the ideographic space U+3000.
inline constexpr unsigned char SPACE = 0x40;

// Line ends: NL 0x15 is U+0085 and LF 0x25 is U+000A (swapped under the
// "newline = lf" option of the host and the front ends).
inline constexpr unsigned char NL = 0x15;
inline constexpr unsigned char LF = 0x25;

// '?': what the code page 935 target writes for a character it has no code for.
inline constexpr unsigned char QUESTION = 0x6F;

// Both bytes of a double-byte code lie in DBCS_FIRST..DBCS_LAST.
inline constexpr unsigned char DBCS_FIRST = 0x40;
inline constexpr unsigned char DBCS_LAST = 0xFE;
constexpr bool dbcs_byte(unsigned b) { return b >= DBCS_FIRST && b <= DBCS_LAST; }

// Letters of the hex escapes: the prefixes "IL--" / "NI--" and the digits.
inline constexpr unsigned char LETTER_I = 0xC9;
inline constexpr unsigned char LETTER_L = 0xD3;
inline constexpr unsigned char LETTER_N = 0xD5;
inline constexpr unsigned char HYPHEN = 0x60;
inline constexpr unsigned char DIGIT_0 = 0xF0;  // '0'-'9': 0xF0-0xF9
inline constexpr unsigned char UPPER_A = 0xC1;  // 'A'-'F': 0xC1-0xC6
inline constexpr unsigned char LOWER_A = 0x81;  // 'a'-'f': 0x81-0x86

// 0-15 for a hex digit ('0'-'9', 'A'-'F', 'a'-'f'), else -1.
constexpr int hex_value(unsigned b) {
    if (b >= DIGIT_0 && b <= DIGIT_0 + 9) return static_cast<int>(b - DIGIT_0);
    if (b >= UPPER_A && b <= UPPER_A + 5) return static_cast<int>(b - UPPER_A + 10);
    if (b >= LOWER_A && b <= LOWER_A + 5) return static_cast<int>(b - LOWER_A + 10);
    return -1;
}

// A byte that may belong to a hex escape: a prefix letter or a digit.
constexpr bool hex_escape_byte(unsigned b) {
    return b == LETTER_I || b == LETTER_L || b == LETTER_N || b == HYPHEN || hex_value(b) >= 0;
}

}  // namespace ebcdic
