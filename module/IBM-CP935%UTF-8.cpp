// The module glue: the only place that knows this module pairs code page 935
// (source) with UTF-8 (target).
#include "IBM-CP935.h"
#include "IBM-ES1301.h"
#include "UTF-8.h"
#include "cp935_utf8_runs.h"
#include "generic_loop.h"
#include "iconv_common_impl.h"

namespace {

// Whole runs first where that cannot be told apart; the per-character loop
// goes on from the last character they converted.
size_t convert_cp935_to_utf8(conv_state* st, const char** inbuf, size_t* inbytesleft, char** outbuf,
                             size_t* outbytesleft) {
    cp935_utf8_runs(st, inbuf, inbytesleft, outbuf, outbytesleft);
    return gi::convert<gi::direct_source<es1301_source>, gi::direct_target<utf8_target>>(
        st, inbuf, inbytesleft, outbuf, outbytesleft);
}

constexpr generic_pairing cp935_to_utf8 = {&cp935_desc, &utf8_desc, convert_cp935_to_utf8};

}  // namespace

conv_state* _icv_open(void) { return icv_open_pairing(&cp935_to_utf8); }
