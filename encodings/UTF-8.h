// UTF-8: read in its well-formed one- to four-byte forms, written in the one-
// to six-byte forms; its inc is the UCS-4 value itself.
#pragma once

#include <cassert>
#include <cerrno>
#include <cstddef>
#include <cstring>

#include "encoding_common.h"

// The descriptor, exported by the modules that pair UTF-8.
extern "C" ICV_EXPORT const encoding_desc utf8_desc;

// Private state block: only the low 12 bits of the first word are state
// bits, and no UTF-8 operation reads them.
struct unicode_udata {
    uint32_t state;
    uint32_t reserved;
};
static_assert(sizeof(unicode_udata) == 8);

ICV_HIDDEN extern const uint32_t NON_ID_CHAR[1];
ICV_HIDDEN extern const int8_t number_of_bytes_in_utf8_char[256];

ICV_HIDDEN int init_unicode_udata(void** slot);
ICV_HIDDEN size_t read_utf8_char(conv_state* st, const unsigned char* inbuf, size_t inbytesleft,
                                 uint32_t* inc_out);
ICV_HIDDEN size_t read_utf8_wchar(conv_state* st, const unsigned char* inbuf, size_t inbytesleft,
                                  uint32_t* inc_out);
ICV_HIDDEN int output_utf8_char(conv_state* st, uint32_t inc, unsigned char* dst, size_t room);
ICV_HIDDEN int output_utf8_wchar(conv_state* st, uint32_t inc, unsigned char* dst, size_t room);
// inc -> UCS-4: the value itself (descriptor slot and direct calls).
inline int dummy_inc_to_ucs4(uint32_t* ucs4_out, int32_t* ucs4_len_out, uint32_t inc) {
    if (inc == INC_NONE) return -1;
    *ucs4_out = inc;
    *ucs4_len_out = VALUE_BYTES;
    return VALUE_BYTES;
}
// UCS-4 -> inc: the value itself (descriptor slot and direct calls).
inline int dummy_ucs4_to_inc(uint32_t* inc_out, const uint32_t* ucs4, int32_t ucs4_len) {
    assert(ucs4_len == VALUE_BYTES);
    (void)ucs4_len;
    *inc_out = ucs4[0];
    return VALUE_BYTES;
}
ICV_HIDDEN int ascii_hex_to_int(uint32_t inc);

// The reader, inline so that a conversion loop can call it directly (the
// descriptor's read_utf8_char is this function). It accepts exactly the
// well-formed forms: one to four bytes, no overlong form, no surrogate
// (U+D800-U+DFFF), nothing above U+10FFFF. Noncharacters such as U+FFFE are
// valid values and are accepted.
//
// EILSEQ counts one bad character as a whole: a lead byte 80-C1 or FE-FF
// counts 1; a form of the right shape whose value is not allowed (lead
// F5-FD, or a second byte outside the well-formed range after E0, ED, F0,
// F4) counts its full length, 2-6, so that one surrogate or one overlong form
// is one bad character for discard, substitution and the hex form alike. A
// byte that is not a continuation byte where one is due is counted with the
// bytes before it. Input that ends inside a form is EINVAL (returning 0),
// even where no completion could be valid: how many bytes the bad form
// covers depends on the bytes still to come, and a count must not depend on
// where the input was cut.
ICV_ALWAYS_INLINE size_t utf8_read_char(conv_state* st, const unsigned char* inbuf,
                                        size_t inbytesleft, uint32_t* inc_out) {
    assert(st != nullptr && inbuf != nullptr && inbytesleft != 0 && st->_errno == 0);
    const unsigned b0 = inbuf[0];
    if (b0 < 0x80) {
        *inc_out = b0;
        return 1;
    }
    const int n = number_of_bytes_in_utf8_char[b0];
    if (n < 0) {
        st->_errno = EILSEQ;
        return 1;
    }
    if (inbytesleft == 1) {
        st->_errno = EINVAL;
        return 0;
    }
    const unsigned b1 = inbuf[1];
    if ((b1 & 0xC0) != 0x80) {
        st->_errno = EILSEQ;
        return 2;
    }
    // After these leads the full continuation range would reach an overlong
    // form, a surrogate or a value above U+10FFFF.
    bool bad = b0 > 0xF4;
    switch (b0) {
        case 0xE0: bad = b1 < 0xA0; break;
        case 0xED: bad = b1 > 0x9F; break;
        case 0xF0: bad = b1 < 0x90; break;
        case 0xF4: bad = b1 > 0x8F; break;
        default: break;
    }
    static constexpr unsigned char first_mask[7] = {0, 0, 0x1F, 0x0F, 0x07, 0x03, 0x01};
    uint32_t v = ((b0 & first_mask[n]) << 6) | (b1 & 0x3F);
    for (int k = 2; k < n; ++k) {
        if (static_cast<size_t>(k) == inbytesleft) {
            st->_errno = EINVAL;
            return 0;
        }
        const unsigned b = inbuf[k];
        if ((b & 0xC0) != 0x80) {
            st->_errno = EILSEQ;
            return static_cast<size_t>(k) + 1;
        }
        v = (v << 6) | (b & 0x3F);
    }
    if (bad) {
        st->_errno = EILSEQ;
        return static_cast<size_t>(n);
    }
    *inc_out = v;
    return static_cast<size_t>(n);
}

