// The module glue of the UTF-8 to code page 935 direction: the only place
// that knows this module pairs UTF-8 (source) with code page 935 (target).
#include "IBM-CP935-target.h"
#include "UTF-8.h"
#include "generic_loop.h"
#include "iconv_common_impl.h"

namespace {
constexpr generic_pairing utf8_to_cp935 =
    gi::direct_pairing<utf8_source, cp935_target>(&utf8_desc, &cp935_target_desc);
}  // namespace

conv_state* _icv_open(void) { return icv_open_pairing(&utf8_to_cp935); }
