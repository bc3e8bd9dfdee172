// The module's host-facing entry points: the six of icv/icv.h (declared
// there, through encoding_common.h) and what a glue builds them from.
#pragma once

#include "encoding_common.h"

struct generic_pairing;  // generic_iconv.h

// The body of a module glue's _icv_open: a converter of the glue's pairing
// (its two descriptors and direct-call loop), or (conv_state*)-1 with errno set.
ICV_HIDDEN conv_state* icv_open_pairing(const generic_pairing* pairing);
// Internal: _icv_iconvstr with its converter opened by open_attr instead of
// _icv_open_attr (the tests run the whole-buffer call on the descriptor loop).
ICV_HIDDEN size_t icv_iconvstr_with(conv_state* (*open_attr)(int, void*), const char* input,
                                    size_t* input_left, char* output, size_t* output_left,
                                    int flags);
