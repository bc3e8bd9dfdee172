// The decode run kernels (code page 935 -> UTF-8: portable, AVX2, AVX-512)
// against the per-character loop: every effect a caller can see must be the
// same after every call, whatever the input, behaviour, pieces and room (the
// differential driver, runs_driver.h); and every code of the table goes
// through each kernel.
#include <gtest/gtest.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <random>
#include <string>
#include <vector>

#include "IBM-CP935.h"
#include "IBM-ES1301.h"
#include "UTF-8.h"
#include "decode_runs.h"
#include "generic_iconv.h"
#include "iconv_common_impl.h"
#include "runs_driver.h"
#include "test_core.h"

namespace {

using Bytes = std::vector<unsigned char>;
constexpr unsigned char SO = 0x0E, SI = 0x0F;

using Dir = rel::decode_direction;
using Converter = rel::runs_converter<Dir>;
using ForcedPath = rel::forced_path<Dir>;
using rel::path_name;
runs_choice& choice() { return decode_runs::driver::choice; }

// Text shaped like real text (runs of a few characters in both modes) with,
// now and then, everything that stops a run: repeated shift bytes, codes
// without a row, bytes illegal in double-byte mode, a shift byte as trail
// byte, NUL, and an input that ends inside a character.
Bytes random_text(std::mt19937& rng, size_t target) {
    std::uniform_int_distribution<int> pct(0, 999);
    std::uniform_int_distribution<int> run(1, 12);
    std::uniform_int_distribution<int> single_row(0, 164), double_row(165, CP935_UCS2_ROWS - 1);
    const int anomaly_rate = std::uniform_int_distribution<int>(0, 3)(rng) * 4;  // per mille
    Bytes v;
    bool dbl = false;
    while (v.size() < target) {
        const int k = pct(rng);
        if (k < anomaly_rate) {
            switch (pct(rng) % 8) {
                case 0: v.push_back(dbl ? SO : SI); break;  // a shift byte that does not switch
                case 1: v.push_back(static_cast<unsigned char>(rng())); break;
                case 2: v.push_back(0x00); break;
                case 3: v.push_back(0x41); break;  // no single-byte row
                case 4:                            // no double-byte row, or a bad trail byte
                    v.push_back(0x48);
                    v.push_back(pct(rng) % 2 ? 0x40 : SI);
                    break;
                case 5: v.push_back(0xFF); break;
                case 6: v.push_back(SO), v.push_back(SI); break;
                default: v.push_back(0x25);
            }
            continue;
        }
        dbl = !dbl;
        v.push_back(dbl ? SO : SI);
        for (int n = run(rng); n > 0; --n) {
            if (dbl) {
                const uint32_t key = cp935_ucs2_tab[double_row(rng)].key;
                v.push_back(static_cast<unsigned char>(key >> 8));
                v.push_back(static_cast<unsigned char>(key));
            } else {
                uint32_t key;
                do key = cp935_ucs2_tab[single_row(rng)].key;
                while (key == SO || key == SI);
                v.push_back(static_cast<unsigned char>(key));
            }
        }
    }
    return v;
}

TEST(DecodeRuns, EveryPathLeavesWhatThePerCharacterLoopLeaves) {
    const uint32_t behaviours[] = {0,
                                   BHV_ILLEGAL_DISCARD,
                                   BHV_SUBSTITUTE_INVALID,
                                   BHV_SKIP_NUL | BHV_SUBSTITUTE_INVALID,
                                   BHV_ILLEGAL_HEX,
                                   BHV_NON_ID_HEX | BHV_ILLEGAL_DISCARD,
                                   BHV_ILLEGAL_RESTORE,
                                   BHV_NON_ID_DISCARD | BHV_NON_ID_TRANSLIT};
    const rel::sweep_totals t =
        rel::runs_sweep_every_path<Dir>(random_text, behaviours, BHV_ILLEGAL_HEX, 1301);
    EXPECT_EQ(t.fault, "");
    EXPECT_GT(t.paths_run, 0);
    // The kernels must have converted a good part of the inputs (through the
    // module's converters), or the comparison says nothing.
    EXPECT_GT(t.converted, t.input / 10) << t.converted << " of " << t.input;
}

// The UTF-8 form of a code through the per-character loop (empty: no row).
Bytes loop_form(const Bytes& code) {
    Converter c(0);
    Bytes in = code;
    unsigned char out[16];
    const char* ip = reinterpret_cast<const char*>(in.data());
    size_t il = in.size();
    char* op = reinterpret_cast<char*>(out);
    size_t ol = sizeof out;
    choice().force(RUNS_OFF);
    const size_t r = _generic_iconv(c.st, &ip, &il, &op, &ol);
    choice().force(RUNS_AUTO);
    if (r == static_cast<size_t>(-1)) return {};
    // Shift bytes in front of the code give no output.
    return Bytes(out, reinterpret_cast<unsigned char*>(op));
}

// Every code, single- and double-byte, inside a long run through each
// kernel: a code with a row gives the loop's form and the run goes on, one
// without stops the kernel in front of it.
TEST(DecodeRuns, EveryCodeThroughEveryKernel) {
    using namespace decode_runs;
    constexpr size_t kWindows = 2;
    constexpr size_t kLen = kWindows * SIMD_WINDOW;
    const unsigned char filler_single = 0xC1;             // "A"
    const unsigned char filler_double[2] = {0x48, 0xA0};  // a Hanzi
    const Bytes filler_single_form = loop_form({filler_single});
    const Bytes filler_double_form = loop_form({SO, filler_double[0], filler_double[1]});
    ASSERT_EQ(filler_single_form.size(), 1u);
    ASSERT_EQ(filler_double_form.size(), 3u);
    int mapped = 0;
    for (uint32_t code = 0; code <= 0xFFFF; ++code) {
        const bool single = code <= 0xFF;
        if (single ? (code == SO || code == SI) : (code >> 8) < 0x40 || (code >> 8) > 0xFE)
            continue;
        const unsigned char lead = static_cast<unsigned char>(code >> 8);
        const unsigned char trail = static_cast<unsigned char>(code);
        // The code at an odd place in the middle of a run, and the run goes on.
        Bytes in(kLen + 1);
        size_t at;
        Bytes expected;
        if (single) {
            std::fill(in.begin(), in.end(), filler_single);
            at = 37;
            in[at] = trail;
            const Bytes form = loop_form({trail});
            if (!form.empty()) {
                for (size_t i = 0; i < kLen; ++i)
                    if (i != at)
                        expected.insert(expected.end(), filler_single_form.begin(),
                                        filler_single_form.end());
                    else expected.insert(expected.end(), form.begin(), form.end());
            }
        } else {
            for (size_t i = 0; i + 1 < in.size(); i += 2)
                in[i] = filler_double[0], in[i + 1] = filler_double[1];
            in[kLen] = filler_double[0];
            at = 38;
            in[at] = lead;
            in[at + 1] = trail;
            const Bytes form = loop_form({SO, lead, trail});
            if (!form.empty()) {
                for (size_t i = 0; i < kLen; i += 2)
                    if (i != at)
                        expected.insert(expected.end(), filler_double_form.begin(),
                                        filler_double_form.end());
                    else expected.insert(expected.end(), form.begin(), form.end());
            }
        }
        const uint32_t mode = single ? runs::MODE_SINGLE : runs::MODE_DOUBLE;
        if (!expected.empty()) ++mapped;
        const unsigned char* lim = in.data() + kLen;
        unsigned char out[worst_output(kLen)];
        bool stopped = false;
        const runs::result s = scalar_runs(in.data(), lim, out, mode, &stopped);
        if (expected.empty()) {
            ASSERT_TRUE(stopped) << std::hex << code;
            ASSERT_EQ(s.p, in.data() + at) << std::hex << code;
        } else {
            ASSERT_FALSE(stopped) << std::hex << code;
            ASSERT_EQ(s.p, lim) << std::hex << code;
            ASSERT_EQ(Bytes(out, s.o), expected) << std::hex << code;
        }
        for (int path : {RUNS_AVX2, RUNS_AVX512}) {
            if (!choice().cpu_has(path)) continue;
            const runs::result v = path == RUNS_AVX2 ? avx2_chunk(in.data(), kWindows, out, mode)
                                                     : avx512_chunk(in.data(), kWindows, out, mode);
            ASSERT_EQ(v.any, !expected.empty()) << path_name(path) << " " << std::hex << code;
            if (v.any) {
                ASSERT_EQ(v.p, lim) << path_name(path) << " " << std::hex << code;
                ASSERT_EQ(Bytes(out, v.o), expected) << path_name(path) << " " << std::hex << code;
                ASSERT_EQ(v.mode, mode);
            }
        }
    }
    EXPECT_EQ(mapped, CP935_UCS2_ROWS - 2);  // all rows but the two shift bytes
}

// The forms the table holds are the forms the UTF-8 writer gives.
TEST(DecodeRuns, TableHoldsTheWritersForms) {
    for (const code_pair& row : cp935_ucs2_tab) {
        const uint32_t key = row.key <= 0xFF ? (decode_runs::SINGLE_KEY | row.key) : row.key;
        const uint32_t e = decode_runs::table[key];
        if (row.key == SO || row.key == SI) {
            EXPECT_EQ(e, 0u);
            continue;
        }
        conv_state st{};
        unsigned char form[8];
        const int n = utf8_write_char(&st, row.value, form, sizeof form);
        ASSERT_EQ(static_cast<int>(e >> 24), n) << std::hex << row.key;
        for (int i = 0; i < n; ++i)
            EXPECT_EQ(form[i], (e >> (8 * i)) & 0xFF) << std::hex << row.key;
    }
}

// Where the runs may not be seen to act they leave the call to the loop.
TEST(DecodeRuns, NothingForBehavioursThatLookAtEveryCharacter) {
    const Bytes text = [] {
        std::mt19937 rng(7);
        Bytes v = random_text(rng, 2000);
        v.push_back(SI);
        return v;
    }();
    for (uint32_t behavior : {uint32_t(BHV_ILLEGAL_HEX), uint32_t(BHV_NON_ID_HEX),
                              uint32_t(BHV_ILLEGAL_RESTORE), uint32_t(BHV_NON_ID_RESTORE)}) {
        Converter c(behavior);
        const rel::runs_alone_result r = rel::runs_alone(c, text);
        EXPECT_EQ(r.consumed, 0u) << std::hex << behavior;
        EXPECT_EQ(r.written, 0u) << std::hex << behavior;
    }
    Converter whole(0, true);
    EXPECT_EQ(rel::runs_alone(whole, text).consumed, 0u);
    // Without any of those, the same text does go through the runs.
    Converter c(0);
    EXPECT_GT(rel::runs_alone(c, text).consumed, 0u);
}

}  // namespace

