// The encode run kernels (UTF-8 -> code page 935: portable, AVX-512) against
// the per-character loop: every effect a caller can see must be the same
// after every call, whatever the input, behaviour, pieces and room (the
// differential driver, runs_driver.h); and every UCS-4 value up to U+FFFF
// goes through each kernel.
#include <gtest/gtest.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <random>
#include <string>
#include <vector>

#include "IBM-CP935-encode.h"
#include "IBM-ES1301.h"
#include "UTF-8.h"
#include "runs_driver.h"
#include "test_core.h"
#include "encode_runs.h"

namespace {

using Bytes = std::vector<unsigned char>;
using Dir = rel::encode_direction;
using Converter = rel::runs_converter<Dir>;
using rel::path_name;
runs_choice& choice() { return encode_runs::driver::choice; }

void append_utf8(Bytes& s, uint32_t u) {
    unsigned char b[8];
    conv_state st{};
    const int n = utf8_write_char(&st, u, b, sizeof b);
    s.insert(s.end(), b, b + n);
}

// Text shaped like real text: runs of a few ASCII characters and of a few
// characters with double-byte codes (mostly 3-byte forms, some 2-byte),
// and, now and then, everything that stops a run: U+000E / U+000F and
// other values without a code, 4-byte forms, NUL, overlong forms,
// surrogates, stray continuation bytes, bad lead bytes, forms cut by the
// next character or by the end of the input.
Bytes random_text(std::mt19937& rng, size_t target) {
    std::uniform_int_distribution<int> pct(0, 999);
    std::uniform_int_distribution<int> run(1, 12);
    std::uniform_int_distribution<int> row(0, cp935_rows::ENCODE_ROWS - 1);
    const int anomaly_rate = std::uniform_int_distribution<int>(0, 3)(rng) * 4;  // per mille
    Bytes v;
    bool dbl = false;
    while (v.size() < target) {
        if (pct(rng) < anomaly_rate) {
            static const Bytes anomalies[] = {
                {0x0E},
                {0x0F},
                {0x00},
                {0xC0, 0x80},
                {0xC1, 0xBF},
                {0xE0, 0x80, 0x80},
                {0xE0, 0x9F, 0xBF},
                {0xED, 0xA0, 0x80},
                {0xED, 0xBF, 0xBF},
                {0x80},
                {0xBF},
                {0xF5, 0x80, 0x80, 0x80},
                {0xFF},
                {0xE4, 0xB8},
                {0xE4},
                {0xC3},
                {0xF0, 0x9F, 0x98, 0x80},
                {0xF4, 0x90, 0x80, 0x80},
                {0xE2, 0x82, 0xAC},  // U+20AC, no code
                {0xC3, 0xA4},        // U+00E4, no code
                {0xE0, 0x8E, 0x91},  // overlong U+0391, which has a double-byte code
            };
            const Bytes& a = anomalies[pct(rng) % std::size(anomalies)];
            v.insert(v.end(), a.begin(), a.end());
            continue;
        }
        dbl = !dbl;
        // Now and then a long run, which fills whole SIMD windows.
        for (int n = pct(rng) < 50 ? 100 : run(rng); n > 0; --n) {
            if (dbl) {
                uint32_t u;
                do u = cp935_rows::encode[row(rng)].key;
                while (u < 0x80);
                append_utf8(v, u);
            } else {
                uint32_t u;
                do u = static_cast<uint32_t>(rng() % 0x80);
                while (u == 0x0E || u == 0x0F);
                v.push_back(static_cast<unsigned char>(u));
            }
        }
    }
    return v;
}

TEST(EncodeRuns, EveryPathLeavesWhatThePerCharacterLoopLeaves) {
    const rel::sweep_totals t =
        rel::runs_sweep_every_path<Dir>(random_text, Dir::behaviours, BHV_NON_ID_HEX, 935);
    EXPECT_EQ(t.fault, "");
    EXPECT_GT(t.paths_run, 0);
    // The kernels must have converted a good part of the inputs (through the
    // module's converters), or the comparison says nothing.
    EXPECT_GT(t.converted, t.input / 4) << t.converted << " of " << t.input;
}

// The loop's output for a whole input in one call (the flush left out).
Bytes loop_output(const Bytes& in) {
    Converter c(0);
    std::vector<unsigned char> out(2 * in.size() + 16);
    const char* ip = reinterpret_cast<const char*>(in.data());
    size_t il = in.size();
    char* op = reinterpret_cast<char*>(out.data());
    size_t ol = out.size();
    choice().force(RUNS_OFF);
    _generic_iconv(c.st, &ip, &il, &op, &ol);
    choice().force(RUNS_AUTO);
    return Bytes(out.data(), reinterpret_cast<unsigned char*>(op));
}

runs::result kernel(int path, const unsigned char* p, const unsigned char* lim, unsigned char* o,
                    uint32_t mode, bool* stopped) {
    return path == RUNS_SCALAR ? encode_runs::scalar_runs(p, lim, o, mode, stopped)
                               : encode_runs::avx512_runs(p, lim, o, mode, stopped);
}

// Every value U+0000-U+FFFF (and some above) at an odd place in the middle
// of an ASCII run and of a run of double-byte characters, through each
// kernel: a value with a code gives the loop's output and the run goes on
// to the end, one without a code or without a well-formed form stops the
// kernel right in front of it.
TEST(EncodeRuns, EveryValueThroughEveryKernel) {
    using namespace encode_runs;
    const Bytes han = {0xE4, 0xB8, 0xAD};  // U+4E2D, double-byte
    // Each value's form, and the overlong forms of the values below U+0800
    // (3-byte) and U+0080 (2-byte), which have no code.
    struct Item {
        uint32_t u;
        Bytes form;
        bool has_code;
    };
    std::vector<Item> items;
    int mapped = 0;
    auto add = [&](uint32_t u) {
        Item it{u, {}, false};
        if (u >= 0xD800 && u <= 0xDFFF) {  // the 3-byte shape of a surrogate
            it.form = {static_cast<unsigned char>(0xE0 | u >> 12),
                       static_cast<unsigned char>(0x80 | (u >> 6 & 0x3F)),
                       static_cast<unsigned char>(0x80 | (u & 0x3F))};
        } else {
            append_utf8(it.form, u);
            uint32_t inc;
            it.has_code = cp935_lookup_inc(u, &inc);
        }
        mapped += it.has_code;
        items.push_back(std::move(it));
    };
    for (uint32_t u = 0; u <= 0xFFFF; ++u) add(u);
    for (uint32_t u : {0x10000u, 0x1F600u, 0x10FFFFu}) add(u);
    for (uint32_t u = 0; u < 0x800; ++u) {
        items.push_back({u,
                         {0xE0, static_cast<unsigned char>(0x80 | u >> 6),
                          static_cast<unsigned char>(0x80 | (u & 0x3F))},
                         false});
        if (u < 0x80)
            items.push_back({u,
                             {static_cast<unsigned char>(0xC0 | u >> 6),
                              static_cast<unsigned char>(0x80 | (u & 0x3F))},
                             false});
    }
    for (const Item& item : items) {
        const uint32_t u = item.u;
        const Bytes& form = item.form;
        const bool has_code = item.has_code;
        for (int ctx = 0; ctx < 2; ++ctx) {
            // 83 filler bytes before the value, plenty after it.
            Bytes in;
            const uint32_t mode = ctx == 0 ? runs::MODE_SINGLE : runs::MODE_DOUBLE;
            if (ctx == 0) in.assign(83, 'a');
            else
                for (int k = 0; k < 28; ++k) in.insert(in.end(), han.begin(), han.end());
            const size_t at = in.size();
            in.insert(in.end(), form.begin(), form.end());
            for (int k = 0; k < 100; ++k)
                if (ctx == 0) in.push_back('b');
                else in.insert(in.end(), han.begin(), han.end());
            const size_t lim_off = in.size();
            in.insert(in.end(), READ_AHEAD, 'x');
            // The loop's bytes for the same text, in the state the kernel
            // starts from (double-byte: the loop writes SO first).
            Bytes expected = loop_output(Bytes(in.begin(), in.begin() + lim_off));
            if (ctx == 1) expected.erase(expected.begin());
            for (int path : Dir::paths) {
                if (!choice().cpu_has(path)) continue;
                Bytes out(worst_output(lim_off), 0xA5);
                bool stopped = false;
                const runs::result r =
                    kernel(path, in.data(), in.data() + lim_off, out.data(), mode, &stopped);
                const Bytes got(out.data(), r.o);
                if (has_code) {
                    ASSERT_FALSE(stopped) << path_name(path) << " U+" << std::hex << u;
                    ASSERT_EQ(r.p, in.data() + lim_off)
                        << path_name(path) << " U+" << std::hex << u;
                    ASSERT_EQ(got, expected) << path_name(path) << " U+" << std::hex << u;
                    ASSERT_EQ(r.mode, mode);
                    ASSERT_EQ(r.mode_before_last, mode);
                } else {
                    ASSERT_TRUE(stopped) << path_name(path) << " U+" << std::hex << u;
                    ASSERT_EQ(r.p, in.data() + at) << path_name(path) << " U+" << std::hex << u;
                    // What it wrote is the loop's output of the text before the value.
                    ASSERT_EQ(got, Bytes(expected.begin(), expected.begin() + got.size()));
                    ASSERT_EQ(got.size(), ctx == 0 ? at : 2 * at / 3);
                }
                // Nothing written after the characters it converted.
                for (size_t i = got.size(); i < out.size(); ++i)
                    ASSERT_EQ(out[i], 0xA5) << path_name(path) << " U+" << std::hex << u;
            }
        }
    }
    EXPECT_EQ(mapped, cp935_rows::ENCODE_ROWS);
}

// The table holds the writer's bytes for each row's code, and no code
// where the encode rows have none.
TEST(EncodeRuns, TableHoldsTheWritersBytes) {
    int with_code = 0;
    for (uint32_t u = 0; u < encode_runs::TABLE_SIZE; ++u) {
        const uint16_t e = encode_runs::table[u];
        uint32_t inc;
        if (!cp935_lookup_inc(u, &inc)) {
            EXPECT_EQ(e, encode_runs::NO_CODE) << std::hex << u;
            continue;
        }
        ++with_code;
        unsigned char b[2];
        std::memcpy(b, &e, 2);
        if (inc <= 0xFF) {
            EXPECT_EQ(b[0], inc) << std::hex << u;
            EXPECT_EQ(b[1], 0) << std::hex << u;
        } else {
            EXPECT_EQ(b[0], inc >> 8) << std::hex << u;
            EXPECT_EQ(b[1], inc & 0xFF) << std::hex << u;
        }
    }
    EXPECT_EQ(with_code, cp935_rows::ENCODE_ROWS);
}

// Where the runs may be seen to act they leave the call to the loop.
TEST(EncodeRuns, NothingWhereTheyCouldBeSeen) {
    std::mt19937 rng(7);
    const Bytes text = random_text(rng, 2000);
    struct Case {
        const char* what;
        uint32_t behavior;
        bool whole_buffer;
        unsigned shift;  // the writer's shift state (es1301_shift)
    } cases[] = {
        {"illegal hex", BHV_ILLEGAL_HEX, false, 1},
        {"non-identical hex", BHV_NON_ID_HEX, false, 1},
        {"illegal restore", BHV_ILLEGAL_RESTORE, false, 1},
        {"non-identical restore", BHV_NON_ID_RESTORE, false, 1},
        {"whole buffer", 0, true, 1},
        {"no shift state", 0, false, 0},
    };
    for (const Case& k : cases) {
        Converter c(k.behavior, k.whole_buffer);
        es1301_block_of(c.st->to_enc_udata)->curr_states._sstate =
            static_cast<es1301_shift>(k.shift);
        const rel::runs_alone_result r = rel::runs_alone(c, text);
        EXPECT_EQ(r.consumed, 0u) << k.what;
        EXPECT_EQ(r.written, 0u) << k.what;
    }
    // Without any of those, the same text does go through the runs.
    Converter c(0);
    const rel::runs_alone_result r = rel::runs_alone(c, text);
    EXPECT_TRUE(r.pointers_agree);
    EXPECT_GT(r.consumed, 0u);
}

// Clean text goes through the runs to its last few bytes, and the writer's
// state after the call is the loop's: the shift state of the last character
// and, saved, the one before it.
TEST(EncodeRuns, CleanTextGoesThroughTheRuns) {
    for (int path : Dir::paths) {
        if (!choice().cpu_has(path)) continue;
        for (int last : {0, 1, 2}) {  // ends in ASCII, in Hanzi, in Hanzi after ASCII
            Bytes clean;
            const code_pair* hanzi = std::lower_bound(
                std::begin(cp935_rows::encode), std::end(cp935_rows::encode), 0x4E00u,
                [](const code_pair& row, uint32_t u) { return row.key < u; });
            for (int k = 0; clean.size() < 50000; ++k) {
                if (k % 2 == 0)
                    for (int n = 1 + k % 7; n > 0; --n) append_utf8(clean, hanzi[k % 50].key);
                else
                    for (int n = 1 + k % 150; n > 0; --n) clean.push_back('A' + k % 26);
            }
            if (last == 1) append_utf8(clean, 0x4E2D);
            if (last == 2) clean.push_back('a'), append_utf8(clean, 0x4E2D);
            clean.insert(clean.end(), 8, ' ');
            Converter fast(0), slow(0);
            EXPECT_EQ(
                rel::runs_compare(path, fast, slow, clean.data(), clean.size(), 2 * clean.size()),
                "");
            // The kernels alone, without the loop: up to the last few bytes.
            Converter k(0);
            rel::forced_path<Dir> forced(path);
            const rel::runs_alone_result r = rel::runs_alone(k, clean);
            EXPECT_TRUE(r.pointers_agree);
            EXPECT_GE(r.consumed, clean.size() - encode_runs::READ_AHEAD) << path_name(path);
        }
    }
}

// The differential fuzz target's check on its committed seeds and on random
// inputs in its layout.
TEST(EncodeRuns, FuzzTargetCheckOnSeedsAndRandomInputs) {
    EXPECT_EQ(rel::runs_fuzz_check_on<Dir>(
                  test_core::fuzz_seeds(CP935_TEST_DATA_DIR, "fuzz_encode_runs"), random_text),
              "");
}

}  // namespace
