// UTF-8 reader, writer and descriptor.
#include "UTF-8.h"

#include <cassert>
#include <cerrno>
#include <cstdlib>
#include <cstring>

// Supplies UTF-8 to the conversion engine as one table of constants and function pointers,
// utf8_desc. The byte reader and writer forward to the inline versions in the header, while the
// wide forms copy four bytes in host order. Since an inc is the UCS-4 value itself, no mapping
// tables are needed and no shift state has to be saved or reset.
const uint32_t NON_ID_CHAR[1] = {0xFFFD};

namespace {
// This encoding's own "NI--" and "IL--" in its incs.
const uint32_t GENERIC_NON_ID_UCS4_REPLACE_PREFIX[4] = {0x4E, 0x49, 0x2D, 0x2D};
const uint32_t GENERIC_ILLEGAL_UCS4_REPLACE_PREFIX[4] = {0x49, 0x4C, 0x2D, 0x2D};

// Negative marks a byte that cannot start a form: continuation bytes 80-BF, C0 and C1 (overlong
// only), FE and FF. F5-FD keep their nominal lengths so the reader can count the whole bad form.
constexpr int8_t utf8_length_of(unsigned b) {
    return b < 0x80   ? 1
           : b < 0xC2 ? -2
           : b < 0xE0 ? 2
           : b < 0xF0 ? 3
           : b < 0xF8 ? 4
           : b < 0xFC ? 5
           : b < 0xFE ? 6
                      : -2;
}
}  // namespace

#define L4(b) utf8_length_of(b), utf8_length_of(b + 1), utf8_length_of(b + 2), utf8_length_of(b + 3)
#define L16(b) L4(b), L4(b + 4), L4(b + 8), L4(b + 12)
#define L64(b) L16(b), L16(b + 16), L16(b + 32), L16(b + 48)
// Indexed by lead byte; the nested macros add offsets up to L64(192), whose last entry is 192 + 48
// + 12 + 3 = 255.
const int8_t number_of_bytes_in_utf8_char[256] = {L64(0), L64(64), L64(128), L64(192)};
#undef L64
#undef L16
#undef L4

int init_unicode_udata(void** slot) {
    if (*slot == nullptr) {
        void* p = std::malloc(sizeof(unicode_udata));
        if (p == nullptr) {
            errno = ENOMEM;
            return -1;
        }
        std::memset(p, 0, sizeof(unicode_udata));
        *slot = p;
    }
    // Also runs for a block that already exists, so a repeated call resets the low 12 bits and
    // keeps the others.
    static_cast<unicode_udata*>(*slot)->state &= ~0xFFFu;
    return 1;
}

size_t read_utf8_char(conv_state* st, const unsigned char* inbuf, size_t inbytesleft,
                      uint32_t* inc_out) {
    return utf8_read_char(st, inbuf, inbytesleft, inc_out);
}

size_t read_utf8_wchar(conv_state* st, const unsigned char* inbuf, size_t inbytesleft,
                       uint32_t* inc_out) {
    assert(st != nullptr && inbuf != nullptr && inbytesleft != 0);
    if (inbytesleft < 4) {
        st->_errno = EINVAL;
        return inbytesleft;
    }
    uint32_t w;
    // memcpy because inbuf need not be aligned for uint32_t.
    std::memcpy(&w, inbuf, 4);
    if (w == 0xFFFE || w == 0xFFFF) {
        st->_errno = EILSEQ;
        return 4;
    }
    *inc_out = w;
    return 4;
}

int output_utf8_char(conv_state* st, uint32_t inc, unsigned char* dst, size_t room) {
    return utf8_write_char(st, inc, dst, room);
}

int output_utf8_wchar(conv_state* st, uint32_t inc, unsigned char* dst, size_t room) {
    if (room < 4) {
        st->_errno = E2BIG;
        return 0;
    }
    std::memcpy(dst, &inc, 4);
    return 4;
}

// Example: 0x63 ('c') gives 0x63 - 0x61 + 10 = 12.
int ascii_hex_to_int(uint32_t inc) {
    if (inc >= 0x30 && inc <= 0x39) return static_cast<int>(inc - 0x30);
    if (inc >= 0x41 && inc <= 0x46) return static_cast<int>(inc - 0x41 + 10);
    if (inc >= 0x61 && inc <= 0x66) return static_cast<int>(inc - 0x61 + 10);
    return -1;
}

// Initialised by position, so the entries must follow the field order of encoding_desc.
extern "C" const encoding_desc utf8_desc = {
    NON_ID_CHAR,
    sizeof(NON_ID_CHAR),
    GENERIC_NON_ID_UCS4_REPLACE_PREFIX,
    sizeof(GENERIC_NON_ID_UCS4_REPLACE_PREFIX),
    GENERIC_ILLEGAL_UCS4_REPLACE_PREFIX,
    sizeof(GENERIC_ILLEGAL_UCS4_REPLACE_PREFIX),
    ascii_hex_to_int,
    init_unicode_udata,
    nullptr,
    nullptr,
    read_utf8_char,
    read_utf8_wchar,
    output_utf8_char,
    output_utf8_wchar,
    nullptr,
    dummy_inc_to_ucs4,
    dummy_ucs4_to_inc,
};
