// Inputs the fuzz targets found faults with, replayed through the same
// checks (tests/support/rel_driver.h, rel_encode.h, stream_driver.h,
// blocks_driver.h), and the committed seed corpus of
// every target. A row fails again if its fault comes back.
#include <gtest/gtest.h>

#include <cstdint>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

#include "blocks_driver.h"
#include "rel_encode.h"
#include "stream_driver.h"

namespace {

using check_fn = std::string (*)(const uint8_t*, size_t);

struct fuzz_target {
    const char* name;
    check_fn check;
};

const fuzz_target TARGETS[] = {
    {"fuzz_convert", rel::check_convert},
    {"fuzz_split", rel::check_split},
    {"fuzz_iconvstr", rel::check_iconvstr},
    {"fuzz_encode_descriptors", rel::check_encode_descriptors},
    {"fuzz_encode", rel::check_encode},
    {"fuzz_roundtrip", rel::check_roundtrip},
    {"fuzz_stream", rel::check_stream},
    {"fuzz_records", rel::check_records},
    {"fuzz_blocks", rel::check_blocks},
};

// Header of the driven targets (rel::parse_case) followed by the text.
std::string driven(uint16_t behaviour, uint8_t mode, std::vector<uint8_t> pieces,
                   std::vector<uint8_t> rooms, const std::string& text) {
    std::string s;
    s += static_cast<char>(behaviour & 0xFF);
    s += static_cast<char>(behaviour >> 8);
    s += static_cast<char>(mode);
    pieces.resize(4);
    rooms.resize(4);
    for (uint8_t b : pieces) s += static_cast<char>(b);
    for (uint8_t b : rooms) s += static_cast<char>(b);
    return s + text;
}

std::string iconvstr_case(uint16_t flags, uint16_t room, const std::string& text) {
    std::string s;
    s += static_cast<char>(flags & 0xFF);
    s += static_cast<char>(flags >> 8);
    s += static_cast<char>(room & 0xFF);
    s += static_cast<char>(room >> 8);
    return s + text;
}

struct regression {
    const char* what;
    check_fn check;
    std::string input;
};

const std::vector<regression>& regressions() {
    static const std::vector<regression> rows = {
        // Shift bytes that an earlier piece ended with were put into the hex
        // form of the next illegal character even when they had led back to
        // the shift state it started in: "IL--0FIL--45" in pieces, "IL--45"
        // in one call.
        {"hex form of a character after shifts read alone (as found)", rel::check_split,
         std::string("\x29\x06\x00\x01\x01\x07\xFA\xB1\x00\x01\x01\x0F\x0E\x0F\x45\x0E", 16)},
        {"hex form after SO | SI | illegal byte, one byte a piece", rel::check_split,
         driven(BHV_ILLEGAL_HEX, 0, {1}, {255}, "\x0E\x0F\x45")},
        {"hex form after SO | SI SI | illegal byte", rel::check_split,
         driven(BHV_NON_ID_HEX | BHV_ILLEGAL_HEX, 0, {1, 2}, {255}, "\x0E\x0F\x0F\x45\x44")},
        {"hex form of a double-byte code after SO | SO", rel::check_split,
         driven(BHV_ILLEGAL_HEX, 0, {1}, {7}, "\x0E\x0E\x40\x41\x0F")},
        // A NUL that ends a whole-buffer conversion stops it at the shift
        // bytes read with it (found by fuzz_iconvstr; the rule was the
        // check's, kept here so the stop stays where it is).
        {"whole-buffer NUL stop after shift bytes", rel::check_iconvstr,
         std::string("\x0E\x60\x0F\x0E\x0F\x00", 6)},
        {"whole-buffer NUL stop after SI, small room", rel::check_iconvstr,
         iconvstr_case(0, 1, std::string("\xC1\x0F\x00\xC2", 4))},
        // A target without the letters of the hex prefix made the engine
        // abort on the hex form of an illegal or non-identical character.
        {"hex form into a target without its letters (illegal)", rel::check_encode_descriptors,
         std::string("\x09\x02\xC5\xFE\xFF\xFE\xFD\x01\x00\x00\x07\xFC\x08", 13)},
        {"hex form into a target without its letters (non-identical)",
         rel::check_encode_descriptors, driven(BHV_NON_ID_HEX, 0, {0}, {255}, "A")},
        // Values held back while "IL--"/"NI--" was being matched are written
        // as text when the match fails; a target without them aborted.
        {"held-back escape values into a target without them (as found)",
         rel::check_encode_descriptors,
         std::string("\x01\xFF\x2D\xFB\x00\x00\x43\x36\x17\x00\x2C\x49", 12)},
        {"held-back 'IL-' flushed at the end", rel::check_encode_descriptors,
         driven(BHV_ILLEGAL_RESTORE, 0, {1}, {255}, "IL-")},
        {"held-back 'NI' broken by another letter", rel::check_encode_descriptors,
         driven(BHV_NON_ID_RESTORE, 0, {0}, {3}, "NIX")},
        // The restoration round trip in pieces: a piece ending in the text
        // "I" right before a hex form turned the form's "I" into text (a
        // sequence broken across calls wrote its values as text and did not
        // try the next call's first character); the check gave restoration
        // its input whole until the module restored such a form.
        {"restoration round trip cut after text 'I' before a hex form (as found)",
         rel::check_roundtrip,
         std::string("\x82\x01\x43\x01\x01\x01\x01\x01\x01\x01\x00\xff\xff\xff\xff\x00\x00\x00"
                     "\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00\x01\x00\x01\x01\xff\xff"
                     "\x01\xff\xff\xff\x01\xc5\xff\xff\xff\xff\xff\xff\xff\x08\xff\x00\x00\x00"
                     "\x00\x1e\x00\x00\x47\xfc\x00\x00",
                     62)},
        // A bad UTF-8 form cut at the end of a piece (lead F9) was EILSEQ
        // over the byte there, but with its next byte in the same piece the
        // count took that byte too: the hex form differed between pieces and
        // one call. A cut form now waits for the rest.
        {"bad UTF-8 form cut at a piece's end (as found)", rel::check_encode,
         std::string("\x00\x02\x02\x01\x02\x03\x01\x00\x03\x01\x02\x20\x20\x20\x20\x20\x20\x2d"
                     "\x2d\x73\x68\x6f\x77\x2d\x6c\x69\x6d\x69\xba\xa6\x38\x00\x00\x00\x66\x6f"
                     "\xff\xf9\x02\x03\x00\xff\x01\x11\x05\x07\x4e\x49\x2d\x2d\x34\x07\x31\xe5"
                     "\x88\xb6",
                     56)},
        {"bad UTF-8 form cut at a piece's end", rel::check_encode,
         driven(BHV_ILLEGAL_HEX, 2, {2}, {255},
                "A\xF9\x02"
                "B")},
        // -c in bulk (as without --report), one byte a piece: a run of
        // illegal bytes with a shift byte between is one place however cut.
        {"bulk -c places across an SI, one byte a piece", rel::check_stream,
         std::string("\x48\x00\x00\x00\x57\x0f\x57", 7)},
        {"bulk -c from UTF-8 across a lacking character, one byte a piece", rel::check_stream,
         std::string("\x4b\x00\x00\x00\xff\xe2\x82\xac\xff\x80", 10)},
        // Markers of an illegal run that fill the output buffer many times.
        {"bulk -c over an illegal run longer than the output buffer", rel::check_stream,
         std::string("\x48\x7f\x00\x00", 4) + std::string(2000, '\x41') + "\xc1"},
    };
    return rows;
}

TEST(ReliabilityRegressions, FoundInputsPassEveryCheck) {
    for (const regression& r : regressions()) {
        SCOPED_TRACE(r.what);
        EXPECT_EQ(r.check(reinterpret_cast<const uint8_t*>(r.input.data()), r.input.size()), "");
    }
}

// Every committed seed, through its own target's checks: the seeds cover
// the real text, shift-byte edges, escapes and illegal bytes.
TEST(ReliabilityRegressions, SeedCorpusPassesEveryCheck) {
    const std::filesystem::path root =
        std::filesystem::path(CP935_TEST_DATA_DIR).parent_path().parent_path() / "fuzz" / "corpus";
    for (const fuzz_target& t : TARGETS) {
        const std::filesystem::path dir = root / t.name;
        ASSERT_TRUE(std::filesystem::is_directory(dir)) << dir;
        size_t seen = 0;
        for (const auto& entry : std::filesystem::directory_iterator(dir)) {
            std::ifstream f(entry.path(), std::ios::binary);
            const std::string bytes((std::istreambuf_iterator<char>(f)),
                                    std::istreambuf_iterator<char>());
            SCOPED_TRACE(entry.path().string());
            EXPECT_EQ(t.check(reinterpret_cast<const uint8_t*>(bytes.data()), bytes.size()), "");
            ++seen;
        }
        EXPECT_GT(seen, 0u) << "no seeds in " << dir;
    }
}

}  // namespace
