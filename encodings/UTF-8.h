// UTF-8 in the one- to six-byte forms; its inc is the UCS-4 value itself.
#pragma once

#include "encoding_common.h"

ICV_HIDDEN extern const uint32_t NON_ID_CHAR[1];
ICV_HIDDEN extern const int8_t number_of_bytes_in_utf8_char[256];

ICV_HIDDEN int init_unicode_udata(void** slot);
ICV_HIDDEN size_t read_utf8_char(conv_state* st, const unsigned char* inbuf, size_t inbytesleft,
                                 uint32_t* inc_out);
ICV_HIDDEN size_t read_utf8_wchar(conv_state* st, const unsigned char* inbuf, size_t inbytesleft,
                                  uint32_t* inc_out);
ICV_HIDDEN int output_utf8_char(conv_state* st, uint32_t inc, unsigned char* dst, size_t room);
ICV_HIDDEN int output_utf8_wchar(conv_state* st, uint32_t inc, unsigned char* dst, size_t room);
ICV_HIDDEN int dummy_inc_to_ucs4(uint32_t* ucs4_out, int32_t* ucs4_len_out, uint32_t inc);
ICV_HIDDEN int dummy_ucs4_to_inc(uint32_t* inc_out, const uint32_t* ucs4, int32_t ucs4_len);
ICV_HIDDEN int ascii_hex_to_int(uint32_t inc);
