// The driver of the encode runs: the choice of kernel, and the writer's
// state a run starts from and leaves.
#include "IBM-ES1301.h"
#include "encode_runs.h"

namespace encode_runs {

constinit runs_choice writer_state::choice{
    CPU_NEVER, CPU_AVX512_BW | CPU_AVX512_VBMI | CPU_AVX512_VBMI2, &runs_build_path};

namespace {

es1301_states with_shift(es1301_states s, uint32_t mode) {
    s._sstate = mode == runs::MODE_DOUBLE ? es1301_shift::double_byte : es1301_shift::single_byte;
    return s;
}

}  // namespace

// From a shift state the writer goes on from, not from a restored pair that
// is still open.
bool writer_state::start(const conv_state* st, uint32_t* mode) {
    const es1301_states cur = es1301_block_of(st->to_enc_udata)->curr_states;
    if (cur._sstate == es1301_shift::single_byte) *mode = runs::MODE_SINGLE;
    else if (cur._sstate == es1301_shift::double_byte) *mode = runs::MODE_DOUBLE;
    else return false;
    return cur._cstate != es1301_mode::trail_due;
}

// The writer's state saved before the last character's output, and the
// state after it.
void writer_state::leave(conv_state* st, uint32_t mode, uint32_t mode_before_last) {
    es1301_udata* const u = es1301_block_of(st->to_enc_udata);
    const es1301_states cur = u->curr_states;
    u->saved_states = with_shift(cur, mode_before_last);
    u->curr_states = with_shift(cur, mode);
}

}  // namespace encode_runs
