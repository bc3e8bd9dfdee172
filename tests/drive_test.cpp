// The host's routines that drive a converter (icvhost/drive.h), against the
// built modules: the published output bound, converting a whole input into
// room that grows or is emptied, stepping over one illegal character with
// the span the module's discard behaviour gives it, and reading and entering
// the shift state of either direction.
#include <gtest/gtest.h>

#include <cerrno>
#include <random>
#include <string>
#include <vector>

#include "icvhost/drive.h"
#include "split_driver.h"
#include "test_core.h"

namespace {

using icvhost::Converter;
using icvhost::Direction;

const std::shared_ptr<const icvhost::Module>& module_of(Direction d) {
    return rel::split_detail::module(d == Direction::kEncode);
}

// Inputs made of the pieces that move a converter around: characters of
// either width, shift bytes, bytes without a row, cut and broken forms and
// the letters of the hex escapes.
std::string random_input(Direction d, std::mt19937& rng, size_t pieces) {
    static const std::vector<std::string> cp935 = {
        "\xC1", "\x40", "\x0E", "\x0F", "\x4A\xD2", "\x40\x40", "\xFF", "\x41", "\x15",
        "\x25", "\xC9\xD3\x60\x60\xF4\xF1", "\xD5\xC9\x60\x60", "\x00", "\x6F"};
    static const std::vector<std::string> utf8 = {
        "A", " ", "\xE4\xBB\x8E", "\xE3\x80\x80", "\xC3\xA4", "\xE2\x82\xAC", "\x80", "\xFF",
        "\xE4\xBB", "\xF0\x9F\x98\x80", "IL--41", "NI--", "\n", "\x0E", "\xC2\x85", "-4"};
    const auto& alphabet = d == Direction::kDecode ? cp935 : utf8;
    std::string s;
    for (size_t i = 0; i < pieces; ++i) s += alphabet[rng() % alphabet.size()];
    return s;
}

// The splitter's behaviour words: every kind of handling.
std::vector<int> behaviours() {
    std::vector<int> words;
    for (const std::optional<int>& b : rel::split_detail::kBehaviours) words.push_back(b.value_or(0));
    return words;
}

// A space that holds `cap` bytes and hands them to `all` when full.
class SmallRoom final : public icvhost::OutputSpace {
  public:
    SmallRoom(size_t cap, std::string& all) : buf_(cap), all_(all) {}
    ~SmallRoom() { all_.append(buf_.data(), n_); }
    char* tail() override { return buf_.data() + n_; }
    size_t room() const override { return buf_.size() - n_; }
    void advance(size_t n) override { n_ += n; }
    bool more_room(size_t) override {
        if (n_ == 0) {
            errno = E2BIG;
            return false;
        }
        all_.append(buf_.data(), n_);
        n_ = 0;
        return true;
    }