namespace {

// The kernels do take real text: without anything unusual in it, they
// convert all of it but the last byte and leave it where the loop would.
TEST(DecodeRuns, CleanTextGoesThroughTheRuns) {
    for (int path : Dir::paths) {
        if (!choice().cpu_has(path)) continue;
        ForcedPath forced(path);
        ASSERT_TRUE(forced.ok);
        Bytes clean;
        for (int k = 0; clean.size() < 50000; ++k) {
            const bool dbl = k % 2 == 0;
            clean.push_back(dbl ? SO : SI);
            for (int n = 1 + k % 7; n > 0; --n) {
                if (dbl) clean.push_back(0x48), clean.push_back(0xA0 + k % 16);
                else clean.push_back(0xC1 + k % 9);
            }
        }
        Converter c(0);
        const rel::runs_alone_result r = rel::runs_alone(c, clean);
        EXPECT_TRUE(r.pointers_agree);
        // The last character goes to the loop.
        EXPECT_GE(r.consumed, clean.size() - 4) << path_name(path);
    }
}

}  // namespace

namespace {

// The differential fuzz target's check on its committed seeds and on random
// inputs in its layout.
TEST(DecodeRuns, FuzzTargetCheckOnSeedsAndRandomInputs) {
    EXPECT_EQ(rel::runs_fuzz_check_on<Dir>(
                  test_core::fuzz_seeds(CP935_TEST_DATA_DIR, "fuzz_decode_runs"), random_text),
              "");
}

}  // namespace
