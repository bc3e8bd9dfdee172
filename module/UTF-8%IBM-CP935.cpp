// The module glue of the encode direction: the only place that knows this
// module pairs UTF-8 (source) with code page 935 (target), with the encode
// runs in front of the direct-call loop.
#include "IBM-CP935-encode.h"
#include "UTF-8.h"
#include "encode_runs.h"
#include "generic_loop.h"
#include "iconv_common_impl.h"

namespace {

constexpr generic_pairing encode_pairing =
    gi::runs_pairing<encode_runs::driver, utf8_source, cp935_target>(&utf8_desc,
                                                                     &cp935_encode_desc);

}  // namespace

conv_state* _icv_open(void) { return icv_open_pairing(&encode_pairing); }
