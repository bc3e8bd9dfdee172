// The code page 935 reading side called directly: the reader with its shift
// states and raw-byte record, the private state block, the EBCDIC hex-digit
// decoder, the table lookups and the descriptor that binds them.
#include <gtest/gtest.h>

#include <cerrno>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <map>
#include <optional>
#include <string>

#include "IBM-CP935.h"
#include "IBM-ES1301.h"
#include "generic_iconv.h"
#include "e2e_support.h"
#include "iconv_common_impl.h"
#include "test_core.h"

namespace {

// Short names keep the table rows on one or two lines. C names are reading modes and S names are
// shift states. C2 is no expected result of any read below; it serves in the block tests as a
// value that differs from both settled modes.
constexpr es1301_mode C0 = es1301_mode::single_byte;
constexpr es1301_mode C1 = es1301_mode::double_byte;
constexpr es1301_mode C2 = es1301_mode::trail_due;
constexpr es1301_shift S1 = es1301_shift::single_byte;
constexpr es1301_shift S2 = es1301_shift::double_byte;

using test_core::B;

// Marker values for the raw-byte record. No expected record contains 0xEE or is five bytes long,
// so a record the reader left alone cannot be mistaken for one it wrote.
constexpr unsigned char kRawFill = 0xEE;
constexpr uint32_t kRawPreset = 5;

// A converter opened through the module's own open; the reader is called on
// it the way the engine calls it (save first, _errno 0, inc preset to none).
class Es1301Reader : public ::testing::Test {
  protected:
    // A fatal failure here makes gtest skip the test body but still run TearDown, which is why st_
    // starts out as the failure value.
    void SetUp() override {
        st_ = _icv_open();
        ASSERT_NE(st_, reinterpret_cast<conv_state*>(-1));
        ASSERT_NE(st_->from_enc_udata, nullptr);
    }
    void TearDown() override {
        if (st_ != reinterpret_cast<conv_state*>(-1)) _icv_close(st_);
    }

    // Fetched from the converter on each use rather than kept, so the helpers follow whatever
    // block the converter holds at that moment.
    es1301_udata* block() { return static_cast<es1301_udata*>(st_->from_enc_udata); }
    es1301_states& cur() { return block()->curr_states; }

    // Puts the block in the state that an SO leaves behind. All three fields change together,
    // because TableOfReads expects the recover mode to equal the reading mode after a read. The
    // saved copy is not touched; read() saves this state before it calls the reader.
    void set_double_byte() {
        cur()._cstate = C1;
        cur()._rstate = C1;
        cur()._sstate = S2;
    }

    // What one call reports. ret counts the bytes taken, shift bytes included; it is 0 with EINVAL
    // for an incomplete character, and with EILSEQ it counts up to and including the offending
    // byte. A positive ret with inc still INC_NONE and no error means that just shift bytes were
    // taken.
    struct Read {
        size_t ret;
        int err;
        uint32_t inc;
    };
    // The save comes first so that a later restore_es1301_udata returns to the state before this
    // call. The raw-byte record is deliberately left as it stands, so a test that looks at it has
    // to set raw_len itself.
    Read read(const std::string& bytes) {
        save_es1301_udata(st_->from_enc_udata);
        st_->_errno = 0;
        uint32_t inc = INC_NONE;
        const size_t n = read_es1301_char(st_, reinterpret_cast<const unsigned char*>(bytes.data()),
                                          bytes.size(), &inc);
        return {n, st_->_errno, inc};
    }

    void preset_raw() {
        std::memset(st_->raw_bytes, kRawFill, sizeof(st_->raw_bytes));
        st_->raw_len = kRawPreset;
    }
    // raw_len is clamped to the array size, so a wrong length shows up as a failed comparison
    // instead of a read past the array.
    std::string raw() const {
        return std::string(reinterpret_cast<const char*>(st_->raw_bytes),
                           std::min<size_t>(st_->raw_len, sizeof(st_->raw_bytes)));
    }

