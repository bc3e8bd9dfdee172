// The module glue of the decode direction: the only place that knows this
// module pairs code page 935 (source) with UTF-8 (target), with the decode
// runs in front of the direct-call loop.
#include "IBM-CP935.h"
#include "UTF-8.h"
#include "decode_runs.h"
#include "generic_loop.h"
#include "iconv_common_impl.h"

namespace {

constexpr generic_pairing decode_pairing =
    gi::runs_pairing<decode_runs::driver, cp935_source, utf8_target>(&cp935_desc, &utf8_desc);

}  // namespace

conv_state* _icv_open(void) { return icv_open_pairing(&decode_pairing); }
