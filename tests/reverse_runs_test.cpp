// The run kernels of the UTF-8 -> code page 935 pairing (portable, AVX-512)
// against the per-character loop: every effect a caller can see must be the
// same after every call, whatever the input, behaviour, pieces and room;
// and every UCS-4 value up to U+FFFF goes through each kernel.
#include <gtest/gtest.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <random>
#include <string>
#include <vector>

#include "IBM-CP935-target.h"
#include "IBM-ES1301.h"
#include "UTF-8.h"
#include "reverse_runs_driver.h"
#include "test_core.h"
#include "utf8_cp935_runs.h"

namespace {

using Bytes = std::vector<unsigned char>;
using rel::reverse_runs_call;
using Converter = rel::reverse_runs_converter;

const int kPaths[] = {RUNS_SCALAR, RUNS_AVX512};
const char* path_name(int p) { return p == RUNS_SCALAR ? "portable" : "avx512"; }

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
    std::uniform_int_distribution<int> row(0, CP935_REVERSE_ROWS - 1);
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
                do u = ucs_cp935_tab[row(rng)].key;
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

size_t g_converted_by_runs = 0;

TEST(ReverseRuns, EveryPathLeavesWhatThePerCharacterLoopLeaves) {
    // The run kernels must have converted a good part of the inputs, or the
    // comparison says nothing.
    g_converted_by_runs = 0;
    utf8_cp935_runs_observer = [](size_t n) { g_converted_by_runs += n; };
    size_t total_input = 0;
    std::mt19937 rng(935);
    int paths_run = 0;
    for (int path : kPaths) {
        if (!utf8_cp935_runs_cpu_has(path)) continue;
        ++paths_run;
        for (int round = 0; round < 600; ++round) {
            const uint32_t behavior =
                rel::reverse_runs_behaviours[round % std::size(rel::reverse_runs_behaviours)];
            const bool whole_buffer = round % 11 == 10;
            const size_t size = round % 4 == 0 ? 20000 : round % 4 == 1 ? 3000 : 300;
            const Bytes input = random_text(rng, size);
            total_input += input.size();
            Converter fast(behavior, whole_buffer), slow(behavior, whole_buffer);
            size_t pos = 0;
            const int piece_kind = round % 3;  // whole, random pieces, big pieces
            for (int calls = 0; pos < input.size() && calls < 3000; ++calls) {
                size_t piece = input.size() - pos;
                if (piece_kind == 1)
                    piece =
                        std::min(piece, size_t(std::uniform_int_distribution<int>(1, 700)(rng)));
                else if (piece_kind == 2) piece = std::min(piece, size_t(4099));
                const int room_kind = std::uniform_int_distribution<int>(0, 3)(rng);
                const size_t room = room_kind == 0 ? std::uniform_int_distribution<int>(1, 40)(rng)
                                    : room_kind == 1
                                        ? std::uniform_int_distribution<int>(40, 2000)(rng)
                                        : 2 * piece + 8;
                if (round % 8 == 7) {
                    // Hex on and off between calls (as iconvctl may switch it).
                    const uint32_t b = calls % 3 == 1 ? behavior | BHV_NON_ID_HEX : behavior;
                    fast.st->behavior = slow.st->behavior = b;
                }
                const auto a = reverse_runs_call(path, fast, input.data() + pos, piece, room);
                const auto b = reverse_runs_call(RUNS_OFF, slow, input.data() + pos, piece, room);
                ASSERT_TRUE(a.pointers_agree);
                ASSERT_EQ(a, b) << path_name(path) << " round " << round << " at " << pos
                                << " piece " << piece << " room " << room
                                << "\n  runs: " << rel::describe(a)
                                << "\n  loop: " << rel::describe(b);
                if (a.consumed > 0) pos += a.consumed;
                else if (a.err == E2BIG) continue;  // a new room next time
                else pos += 1;                      // step over what does not convert
            }
        }
    }
    EXPECT_GT(paths_run, 0);
    utf8_cp935_runs_observer = nullptr;
    EXPECT_GT(g_converted_by_runs, total_input / 4) << g_converted_by_runs << " of " << total_input;
}

// The loop's output for a whole input in one call (the flush left out).
Bytes loop_output(const Bytes& in) {
    Converter c(0);
    std::vector<unsigned char> out(2 * in.size() + 16);
    const char* ip = reinterpret_cast<const char*>(in.data());
    size_t il = in.size();
    char* op = reinterpret_cast<char*>(out.data());
    size_t ol = out.size();
    utf8_cp935_runs_force_path(RUNS_OFF);
    _generic_iconv(c.st, &ip, &il, &op, &ol);
    utf8_cp935_runs_force_path(RUNS_AUTO);
    return Bytes(out.data(), reinterpret_cast<unsigned char*>(op));
}

rruns_detail::run_result kernel(int path, const unsigned char* p, const unsigned char* lim,
                                unsigned char* o, uint32_t mode, bool* stopped) {
    return path == RUNS_SCALAR ? rruns_detail::scalar_runs(p, lim, o, mode, stopped)
                               : rruns_detail::avx512_runs(p, lim, o, mode, stopped);
}

// Every value U+0000-U+FFFF (and some above) at an odd place in the middle
// of an ASCII run and of a run of double-byte characters, through each
// kernel: a value with a code gives the loop's output and the run goes on
// to the end, one without a code or without a well-formed form stops the
// kernel right in front of it.
TEST(ReverseRuns, EveryValueThroughEveryKernel) {
    using namespace rruns_detail;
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
            const uint32_t mode = ctx == 0 ? MODE_SINGLE : MODE_DOUBLE;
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
            for (int path : kPaths) {
                if (!utf8_cp935_runs_cpu_has(path)) continue;
                Bytes out(worst_output(lim_off), 0xA5);
                bool stopped = false;
                const run_result r =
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
    EXPECT_EQ(mapped, CP935_REVERSE_ROWS);
}

// The table holds the writer's bytes for each row's code, and no code
// where the reverse table has none.
TEST(ReverseRuns, TableHoldsTheWritersBytes) {
    int with_code = 0;
    for (uint32_t u = 0; u < RRUNS_TABLE_SIZE; ++u) {
        const uint16_t e = utf8_cp935_runs_tab[u];
        uint32_t inc;
        if (!cp935_lookup_inc(u, &inc)) {
            EXPECT_EQ(e, RRUNS_NO_CODE) << std::hex << u;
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
    EXPECT_EQ(with_code, CP935_REVERSE_ROWS);
}

// Where the runs may be seen to act they leave the call to the loop.
TEST(ReverseRuns, NothingWhereTheyCouldBeSeen) {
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
        const char* ip = reinterpret_cast<const char*>(text.data());
        size_t il = text.size();
        std::vector<char> out(4 * text.size());
        char* op = out.data();
        size_t ol = out.size();
        utf8_cp935_runs(c.st, &ip, &il, &op, &ol);
        EXPECT_EQ(il, text.size()) << k.what;
        EXPECT_EQ(ol, out.size()) << k.what;
    }
    // Without any of those, the same text does go through the runs.
    Converter c(0);
    const char* ip = reinterpret_cast<const char*>(text.data());
    size_t il = text.size();
    std::vector<char> out(4 * text.size());
    char* op = out.data();
    size_t ol = out.size();
    utf8_cp935_runs(c.st, &ip, &il, &op, &ol);
    EXPECT_LT(il, text.size());
}

// Clean text goes through the runs to its last few bytes, and the writer's
// state after the call is the loop's: the shift state of the last character
// and, saved, the one before it.
TEST(ReverseRuns, CleanTextGoesThroughTheRuns) {
    for (int path : kPaths) {
        if (!utf8_cp935_runs_cpu_has(path)) continue;
        for (int last : {0, 1, 2}) {  // ends in ASCII, in Hanzi, in Hanzi after ASCII
            Bytes clean;
            const code_pair* hanzi =
                std::lower_bound(std::begin(ucs_cp935_tab), std::end(ucs_cp935_tab), 0x4E00u,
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
            const auto a =
                reverse_runs_call(path, fast, clean.data(), clean.size(), 2 * clean.size());
            const auto b =
                reverse_runs_call(RUNS_OFF, slow, clean.data(), clean.size(), 2 * clean.size());
            EXPECT_EQ(a, b) << path_name(path) << " " << rel::describe(a) << " / "
                            << rel::describe(b);
            // The kernels alone, without the loop: up to the last few bytes.
            Converter k(0);
            utf8_cp935_runs_force_path(path);
            const char* ip = reinterpret_cast<const char*>(clean.data());
            size_t il = clean.size();
            std::vector<char> out(2 * clean.size());
            char* op = out.data();
            size_t ol = out.size();
            utf8_cp935_runs(k.st, &ip, &il, &op, &ol);
            utf8_cp935_runs_force_path(RUNS_AUTO);
            EXPECT_LE(il, rruns_detail::READ_AHEAD) << path_name(path);
        }
    }
}

// The differential fuzz target's check on its committed seeds and on random
// inputs in its layout.
TEST(ReverseRuns, FuzzTargetCheckOnSeedsAndRandomInputs) {
    for (const std::string& seed : test_core::fuzz_seeds(CP935_TEST_DATA_DIR, "fuzz_reverse_runs"))
        EXPECT_EQ(
            rel::check_reverse_runs(reinterpret_cast<const uint8_t*>(seed.data()), seed.size()), "")
            << test_core::hex(seed, 16);
    std::mt19937 rng(4);
    for (int round = 0; round < 300; ++round) {
        Bytes input = random_text(rng, 64 + rng() % 3000);
        for (int k = 0; k < 4; ++k) input.insert(input.begin(), static_cast<unsigned char>(rng()));
        EXPECT_EQ(rel::check_reverse_runs(input.data(), input.size()), "") << "round " << round;
    }
}

}  // namespace