// The writer, inline so that a conversion loop can call it directly.
ICV_ALWAYS_INLINE int utf8_write_char(conv_state* st, uint32_t inc, unsigned char* dst,
                                      size_t room) {
    int n;
    if (inc < 0x80) {
        n = 1;
    } else if (inc < 0x800) {
        n = 2;
    } else if (inc < 0x10000) {
        n = 3;
    } else if (inc < 0x200000) {
        n = 4;
    } else if (inc < 0x4000000) {
        n = 5;
    } else if (inc < 0x80000000u) {
        n = 6;
    } else {
        return 0;  // no form: the engine drops the character
    }
    // Room is checked before anything is stored, so a form that does not
    // fit leaves the output untouched.
    if (static_cast<size_t>(n) > room) {
        st->_errno = E2BIG;
        return 0;
    }
    switch (n) {
        case 1: dst[0] = static_cast<unsigned char>(inc); break;
        case 2:
            dst[0] = static_cast<unsigned char>(0xC0 | (inc >> 6));
            dst[1] = static_cast<unsigned char>(0x80 | (inc & 0x3F));
            break;
        case 3:
            dst[0] = static_cast<unsigned char>(0xE0 | (inc >> 12));
            dst[1] = static_cast<unsigned char>(0x80 | ((inc >> 6) & 0x3F));
            dst[2] = static_cast<unsigned char>(0x80 | (inc & 0x3F));
            break;
        default: {
            static constexpr unsigned char lead[7] = {0, 0, 0, 0, 0xF0, 0xF8, 0xFC};
            for (int k = n - 1; k > 0; --k) {
                dst[k] = static_cast<unsigned char>(0x80 | (inc & 0x3F));
                inc >>= 6;
            }
            dst[0] = static_cast<unsigned char>(lead[n] + inc);
        }
    }
    return n;
}

// The operations a direct-call conversion loop takes for UTF-8 as the
// source and as the target: the same functions its descriptor slots are
// (the bytes reader; the wide form is the descriptor loop's). No state to
// restore.
struct utf8_source {
    static constexpr std::nullptr_t save = nullptr;
    static constexpr std::nullptr_t restore = nullptr;
    static constexpr auto read = utf8_read_char;
    static constexpr auto to_ucs4 = dummy_inc_to_ucs4;
};
struct utf8_target {
    static constexpr std::nullptr_t save = nullptr;
    static constexpr std::nullptr_t restore = nullptr;
    static constexpr auto output = utf8_write_char;
    static constexpr auto from_ucs4 = dummy_ucs4_to_inc;
};