  private:
    std::vector<char> buf_;
    size_t n_ = 0;
    std::string& all_;
};

// One call with room for the bound, and the flush: the reference.
rel::split_detail::OneCall one_call(Direction d, int bits, const std::string& in) {
    return rel::split_detail::one_call(module_of(d), bits, in);
}

TEST(DriveOutput, NoConversionWritesMoreThanTheBound) {
    std::mt19937 rng(935);
    for (Direction d : {Direction::kDecode, Direction::kEncode}) {
        for (int bits : behaviours()) {
            for (int i = 0; i < 150; ++i) {
                const std::string in = random_input(d, rng, 1 + rng() % 40);
                // Room for the bound: a call that needed more would stop with E2BIG.
                const auto ref = one_call(d, bits, in);
                EXPECT_NE(ref.err, E2BIG) << test_core::hex(in) << " bits " << bits;
                EXPECT_LE(ref.out.size(), icvhost::max_output(d, in.size(), bits))
                    << test_core::hex(in) << " bits " << bits;
            }
        }
    }
    // The worst cases by hand: every byte a three-byte character, every
    // byte in a hex form, a short character between shift bytes.
    const std::string a1(100, '\xA1');  // U+203E each
    EXPECT_EQ(one_call(Direction::kDecode, 0, a1).out.size(), 300u);
    EXPECT_LE(300u, icvhost::max_output(Direction::kDecode, 100));
    const std::string no_row(100, '\x41');
    EXPECT_EQ(one_call(Direction::kDecode, icvhost::kIllegalHex, no_row).out.size(), 600u);
    EXPECT_LE(600u, icvhost::max_output(Direction::kDecode, 100, icvhost::kIllegalHex));
    std::string mixed;
    for (int i = 0; i < 50; ++i) mixed += "\xE4\xBB\x8E" "A";
    const auto m = one_call(Direction::kEncode, 0, mixed);
    EXPECT_EQ(m.out.size(), 50u * 5);  // SO pair SI A
    EXPECT_LE(m.out.size(), icvhost::max_output(Direction::kEncode, mixed.size()));
}

TEST(DriveConvert, WholeInputIntoGrowingOrDrainedRoomIsOneCall) {
    std::mt19937 rng(9350);
    for (Direction d : {Direction::kDecode, Direction::kEncode}) {
        for (int bits : behaviours()) {
            for (int i = 0; i < 60; ++i) {
                const std::string in = random_input(d, rng, 1 + rng() % 300);
                const auto ref = one_call(d, bits, in);
                const std::string what = test_core::hex(in) + " bits " + std::to_string(bits);
                // A buffer that starts empty grows at every E2BIG.
                Converter conv = Converter::open(module_of(d), bits);
                icvhost::Buffer grown;
                const icvhost::Outcome o = icvhost::convert_all(conv, in.data(), in.size(), grown);
                EXPECT_EQ(icvhost::flush_all(conv, grown), 0) << what;
                EXPECT_EQ(o.consumed, ref.consumed) << what;
                EXPECT_EQ(o.err, ref.err) << what;
                EXPECT_EQ(test_core::hex(std::string(grown.data(), grown.size())),
                          test_core::hex(ref.out))
                    << what;
                // 64 bytes at a time (room for any one character's output),
                // handed on when full.
                Converter again = Converter::open(module_of(d), bits);
                std::string drained;
                {
                    SmallRoom room(64, drained);
                    const icvhost::Outcome o2 =
                        icvhost::convert_all(again, in.data(), in.size(), room);
                    EXPECT_EQ(icvhost::flush_all(again, room), 0) << what;
                    EXPECT_EQ(o2.consumed, ref.consumed) << what;
                    EXPECT_EQ(o2.err, ref.err) << what;
                }
                EXPECT_EQ(test_core::hex(drained), test_core::hex(ref.out)) << what;
            }
        }
    }
}

TEST(DriveConvert, RoomThatCannotBeMadeStopsWithItsError) {
    Converter conv = Converter::open(module_of(Direction::kDecode));
    std::string all;
    SmallRoom none(0, all);
    const std::string in = "\xC1\xC2";
    const icvhost::Outcome o = icvhost::convert_all(conv, in.data(), in.size(), none);
    EXPECT_EQ(o.err, E2BIG);
    EXPECT_EQ(o.consumed, 0u);
}

// Stepping over each illegal character with the discard bit, from a strict
// converter, gives what the discard behaviour gives in one call: the step
// takes exactly the character (and the shift bytes in front of it).
TEST(DriveStep, StepsOverIllegalCharactersAsTheDiscardBehaviour) {
    std::mt19937 rng(93500);
    for (Direction d : {Direction::kDecode, Direction::kEncode}) {
        for (int base : {0, int(icvhost::kNonIdHex)}) {
            for (int i = 0; i < 400; ++i) {
                const std::string in = random_input(d, rng, 1 + rng() % 30);
                const auto ref = one_call(d, base | icvhost::kIllegalDiscard, in);
                if (ref.err != 0) continue;  // a character cut at the end
                const std::string what = test_core::hex(in);
                Converter conv = Converter::open(module_of(d), base);
                icvhost::Buffer out;
                size_t pos = 0;
                int steps = 0;
                for (;;) {
                    const icvhost::Outcome o =
                        icvhost::convert_all(conv, in.data() + pos, in.size() - pos, out);
                    pos += o.consumed;
                    if (o.err != EILSEQ) {
                        EXPECT_EQ(o.err, 0) << what;
                        break;
                    }
                    const icvhost::Step st = icvhost::step_over_illegal(
                        conv, in.data() + pos, in.size() - pos, base | icvhost::kIllegalDiscard,
                        base, icvhost::shift_bytes(d), out);
                    ASSERT_EQ(st.err, 0) << what;
                    ASSERT_TRUE(st.took) << what;
                    ASSERT_GT(st.consumed, 0u) << what;
                    pos += st.consumed;
                    ++steps;
                }
                EXPECT_EQ(icvhost::flush_all(conv, out), 0);
                EXPECT_EQ(conv.behavior(), base) << what;  // set back after each step
                EXPECT_EQ(test_core::hex(std::string(out.data(), out.size())),
                          test_core::hex(ref.out))
                    << what << " after " << steps << " steps";
            }
        }
    }
}

TEST(DriveStep, ShiftBytesInFrontBelongToTheSpan) {
    Converter conv = Converter::open(module_of(Direction::kDecode));
    icvhost::Discard dropped;
    // SI SI and a byte without a row: all three; after SO a byte that begins
    // no pair (0xFF): SO and that byte, not the pair after it.
    const std::string sbcs = std::string("\x0F\x0F\xFF\xC1", 4);
    icvhost::Step st = icvhost::step_over_illegal(
        conv, sbcs.data(), sbcs.size(), icvhost::kIllegalDiscard, 0,
        icvhost::shift_bytes(Direction::kDecode), dropped);
    EXPECT_EQ(st.consumed, 3u);
    EXPECT_TRUE(st.took);
    conv.reset();
    const std::string dbcs = std::string("\x0E\xFF\xFF\x4A\xD2", 5);
    st = icvhost::step_over_illegal(conv, dbcs.data(), dbcs.size(), icvhost::kIllegalDiscard, 0,
                                    icvhost::shift_bytes(Direction::kDecode), dropped);
    EXPECT_EQ(st.consumed, 2u);
    EXPECT_TRUE(st.took);
    // Without shift bytes (UTF-8 input) 0x0E is a character of its own.
    EXPECT_FALSE(icvhost::shift_bytes(Direction::kEncode)[0x0E]);
    EXPECT_TRUE(icvhost::shift_bytes(Direction::kDecode)[0x0F]);
}

// A converter brought into the state another was left in goes on as that
// one would: decoding from read_reader_state, encoding from
// read_writer_state; the suffix's output (and the flush) is the same.
TEST(DriveState, EnteredStateGoesOnAsTheConverterItWasReadFrom) {
    std::mt19937 rng(935000);
    int read[5] = {};
    for (Direction d : {Direction::kDecode, Direction::kEncode}) {
        for (int bits : behaviours()) {
            if (d == Direction::kDecode && (bits & icvhost::kIllegalRestore)) continue;
            for (int i = 0; i < 120; ++i) {
                const std::string prefix = random_input(d, rng, rng() % 8);
                const std::string suffix = random_input(d, rng, 1 + rng() % 8);
                const std::string what = test_core::hex(prefix) + " | " + test_core::hex(suffix) +
                                         " bits " + std::to_string(bits);
                auto convert = [](Converter& c, const std::string& in, std::string& out) {
                    icvhost::Buffer b;
                    const icvhost::Outcome o = icvhost::convert_all(c, in.data(), in.size(), b);
                    out.append(b.data(), b.size());
                    return o;
                };
                Converter ref = Converter::open(module_of(d), bits);
                std::string ignored, ref_out;
                if (convert(ref, prefix, ignored).err != 0) continue;
                const icvhost::Outcome ro = convert(ref, suffix, ref_out);
                Converter from = Converter::open(module_of(d), bits);
                if (convert(from, prefix, ignored).err != 0) continue;
                Converter to = Converter::open(module_of(d), bits);
                if (d == Direction::kDecode) {
                    const int s = icvhost::read_reader_state(from, bits);
                    if (s == icvhost::kReaderUnknown) continue;
                    ++read[s];
                    icvhost::enter_reader_state(to, s);
                } else {
                    const icvhost::WriterState w = icvhost::read_writer_state(from);
                    if (w.other) continue;
                    ++read[4];
                    if (w.double_byte) icvhost::enter_double_byte(to, w.open_pair);
                }
                std::string to_out;
                const icvhost::Outcome to_o = convert(to, suffix, to_out);
                EXPECT_EQ(to_o.err, ro.err) << what;
                EXPECT_EQ(to_o.consumed, ro.consumed) << what;
                if (ro.err == 0) {
                    icvhost::Buffer fr, ft;
                    icvhost::flush_all(ref, fr);
                    icvhost::flush_all(to, ft);
                    ref_out.append(fr.data(), fr.size());
                    to_out.append(ft.data(), ft.size());
                }
                EXPECT_EQ(test_core::hex(to_out), test_core::hex(ref_out)) << what;
            }
        }
    }
    // Every state of the reader was met.
    for (int s = 0; s < 5; ++s) EXPECT_GT(read[s], 0) << "state " << s;
}

}  // namespace