    // The same value that _icv_open gives on failure, so TearDown closes a converter just when one
    // was opened.
    conv_state* st_ = reinterpret_cast<conv_state*>(-1);
};

// One call of the reader on a freshly reset block: the start mode, the behaviour bits and the
// input, then what the call must return and leave behind.
struct ReadCase {
    const char* name;
    bool double_byte;  // start in double-byte mode (after SO)
    uint32_t behavior;
    std::string in;
    size_t ret;
    // When this is not 0, the test does not compare inc; the INC_NONE in those rows is there to
    // fill the field.
    int err;
    uint32_t inc;  // INC_NONE: none stored
    // Mode after the call, not before it. An incomplete character after SO still shows C1 here,
    // because undoing the SO is left to a separate restore.
    es1301_mode cstate;
    es1301_shift sstate;
    std::optional<std::string> raw;  // nullopt: record not written
};

// Names for the double_byte column, so that a row shows its start mode without a bare true or
// false.
constexpr bool SB = false;
constexpr bool DB = true;
constexpr uint32_t HEX = BHV_ILLEGAL_HEX;

// A call takes leading shift bytes and then at most one character. For 0E 4E 4E 0F C1 it takes the
// SO and two bytes, returns 3 with 0x4E4E and leaves the SI for the next call. With 0E 4E the
// trail byte is lacking, so it returns 0 although the mode is already double-byte. With 4E 0F the
// SI stands where a trail byte belongs, so it is a bad byte, counted in the 2, and not a shift. In
// the rows with a record, the expected bytes replace the five preset ones.
const ReadCase kReadCases[] = {
    {"single-byte character", SB, 0, B({0xC1}), 1, 0, 0xC1, C0, S1, std::nullopt},
    {"SO and a double-byte character; the SI after it is not taken", SB, 0,
     B({0x0E, 0x4E, 0x4E, 0x0F, 0xC1}), 3, 0, 0x4E4E, C1, S2, std::nullopt},
    {"SI and the single-byte character after it", DB, 0, B({0x0F, 0xC1}), 2, 0, 0xC1, C0, S1,
     std::nullopt},
    {"SO alone", SB, 0, B({0x0E}), 1, 0, INC_NONE, C1, S2, std::nullopt},
    {"only shift bytes", SB, 0, B({0x0E, 0x0F, 0x0E, 0x0F}), 4, 0, INC_NONE, C0, S1, std::nullopt},
    {"repeated SI before a character", SB, 0, B({0x0F, 0x0F, 0xC1}), 3, 0, 0xC1, C0, S1,
     std::nullopt},
    {"repeated SO before a character", DB, 0, B({0x0E, 0x0E, 0x4E, 0x4E}), 4, 0, 0x4E4E, C1, S2,
     std::nullopt},
    {"one single-byte character per call", SB, 0, B({0xC1, 0xC2}), 1, 0, 0xC1, C0, S1,
     std::nullopt},
    {"one double-byte character per call", DB, 0, B({0x4E, 0x4E, 0x4C, 0x41}), 2, 0, 0x4E4E, C1, S2,
     std::nullopt},
    {"shift byte after a character is not taken", SB, 0, B({0xC1, 0x0E}), 1, 0, 0xC1, C0, S1,
     std::nullopt},
    {"single-byte 0xFF", SB, 0, B({0xFF}), 1, 0, 0xFF, C0, S1, std::nullopt},
    {"single-byte 0x00", SB, 0, B({0x00}), 1, 0, 0x00, C0, S1, std::nullopt},
    {"single-byte code without a table row is still read", SB, 0, B({0x41}), 1, 0, 0x41, C0, S1,
     std::nullopt},
    {"double-byte 0x40 lead and 0xFE trail", DB, 0, B({0x40, 0xFE}), 2, 0, 0x40FE, C1, S2,
     std::nullopt},
    {"double-byte 0xFE lead and 0x40 trail", DB, 0, B({0xFE, 0x40}), 2, 0, 0xFE40, C1, S2,
     std::nullopt},
    {"double-byte code without a table row is still read", DB, 0, B({0x40, 0x41}), 2, 0, 0x4041, C1,
     S2, std::nullopt},
    {"lead byte at the end", DB, 0, B({0x4E}), 0, EINVAL, INC_NONE, C1, S2, std::nullopt},
    {"SO and lead byte at the end", SB, 0, B({0x0E, 0x4E}), 0, EINVAL, INC_NONE, C1, S2,
     std::nullopt},
    {"SI as trail byte is the offending byte", DB, 0, B({0x4E, 0x0F}), 2, EILSEQ, INC_NONE, C1, S2,
     std::nullopt},
    {"SO as trail byte", DB, 0, B({0x4E, 0x0E}), 2, EILSEQ, INC_NONE, C1, S2, std::nullopt},
    {"control byte as lead", DB, 0, B({0x05}), 1, EILSEQ, INC_NONE, C1, S2, std::nullopt},
    {"0x3F as lead", DB, 0, B({0x3F, 0x41}), 1, EILSEQ, INC_NONE, C1, S2, std::nullopt},
    {"0xFF as lead", DB, 0, B({0xFF, 0x41}), 1, EILSEQ, INC_NONE, C1, S2, std::nullopt},
    {"0xFF as trail", DB, 0, B({0x4E, 0xFF}), 2, EILSEQ, INC_NONE, C1, S2, std::nullopt},
    {"bad trail after SO from single-byte", SB, 0, B({0x0E, 0x4E, 0x0F}), 3, EILSEQ, INC_NONE, C1,
     S2, std::nullopt},

    // The raw-byte record, kept while a hex behaviour is on.
    {"record: SO and double-byte character", SB, HEX, B({0x0E, 0x40, 0x41}), 3, 0, 0x4041, C1, S2,
     B({0x0E, 0x40, 0x41})},
    {"record: repeated SO recorded once", SB, HEX, B({0x0E, 0x0E, 0x0E, 0x40, 0x41}), 5, 0, 0x4041,
     C1, S2, B({0x0E, 0x40, 0x41})},
    {"record: bad trail in a run, no shift byte", DB, HEX, B({0x4E, 0x05}), 2, EILSEQ, INC_NONE, C1,
     S2, B({0x4E, 0x05})},
    {"record: bad lead in a run", DB, HEX, B({0x05}), 1, EILSEQ, INC_NONE, C1, S2, B({0x05})},
    {"record: bad trail after SO", SB, HEX, B({0x0E, 0x4E, 0x0F}), 3, EILSEQ, INC_NONE, C1, S2,
     B({0x0E, 0x4E, 0x0F})},
    {"record: single-byte character", SB, HEX, B({0xC1}), 1, 0, 0xC1, C0, S1, B({0xC1})},
    {"record: SI and single-byte character", DB, HEX, B({0x0F, 0xC1}), 2, 0, 0xC1, C0, S1,
     B({0x0F, 0xC1})},
    {"record: SO SI back to the same mode records no shift", SB, HEX, B({0x0E, 0x0F, 0xC1}), 3, 0,
     0xC1, C0, S1, B({0xC1})},
    {"record: SO alone", SB, HEX, B({0x0E}), 1, 0, INC_NONE, C1, S2, B({0x0E})},
    {"record: not made for an incomplete character", SB, HEX, B({0x0E, 0x4E}), 0, EINVAL, INC_NONE,
     C1, S2, std::nullopt},
    {"record: kept for the non-identical hex form too", SB, BHV_NON_ID_HEX, B({0x0E, 0x40, 0x41}),
     3, 0, 0x4041, C1, S2, B({0x0E, 0x40, 0x41})},
    {"record: not made without a hex behaviour", SB,
     BHV_SUBSTITUTE_INVALID | BHV_ILLEGAL_DISCARD | BHV_NON_ID_DISCARD | BHV_ILLEGAL_RESTORE,
     B({0x0E, 0x40, 0x41}), 3, 0, 0x4041, C1, S2, std::nullopt},
    {"record: not made without a hex behaviour, on error", SB, 0, B({0x0E, 0x4E, 0x0F}), 3, EILSEQ,
     INC_NONE, C1, S2, std::nullopt},
};

TEST_F(Es1301Reader, TableOfReads) {
    for (const ReadCase& c : kReadCases) {
        SCOPED_TRACE(c.name);
        // Rows share one converter, so the mode left by the row before has to be cleared. The slot
        // already holds a block, which is reset in place.
        ASSERT_EQ(init_es1301_udata(&st_->from_enc_udata), 1);
        if (c.double_byte) set_double_byte();
        st_->behavior = c.behavior;
        generic_derive_modes(st_);  // as the conversion call does first
        preset_raw();
        const Read r = read(c.in);
        EXPECT_EQ(r.ret, c.ret);
        EXPECT_EQ(r.err, c.err);
        // INC_NONE is compared too, which proves that a call taking just shift bytes stores no
        // character.
        if (c.err == 0) { EXPECT_EQ(r.inc, c.inc) << std::hex << r.inc; }
        EXPECT_EQ(cur()._cstate, c.cstate);
        EXPECT_EQ(cur()._sstate, c.sstate);
        // Between characters the recover state is the reading state.
        EXPECT_EQ(cur()._rstate, cur()._cstate);
        if (c.raw) {
            // Both sides go through hex so that a mismatch prints as readable byte values.
            EXPECT_EQ(test_core::hex(raw()), test_core::hex(*c.raw));
        } else {
            EXPECT_EQ(st_->raw_len, kRawPreset);
            // ASSERT stops at the first changed byte instead of reporting each one; it also ends
            // the test, so the rows after this one are not run.
            for (unsigned char b : st_->raw_bytes) ASSERT_EQ(b, kRawFill) << "raw bytes written";
        }
    }
}

// The engine's way through a buffer: each call starts where the last one ended. The first takes 0E
// 4E 4E, the second 0F C1, with the double-byte mode held in the block between them.
TEST_F(Es1301Reader, TwoCharactersOfOneBufferInTurn) {
    const std::string in = B({0x0E, 0x4E, 0x4E, 0x0F, 0xC1});
    const Read a = read(in);
    // Fatal, because the next call cuts the input at this count.
    ASSERT_EQ(a.ret, 3u);
    EXPECT_EQ(a.inc, 0x4E4Eu);
    const Read b = read(in.substr(a.ret));
    EXPECT_EQ(b.ret, 2u);
    EXPECT_EQ(b.err, 0);
    EXPECT_EQ(b.inc, 0xC1u);
    EXPECT_EQ(cur()._cstate, C0);
    EXPECT_EQ(cur()._sstate, S1);
}

// An SO at the end of a buffer is consumed without an error, so the mode has to survive in the
// block. If it were lost, the second call would read 0x4E as a single-byte character and return 1
// instead of 2.
TEST_F(Es1301Reader, ShiftStateCarriesToTheNextCall) {
    const Read a = read(B({0x0E}));
    ASSERT_EQ(a.ret, 1u);
    EXPECT_EQ(a.inc, INC_NONE);
    const Read b = read(B({0x4E, 0x4E}));
    EXPECT_EQ(b.ret, 2u);
    EXPECT_EQ(b.inc, 0x4E4Eu);
}

TEST_F(Es1301Reader, IncompleteCharacterIsReadWholeAgain) {
    // In a run: the lead byte alone, then again with its trail byte.
    set_double_byte();
    Read a = read(B({0x4E}));
    // EINVAL consumes nothing, so the caller has to offer the lead byte again together with what
    // follows it.
    ASSERT_EQ(a.err, EINVAL);
    restore_es1301_udata(st_->from_enc_udata);  // as the engine does on the error
    Read b = read(B({0x4E, 0x4E}));
    EXPECT_EQ(b.err, 0);
    EXPECT_EQ(b.ret, 2u);
    EXPECT_EQ(b.inc, 0x4E4Eu);

    // After SO from single-byte: the SO took effect until the restore, which
    // puts the character's start state back, so the SO is read again.
    ASSERT_EQ(init_es1301_udata(&st_->from_enc_udata), 1);
    a = read(B({0x0E, 0x4E}));
    ASSERT_EQ(a.err, EINVAL);
    // Shows that the SO did change the state during the failed call. Without the restore, the
    // block would stay in double-byte mode although the SO counts as unread.
    EXPECT_EQ(cur()._sstate, S2);
    restore_es1301_udata(st_->from_enc_udata);
    EXPECT_EQ(cur()._cstate, C0);
    EXPECT_EQ(cur()._sstate, S1);
    // The three bytes are the SO, read a second time, and the two bytes of the character.
    b = read(B({0x0E, 0x4E, 0x4E}));
    EXPECT_EQ(b.ret, 3u);
    EXPECT_EQ(b.inc, 0x4E4Eu);
}

// The two offending bytes are skipped as a pair, and reading resumes at offset 2 with 4C 41, then
// at offset 4 with 0F C1. Had the SI at offset 1 switched modes, the second call would take 0x4C
// alone and return 1.
TEST_F(Es1301Reader, ReadingGoesOnAfterTheOffendingBytes) {
    set_double_byte();
    const std::string in = B({0x4E, 0x0F, 0x4C, 0x41, 0x0F, 0xC1});
    const Read a = read(in);
    ASSERT_EQ(a.err, EILSEQ);
    ASSERT_EQ(a.ret, 2u);
    // The SI taken as a bad trail byte did not switch modes.
    const Read b = read(in.substr(2));
    EXPECT_EQ(b.err, 0);
    EXPECT_EQ(b.ret, 2u);
    EXPECT_EQ(b.inc, 0x4C41u);
    const Read c = read(in.substr(4));
    EXPECT_EQ(c.ret, 2u);
    EXPECT_EQ(c.inc, 0xC1u);
}

TEST_F(Es1301Reader, RecordOfAShiftTakenAloneCarriesIntoTheNextCharacter) {
    st_->behavior = BHV_ILLEGAL_HEX;
    generic_derive_modes(st_);
    // Starts with an empty record, since the reader's calls here build on what earlier calls left
    // in it.
    st_->raw_len = 0;
    const Read a = read(B({0x0E}));
    ASSERT_EQ(a.ret, 1u);
    EXPECT_EQ(test_core::hex(raw()), "0E");
    // No character was produced, so the record stays; the next character is
    // read with nothing shifted, yet its record starts with the SO.
    const Read b = read(B({0x40, 0x41}));
    ASSERT_EQ(b.ret, 2u);
    EXPECT_EQ(test_core::hex(raw()), "0E 40 41");
    // After a completed character the engine clears the record: the next
    // one has no shift byte.
    st_->raw_len = 0;
    // Still in double-byte mode, so 4E 4E is read without a shift. If raw_len were not set to 0
    // just before, this call would not start from an empty record.
    const Read c = read(B({0x4E, 0x4E}));
    ASSERT_EQ(c.ret, 2u);
    EXPECT_EQ(test_core::hex(raw()), "4E 4E");
}

// A null slot gets a new block, while a filled one is reset where it lies. Pointers to the block
// therefore stay valid across a reset, which the fixture relies on when it resets between rows.
TEST(Es1301Block, InitAllocatesOrResetsInPlace) {
    void* slot = nullptr;
    ASSERT_EQ(init_es1301_udata(&slot), 1);
    ASSERT_NE(slot, nullptr);
    es1301_udata* b = static_cast<es1301_udata*>(slot);
    EXPECT_EQ(b->curr_states._cstate, C0);
    EXPECT_EQ(b->curr_states._rstate, C0);
    EXPECT_EQ(b->curr_states._sstate, S1);

    // Each field gets a value other than its initial one, so a field that the reset forgets is
    // noticed.
    b->curr_states._cstate = C2;
    b->curr_states._rstate = C1;
    b->curr_states._sstate = S2;
    void* const before = slot;
    ASSERT_EQ(init_es1301_udata(&slot), 1);
    EXPECT_EQ(slot, before) << "an existing block is reused";
    EXPECT_EQ(b->curr_states._cstate, C0);
    EXPECT_EQ(b->curr_states._rstate, C0);
    EXPECT_EQ(b->curr_states._sstate, S1);
    // The test owns the block and releases it with free, so init has to take it from the C
    // allocator.
    std::free(slot);
}

// Works on a block on the stack, since save and restore just copy between the two states inside it
// and need no converter.
TEST(Es1301Block, SaveAndRestoreCopyTheWholeState) {
    es1301_udata b{};
    b.curr_states._cstate = C1;
    b.curr_states._rstate = C1;
    b.curr_states._sstate = S2;
    save_es1301_udata(&b);
    EXPECT_EQ(b.saved_states._cstate, C1);
    EXPECT_EQ(b.saved_states._rstate, C1);
    EXPECT_EQ(b.saved_states._sstate, S2);

    // All three fields now differ from the saved ones, so each EXPECT after the restore fails if
    // its field is not copied back.
    b.curr_states._cstate = C2;
    b.curr_states._rstate = C0;
    b.curr_states._sstate = S1;
    restore_es1301_udata(&b);
    EXPECT_EQ(b.curr_states._cstate, C1);
    EXPECT_EQ(b.curr_states._rstate, C1);
    EXPECT_EQ(b.curr_states._sstate, S2);
    // One level: a second save replaces the first.
    b.curr_states._sstate = S1;
    // The saved shift state goes from S2 to S1 here. If this save were ignored, the restore below
    // would bring back S2.
    save_es1301_udata(&b);
    b.curr_states._sstate = S2;
    restore_es1301_udata(&b);
    EXPECT_EQ(b.curr_states._sstate, S1);
}

// Pins the memory layout of the block: the current state is the first 32-bit word and the saved
// state the second, with four bits to each field.
TEST(Es1301Block, StateFieldsSitInTheirBits) {
    es1301_udata b{};
    b.curr_states._cstate = C2;
    b.curr_states._rstate = C1;
    b.curr_states._sstate = S2;
    b.saved_states._sstate = S1;
    uint32_t words[2];
    // Copied out with memcpy because reading the block through a uint32_t pointer would break the
    // aliasing rules.
    std::memcpy(words, &b, sizeof(words));
    // Read from the right, 0x212 is 2 for trail_due, 1 for double_byte as recover mode and 2 for
    // the double-byte shift state. In the second word just the shift state was set, giving 1 in
    // bits 8-11.
    EXPECT_EQ(words[0], 0x212u) << "bits 0-3 _cstate, 4-7 _rstate, 8-11 _sstate";
    EXPECT_EQ(words[1], 0x100u);
}

TEST(EbcdicHexToInt, DigitsAndTheirNeighbours) {
    // Besides the digits and the codes next to them, the list holds the ASCII digit and letters
    // 0x30, 0x41 and 0x61, which have no value here. Values such as 0x42F0 and 0x1F0 end in a
    // digit's byte but must be refused, so the decoder may not cut its argument down to a byte.
    const std::pair<uint32_t, int> cases[] = {
        {0xF0, 0},    {0xF9, 9},    {0xC1, 10},  {0xC6, 15},        {0x81, 10},        {0x86, 15},
        {0xF5, 5},    {0xC3, 12},   {0x83, 12},  {0xC7, -1},        {0x87, -1},        {0xFA, -1},
        {0xEF, -1},   {0xC0, -1},   {0x80, -1},  {0x30, -1},        {0x41, -1},        {0x61, -1},
        {0x42F0, -1}, {0x42C1, -1}, {0x1F0, -1}, {0xFFFFFFF0u, -1}, {0xFFFFFFFFu, -1},
    };
    for (const auto& [inc, want] : cases)
        EXPECT_EQ(ebcdic_hex_to_int(inc), want) << std::hex << inc;

    // Exactly the 22 EBCDIC digits have a value.
    int digits = 0;
    // Ten codes from 0xF0, six from 0xC1 and six from 0x81 make 22. The scan runs past 16 bits on
    // purpose: a decoder that kept just the low 16 bits would meet each digit twice and count 44.
    for (uint32_t v = 0; v < 0x20000; ++v)
        if (ebcdic_hex_to_int(v) != -1) ++digits;
    EXPECT_EQ(digits, 22);
}

TEST(Es1301Lookup, IncToUcs4EdgeCases) {
    // Held in 64 bits so that -1 cannot be confused with any 32-bit code point in the table of
    // cases.
    constexpr int64_t NONE = -1;
    // 0x767F lies 0x3E after 0x7641 and gives 0xE03E. 0x7680 has no row, and 0x7681 goes on with
    // 0xE03F, so a range formula that ignored the gap would be off by one from there on. 0x10000
    // and 0x14040 would hit the rows of 0x0000 and 0x4040 if the key were cut to 16 bits.
    const std::pair<uint32_t, int64_t> cases[] = {
        {0x00, 0x0000},      {0x40, 0x0020},   {0xFF, 0x009F},   {0xFE, NONE},
        {0x41, NONE},        {0x0E, 0x000E},   {0x0F, 0x000F},   {0x15, 0x0085},
        {0x25, 0x000A},      {0xA1, 0x203E},   {0x4040, 0x3000}, {0x4041, NONE},
        {0x4260, 0xFF0D},    {0x444A, 0x2015}, {0x5C9B, NONE},   {0x7641, 0xE000},
        {0x767F, 0xE03E},    {0x7681, 0xE03F}, {0x7FFD, 0xE757}, {0x7680, NONE},
        {0x7FFE, NONE},      {0x8181, NONE},   {0xFEFE, NONE},   {0xFFFF, NONE},
        {0x10000, NONE},     {0x14040, NONE},  {0x100C1, NONE},  {0x80000040u, NONE},
        {0xFFFFFFFFu, NONE},
    };
    for (const auto& [inc, want] : cases) {
        SCOPED_TRACE(testing::Message() << "inc 0x" << std::hex << inc);
        // Both outputs start with values no lookup gives, so a write on a miss is visible.
        uint32_t ucs4 = 0xDEADBEEF;
        int32_t len = -7;
        const int r = cp935_inc_to_ucs4(&ucs4, &len, inc);
        if (want == NONE) {
            EXPECT_EQ(r, 0);
            EXPECT_EQ(ucs4, 0xDEADBEEFu) << "output written on a miss";
            EXPECT_EQ(len, -7) << "length written on a miss";
        } else {
            EXPECT_EQ(r, 4);
            EXPECT_EQ(ucs4, static_cast<uint32_t>(want));
            EXPECT_EQ(len, 4);
        }
    }
}

TEST(Es1301Lookup, IncToUcs4AgreesWithTheTableEverywhere) {
    std::map<uint32_t, uint32_t> rows;
    // The map folds equal keys together, so the size check that follows fails if the table holds a
    // key twice.
    for (const code_pair& p : cp935_ucs2_tab) rows[p.key] = p.value;
    ASSERT_EQ(rows.size(), static_cast<size_t>(CP935_UCS2_ROWS));
    EXPECT_EQ(rows.begin()->first, 0x00u);
    EXPECT_EQ(rows.rbegin()->first, 0x7FFDu);
    size_t misses = 0;
    // Covers the whole 16-bit range and as much again above it, where no key may match.
    for (uint32_t inc = 0; inc < 0x20000; ++inc) {
        uint32_t ucs4 = 0;
        int32_t len = 0;
        const int r = cp935_inc_to_ucs4(&ucs4, &len, inc);
        const auto it = rows.find(inc);
        if (it == rows.end()) {
            ++misses;
            ASSERT_EQ(r, 0) << std::hex << "inc 0x" << inc << " has no row";
        } else {
            ASSERT_EQ(r, 4) << std::hex << "inc 0x" << inc;
            ASSERT_EQ(ucs4, it->second) << std::hex << "inc 0x" << inc;
        }
    }
    // All keys lie inside the scanned range, the last being 0x7FFD, so each of the 0x20000 values
    // is either one of the rows or a miss.
    EXPECT_EQ(misses, 0x20000u - CP935_UCS2_ROWS);
}

TEST(Es1301Lookup, Ucs4ToIncKnowsOnlyNul) {
    // The length argument has no influence on the result: zero, a negative and an oversized value
    // give the same answer as 4.
    for (int32_t len : {4, 0, 8, -4}) {
        uint32_t inc = 0xDEADBEEF;
        const uint32_t nul = 0;
        EXPECT_EQ(cp935_ucs4_to_inc_one_row(&inc, &nul, len), 4) << "length " << len;
        EXPECT_EQ(inc, 0u);
    }
    // 0x20 and 0x3000 are code points that the decoding lookup produces, yet this direction misses
    // them, because its table has a single row.
    for (uint32_t v : {0x41u, 0x3000u, 0x20u, 0xFFFFFFFFu}) {
        uint32_t inc = 0xDEADBEEF;
        EXPECT_EQ(cp935_ucs4_to_inc_one_row(&inc, &v, 4), 0) << std::hex << v;
        EXPECT_EQ(inc, 0xDEADBEEFu) << "output written on a miss";
    }
}

// The rows ascend just when keys are compared as unsigned. As signed numbers 0x80000000 and
// 0xFFFFFFFF would sort before 1, and a search relying on the order could lose them.
TEST(Es1301Lookup, TableSearchComparesUnsignedAndHandlesBounds) {
    const code_pair rows[] = {{1, 10}, {0x7FFFFFFF, 11}, {0x80000000u, 12}, {0xFFFFFFFFu, 13}};
    const lookup_table tab{rows, 4};
    for (const code_pair& p : rows) {
        uint32_t v = 0;
        EXPECT_TRUE(es1301_table_search(tab, p.key, &v)) << std::hex << p.key;
        EXPECT_EQ(v, p.value);
    }
    // One key below the first row, one between the first two and two between the last two; a miss
    // must leave the output as it was.
    for (uint32_t k : {0u, 2u, 0x80000001u, 0xFFFFFFFEu}) {
        uint32_t v = 77;
        EXPECT_FALSE(es1301_table_search(tab, k, &v)) << std::hex << k;
        EXPECT_EQ(v, 77u);
    }
    // The pointer is valid but the count is 0, so key 1 must not be found although the first row
    // holds it.
    const lookup_table empty{rows, 0};
    uint32_t v = 77;
    EXPECT_FALSE(es1301_table_search(empty, 1, &v));
    const lookup_table one{rows, 1};
    EXPECT_TRUE(es1301_table_search(one, 1, &v));
    EXPECT_EQ(v, 10u);
    // This key is in the array's second row, which lies outside the count of 1.
    EXPECT_FALSE(es1301_table_search(one, 0x7FFFFFFF, &v));

    // The code page table through the search itself: first and last rows.
    const lookup_table decode{cp935_ucs2_tab.data(), CP935_UCS2_ROWS};
    EXPECT_TRUE(es1301_table_search(decode, 0x00, &v));
    EXPECT_EQ(v, 0x0000u);
    EXPECT_TRUE(es1301_table_search(decode, 0x7FFD, &v));
    EXPECT_EQ(v, 0xE757u);
    EXPECT_FALSE(es1301_table_search(decode, 0x7FFE, &v));
    EXPECT_TRUE(es1301_table_search({ucs2_cp935_tab, 1}, 0x0000, &v));
    EXPECT_EQ(v, 0x00u);
}

TEST(Cp935Descriptor, BindsTheCodePageOperationsAndConstants) {
    const encoding_desc& d = cp935_desc;
    // The lengths count bytes, not elements: each element takes four, so the 16 asserted for each
    // prefix covers the four elements compared in the loop.
    ASSERT_EQ(d.non_id_chars_len, 4u);
    EXPECT_EQ(d.non_id_chars[0], 0x6Fu);
    ASSERT_EQ(d.non_id_prefix_len, 16u);
    ASSERT_EQ(d.illegal_prefix_len, 16u);
    const uint32_t ni[4] = {0xD5, 0xC9, 0x60, 0x60};
    const uint32_t il[4] = {0xC9, 0xD3, 0x60, 0x60};
    for (int i = 0; i < 4; ++i) {
        EXPECT_EQ(d.non_id_prefix[i], ni[i]);
        EXPECT_EQ(d.illegal_prefix[i], il[i]);
    }
    // Addresses are compared, which ties the descriptor to the very functions that the tests above
    // call directly.
    EXPECT_EQ(d.hex_value, &ebcdic_hex_to_int);
    EXPECT_EQ(d.init_udata, &init_es1301_udata);
    EXPECT_EQ(d.save_udata, &save_es1301_udata);
    EXPECT_EQ(d.restore_udata, &restore_es1301_udata);
    EXPECT_EQ(d.read_char, &read_es1301_char);
    // The wide-character slots stay null for this code page, so code that goes through a
    // descriptor cannot assume they are set.
    EXPECT_EQ(d.read_wchar, nullptr);
    EXPECT_EQ(d.output_char, &output_es1301_char);
    EXPECT_EQ(d.output_wchar, nullptr);
    EXPECT_EQ(d.reset_shift_state, &reset_es1301_shift_state);
    EXPECT_EQ(d.to_ucs4, &cp935_inc_to_ucs4);
    EXPECT_EQ(d.from_ucs4, &cp935_ucs4_to_inc_one_row);
}

}  // namespace
