// The code page 935 writer and its shift reset, called directly on a target
// block made by the encoding's own init.
#include <gtest/gtest.h>

#include <cerrno>
#include <cstdlib>
#include <string>
#include <vector>

#include "IBM-ES1301.h"
#include "engine_support.h"

using namespace engine_test;

namespace {

// Runs short lists of writes and resets against the code page 935 writer and checks each call's
// result, error, bytes and shift state. The block that the init makes in the constructor carries
// the shift state from call to call, starting at 1 (single-byte mode) and going to 2 in
// double-byte mode, so the order of a list matters. The destructor releases the block with free.
struct Writer {
    conv_state st{};
    Writer() { EXPECT_EQ(init_es1301_udata(&st.to_enc_udata), 1); }
    ~Writer() { std::free(st.to_enc_udata); }
    uint32_t sstate() const {
        return static_cast<uint32_t>(
            static_cast<es1301_udata*>(st.to_enc_udata)->curr_states._sstate);
    }
};

// One operation: write inc (or reset when is_reset) with `room` bytes.
struct Op {
    bool is_reset;
    uint32_t inc;
    size_t room;
    std::string out;  // bytes written
    int result;
    int err;
    uint32_t sstate;  // afterwards
};
constexpr bool W = false, RESET = true;

// One Writer serves the whole list, so each operation starts in the shift state the one before it
// left.
void run_ops(const char* name, const std::vector<Op>& ops) {
    SCOPED_TRACE(name);
    Writer w;
    for (size_t i = 0; i < ops.size(); ++i) {
        const Op& op = ops[i];
        SCOPED_TRACE(testing::Message() << "op " << i);
        // Cleared before each operation, because a reset with an error still pending writes
        // nothing and returns 0.
        w.st._errno = 0;
        // A canary after the room: nothing is ever written past it.
        std::vector<unsigned char> buf(op.room + 1, 0xAA);
        const int r = op.is_reset ? reset_es1301_shift_state(&w.st, buf.data(), op.room)
                                  : output_es1301_char(&w.st, op.inc, buf.data(), op.room);
        EXPECT_EQ(r, op.result);
        EXPECT_EQ(w.st._errno, op.err);
        EXPECT_EQ(std::string(reinterpret_cast<const char*>(buf.data()), r > 0 ? r : 0), op.out);
        // Starts after the reported bytes: with room 2 and result 1, byte 1 and the canary at 2
        // must still be 0xAA. After a refused call it starts at 0, so a stray shift byte would
        // show.
        for (size_t k = r > 0 ? static_cast<size_t>(r) : 0; k <= op.room; ++k)
            EXPECT_EQ(buf[k], 0xAA) << "byte " << k << " touched";
        EXPECT_EQ(w.sstate(), op.sstate);
    }
}

TEST(EngineCp935Writer, ShiftBytesWhereTheModeChanges) {
    run_ops("single byte", {{W, 0xC1, 1, B({0xC1}), 1, 0, 1}});
    // Only a change of mode costs a shift byte: 0x4E4E from single-byte mode takes 0E 4E 4E,
    // 0x4E4F then takes just its two bytes, and 0xC1 takes 0F C1.
    run_ops("into and out of double-byte mode", {{W, 0x4E4E, 3, B({0x0E, 0x4E, 0x4E}), 3, 0, 2},
                                                 {W, 0x4E4F, 2, B({0x4E, 0x4F}), 2, 0, 2},
                                                 {W, 0xC1, 2, B({0x0F, 0xC1}), 2, 0, 1},
                                                 {W, 0xC2, 1, B({0xC2}), 1, 0, 1}});
    // Bits 8-15 decide the mode; bits 16-31 play no part.
    run_ops("which bits count", {{W, 0x00, 1, B({0x00}), 1, 0, 1},
                                 {W, 0x0100, 3, B({0x0E, 0x01, 0x00}), 3, 0, 2},
                                 {W, 0x12345, 2, B({0x23, 0x45}), 2, 0, 2},
                                 {W, 0x10041, 2, B({0x0F, 0x41}), 2, 0, 1}});
}

TEST(EngineCp935Writer, NoRoomLeavesTheShiftStateUnchanged) {
    run_ops("SO and pair in 2 bytes",
            {{W, 0x4E4E, 2, "", 0, E2BIG, 1}, {W, 0x4E4E, 3, B({0x0E, 0x4E, 0x4E}), 3, 0, 2}});
    // In state 2 the byte C1 needs room for 0F C1. Refused with one byte, it leaves state 2, so
    // the last operation still writes the SI.
    run_ops("SI and byte in 1 byte", {{W, 0x4E4E, 3, B({0x0E, 0x4E, 0x4E}), 3, 0, 2},
                                      {W, 0xC1, 1, "", 0, E2BIG, 2},
                                      {W, 0x4E4F, 1, "", 0, E2BIG, 2},
                                      {W, 0xC1, 2, B({0x0F, 0xC1}), 2, 0, 1}});
    run_ops("no room at all", {{W, 0xC1, 0, "", 0, E2BIG, 1}});
}

TEST(EngineCp935Writer, ResetWritesSiOnlyInDoubleByteMode) {
    run_ops("single-byte mode: nothing", {{RESET, 0, 1, "", 0, 0, 1}, {RESET, 0, 0, "", 0, 0, 1}});
    run_ops("double-byte mode", {{W, 0x4E4E, 3, B({0x0E, 0x4E, 0x4E}), 3, 0, 2},
                                 {RESET, 0, 0, "", 0, E2BIG, 2},
                                 {RESET, 0, 1, B({0x0F}), 1, 0, 1},
                                 {RESET, 0, 1, "", 0, 0, 1}});
}

TEST(EngineCp935Writer, ResetWritesNothingWithAPendingError) {
    Writer w;
    unsigned char so_pair[3];
    ASSERT_EQ(output_es1301_char(&w.st, 0x4E4E, so_pair, 3), 3);
    // The block stays in state 2 through all the rounds, so an SI is due each time and only the
    // pending error holds it back.
    for (int err : {EILSEQ, EINVAL, E2BIG}) {
        w.st._errno = err;
        unsigned char b = 0xAA;
        EXPECT_EQ(reset_es1301_shift_state(&w.st, &b, 1), 0);
        EXPECT_EQ(b, 0xAA);
        EXPECT_EQ(w.st._errno, err);
        EXPECT_EQ(w.sstate(), 2u);
    }
    w.st._errno = 0;
    unsigned char b = 0;
    EXPECT_EQ(reset_es1301_shift_state(&w.st, &b, 1), 1);
    EXPECT_EQ(b, 0x0F);
}

}  // namespace
