// An escape cut between calls is restored as in one call, in both
// directions and for every behaviour with restoration: text that begins an
// escape right before one ("NI" + "L--C3", where the I begins "IL--C3"),
// cut at every place, with every output room from 1 to 8 bytes; and through
// iconv935 with every --buffer-size from 1 to 8, where a 64 KiB piece ends
// inside it, and where the stream's short calls after an illegal character
// (-c, --substitute, --hex) end inside it.
#include <gtest/gtest.h>

#include <cerrno>
#include <memory>
#include <string>
#include <vector>

#include "behav_support.h"
#include "cli_support.h"
#include "e2e_support.h"
#include "encode_support.h"
#include "icvhost/host.h"

namespace {

using cli_support::library_convert;
using cli_support::ProcResult;
using cli_support::TempDir;
using cli_support::tool;
using cli_support::write_file;

constexpr int kRestore = icvhost::kIllegalRestore | icvhost::kNonIdRestore;

// The escapes behind text that begins one: the text before the escape
// ("NI", whose I begins it), the escape ("IL--C3"), in ASCII.
struct Pattern {
    const char* before;
    const char* escape;
};
const Pattern kPatterns[] = {
    {"N", "IL--C3"},    // NI|L--, N|IL--
    {"I", "IL--C3"},    // I|IL--
    {"I", "NI--C3"},    // I|NI--
    {"IL-", "IL--C3"},  // IL-|IL--
    {"NI", "NI--C3"},   // NI|NI--
    {"NI-", "IL--c3"},  // NI-|IL--, lower-case digit
};

// The CLI's words with restoration: its options and the module's bits for
// one call.
struct Word {
    const char* name;
    std::vector<std::string> args;
    int bits;
    bool handles_illegal;
};
const Word kWords[] = {
    {"--restore", {"--restore"}, kRestore, false},
    {"-c --restore",
     {"-c", "--restore"},
     kRestore | icvhost::kIllegalDiscard | icvhost::kNonIdDiscard,
     true},
    {"--substitute --restore",
     {"--substitute", "--restore"},
     kRestore | icvhost::kSubstituteInvalid,
     true},
    {"--hex --restore",
     {"--hex", "--restore"},
     kRestore | icvhost::kIllegalHex | icvhost::kNonIdHex,
     true},
};

struct Direction {
    const char* name;
    bool to_cp935;
};
const Direction kDirections[] = {{"IBM-CP935 to UTF-8", false}, {"UTF-8 to IBM-CP935", true}};

// ASCII text in the source's codes.
std::string source_text(const Direction& d, const std::string& ascii) {
    return d.to_cp935 ? ascii : behav::ebc(ascii);
}
// An illegal character of the source.
std::string illegal(const Direction& d) { return d.to_cp935 ? "\xFF" : "\xCA"; }

std::shared_ptr<const icvhost::Module> module_of(const Direction& d) {
    return d.to_cp935 ? encode_test::module() : e2e::module();
}
const std::string& module_path(const Direction& d) {
    static const std::string decoder = CP935_DECODE_MODULE_PATH, encoder = CP935_ENCODE_MODULE_PATH;
    return d.to_cp935 ? encoder : decoder;
}

// What one call gives at the end of the text: the text before the escape,
// then the restored byte 0xC3 (single-byte mode either way).
std::string restored_tail(const Direction& d, const Pattern& p) {
    return (d.to_cp935 ? behav::ebc(p.before) : std::string(p.before)) + "\xC3";
}

bool ends_with(const std::string& s, const std::string& tail) {
    return s.size() >= tail.size() && s.compare(s.size() - tail.size(), tail.size(), tail) == 0;
}

// The module fed `in` cut at `cuts` (ascending positions), each call given
// `room` bytes of output (one more while a call can write nothing), checked
// against the calling contract; E2BIG resumed, EINVAL carried, flushed.
std::string drive(const Direction& d, int bits, const std::string& in,
                  const std::vector<size_t>& cuts, size_t room, std::string& failure) {
    icvhost::Converter conv = icvhost::Converter::open(module_of(d), bits);
    const auto iconv = conv.module().entry().iconv;
    std::string out, pending;
    size_t fed = 0;
    for (size_t k = 0; k <= cuts.size() && failure.empty(); ++k) {
        const size_t end = k < cuts.size() ? cuts[k] : in.size();
        pending += in.substr(fed, end - fed);
        fed = end;
        size_t r = room;
        while (!pending.empty()) {
            const test_core::Call c =
                test_core::checked_call(iconv, conv.handle(), pending.data(), pending.size(), r);
            if (!c.fault.empty()) failure = c.fault;
            out += c.out;
            pending.erase(0, c.consumed);
            if (!failure.empty() || c.ret != test_core::kFailed) break;
            if (c.err == EINVAL && k < cuts.size()) break;  // a cut character: carried
            if (c.err != E2BIG) {
                failure = "failed with errno " + std::to_string(c.err);
                break;
            }
            r = c.consumed == 0 && c.written == 0 ? r + 1 : room;
        }
    }
    const test_core::Call f = test_core::checked_call(iconv, conv.handle(), nullptr, 0, 64);
    if (failure.empty() && !f.fault.empty()) failure = "flush: " + f.fault;
    return out + f.out;
}

TEST(RestoreCuts, ModuleEveryCutAndRoomAsOneCall) {
    for (const Direction& d : kDirections)
        for (const Pattern& p : kPatterns)
            for (const Word& w : kWords) {
                // An illegal character in front where the word handles it.
                const std::string in = (w.handles_illegal ? illegal(d) : "") +
                                       source_text(d, std::string("A") + p.before + p.escape);
                const std::string whole = library_convert(module_path(d), in, w.bits).out;
                SCOPED_TRACE(std::string(d.name) + ", " + w.name + ", " + p.before + "|" +
                             p.escape);
                ASSERT_TRUE(ends_with(whole, restored_tail(d, p))) << test_core::show(whole);
                std::vector<size_t> every;
                for (size_t s = 1; s < in.size(); ++s) every.push_back(s);
                for (size_t room = 1; room <= 8; ++room) {
                    std::string failure;
                    for (size_t s = 1; s < in.size(); ++s) {
                        const std::string got = drive(d, w.bits, in, {s}, room, failure);
                        EXPECT_EQ(failure, "") << "cut at " << s << ", room " << room;
                        EXPECT_EQ(test_core::show(got), test_core::show(whole))
                            << "cut at " << s << ", room " << room;
                    }
                    const std::string got = drive(d, w.bits, in, every, room, failure);
                    EXPECT_EQ(failure, "") << "every byte, room " << room;
                    EXPECT_EQ(test_core::show(got), test_core::show(whole))
                        << "every byte, room " << room;
                }
            }
}

// iconv935 over a file: exit status and messages as with the default
// buffer, output as one call of the module.
void expect_cli(const Direction& d, const Word& w, const std::string& in,
                const std::vector<std::string>& sizes, const std::string& why) {
    TempDir dir;
    const std::string file = dir.file("in");
    write_file(file, in);
    std::vector<std::string> base = w.args;
    if (d.to_cp935) base.insert(base.end(), {"-f", "UTF-8", "-t", "IBM-CP935"});
    base.push_back(file);
    const std::string whole = library_convert(module_path(d), in, w.bits).out;
    const ProcResult ref = tool(base);
    EXPECT_EQ(ref.exit_code, 0) << why << ": " << ref.err;
    EXPECT_EQ(test_core::show(ref.out), test_core::show(whole)) << why;
    for (const std::string& size : sizes) {
        std::vector<std::string> args = base;
        args.insert(args.begin(), "--buffer-size=" + size);
        const ProcResult r = tool(args);
        EXPECT_EQ(r.exit_code, ref.exit_code) << why << ", buffer " << size;
        EXPECT_EQ(r.err, ref.err) << why << ", buffer " << size;
        EXPECT_EQ(test_core::show(r.out), test_core::show(whole)) << why << ", buffer " << size;
    }
}

TEST(RestoreCuts, CliEveryBufferSizeAsOneCall) {
    const std::vector<std::string> small = {"1", "2", "3", "4", "5", "6", "7", "8"};
    for (const Direction& d : kDirections)
        for (const Pattern& p : kPatterns)
            for (const Word& w : kWords) {
                const std::string tail = std::string(p.before) + p.escape;
                const std::string where =
                    std::string(d.name) + ", " + w.name + ", " + p.before + "|" + p.escape;
                const std::string in =
                    (w.handles_illegal ? illegal(d) : "") + source_text(d, "AB" + tail + "C");
                ASSERT_TRUE(ends_with(library_convert(module_path(d), in, w.bits).out,
                                      restored_tail(d, p) + (d.to_cp935 ? "\xC3" : "C")))
                    << where;
                expect_cli(d, w, in, small, where + ", small buffers");
                for (size_t j = 1; j < tail.size(); ++j) {
                    // The 64 KiB piece ends after j characters of the tail.
                    expect_cli(d, w, source_text(d, std::string(65536 - j, 'A') + tail), {},
                               where + ", piece ends after " + std::to_string(j));
                    // After an illegal character the stream converts 64 bytes
                    // first: that call ends after j characters of the tail.
                    if (w.handles_illegal)
                        expect_cli(d, w,
                                   illegal(d) + source_text(d, std::string(64 - j, 'A') + tail), {},
                                   where + ", short call ends after " + std::to_string(j));
                }
            }
}

// The fuzz input that found the fault: illegal characters, then the escape
// cut by the short calls after them, in the -c --restore run.
TEST(RestoreCuts, CliFuzzFixture) {
    const std::string in = test_core::B(
        {0x64, 0xf4, 0x23, 0x0e, 0x57, 0xc3, 0x4e, 0xfd, 0x50, 0x78, 0x5b, 0xc5, 0x42, 0x7a,
         0x0f, 0x25, 0x40, 0x60, 0xff, 0xff, 0xff, 0x40, 0xff, 0xff, 0xff, 0xff, 0xff, 0xc2,
         0x6b, 0x40, 0x60, 0x60, 0x32, 0xe6, 0x96, 0x87, 0x0f, 0x40, 0x4c, 0x0e, 0x55, 0xfc,
         0x5b, 0xb4, 0x0f, 0x6e, 0x40, 0x0e, 0x58, 0xcf, 0x55, 0x6f, 0x58, 0x62, 0x57, 0xc3,
         0x0f, 0xc9, 0xd3, 0x60, 0x60, 0xc3, 0xf3, 0xd5, 0xc9, 0xd3, 0x60, 0x60, 0xc3, 0xf3});
    const Direction& d = kDirections[0];
    for (const Word& w : kWords) {
        if (!w.handles_illegal) continue;
        ASSERT_TRUE(ends_with(library_convert(module_path(d), in, w.bits).out, "\xC3N\xC3"))
            << w.name;
        expect_cli(d, w, in, {"1", "2", "3", "4", "5", "6", "7", "8", "64", "65536"}, w.name);
    }
}

}  // namespace
