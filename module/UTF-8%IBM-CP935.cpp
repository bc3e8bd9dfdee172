// The module glue of the UTF-8 to code page 935 direction: the only place
// that knows this module pairs UTF-8 (source) with code page 935 (target),
// through its pairing with the run kernels (module/utf8_cp935_runs.cpp).
#include "iconv_common_impl.h"
#include "utf8_cp935_runs.h"

conv_state* _icv_open(void) { return icv_open_pairing(&utf8_to_cp935_pairing); }
