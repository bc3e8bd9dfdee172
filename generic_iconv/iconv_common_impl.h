// The module's host-facing entry points (C ABI).
#pragma once

#include "encoding_common.h"

struct generic_pairing;  // generic_iconv.h

extern "C" {
ICV_EXPORT conv_state* _icv_open(void);
ICV_EXPORT conv_state* _icv_open_attr(int flags, void* reserved);
ICV_EXPORT void _icv_close(conv_state* cd);
ICV_EXPORT size_t _icv_iconv(conv_state* cd, const char** inbuf, size_t* inbytesleft, char** outbuf,
                             size_t* outbytesleft);
ICV_EXPORT int _icv_iconvctl(conv_state* cd, int request, void* arg);
ICV_EXPORT size_t _icv_iconvstr(const char* input, size_t* input_left, char* output,
                                size_t* output_left, int flags);
}

// The body of a module glue's _icv_open: a converter of the glue's pairing
// (its two descriptors and direct-call loop), or (conv_state*)-1 with errno set.
ICV_HIDDEN conv_state* icv_open_pairing(const generic_pairing* pairing);
// Internal: _icv_iconvstr with its converter opened by open_attr instead of
// _icv_open_attr (the tests run the whole-buffer call on the descriptor loop).
ICV_HIDDEN size_t icv_iconvstr_with(conv_state* (*open_attr)(int, void*), const char* input,
                                    size_t* input_left, char* output, size_t* output_left,
                                    int flags);
