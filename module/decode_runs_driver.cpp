// The driver of the decode runs: the choice of kernel, and the reader's
// state a run starts from and leaves.
#include "IBM-ES1301.h"
#include "decode_runs.h"

namespace decode_runs {

constinit runs_choice reader_state::choice{
    CPU_AVX2_BMI_CLMUL, CPU_AVX2_BMI_CLMUL | CPU_AVX512_BW | CPU_AVX512_VBMI2, &runs_build_path};

namespace {

// The reader's state word between characters in a mode, other bits kept.
es1301_states in_mode(es1301_states s, uint32_t mode) {
    s._cstate = mode == runs::MODE_DOUBLE ? es1301_mode::double_byte : es1301_mode::single_byte;
    s._rstate = s._cstate;
    s._sstate = mode == runs::MODE_DOUBLE ? es1301_shift::double_byte : es1301_shift::single_byte;
    return s;
}

}  // namespace

// Only from a state between characters.
bool reader_state::start(const conv_state* st, uint32_t* mode) {
    const es1301_states cur = es1301_block_of(st->from_enc_udata)->curr_states;
    if (cur._cstate == es1301_mode::single_byte && cur._rstate == es1301_mode::single_byte &&
        cur._sstate == es1301_shift::single_byte)
        *mode = runs::MODE_SINGLE;
    else if (cur._cstate == es1301_mode::double_byte && cur._rstate == es1301_mode::double_byte &&
             cur._sstate == es1301_shift::double_byte)
        *mode = runs::MODE_DOUBLE;
    else return false;
    return true;
}

// The state saved at the last character's start, and the state after it.
void reader_state::leave(conv_state* st, uint32_t mode, uint32_t mode_before_last) {
    es1301_udata* const u = es1301_block_of(st->from_enc_udata);
    const es1301_states cur = u->curr_states;
    u->saved_states = in_mode(cur, mode_before_last);
    u->curr_states = in_mode(cur, mode);
}

}  // namespace decode_runs
