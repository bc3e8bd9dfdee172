// The block splitter of the host library against one call: the same output,
// error and offset for adversarial inputs, every behaviour, every thread
// count from 1 to 16 and blocks down to one byte.
#include <gtest/gtest.h>

#include <sys/mman.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstring>
#include <map>
#include <mutex>
#include <random>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "cli_support.h"
#include "ebcdic_bytes.h"
#include "icvhost/host.h"
#include "icvhost/split.h"
#include "split_driver.h"
#include "table_pages.h"

namespace {

using icvhost::SplitOptions;
using icvhost::SplitResult;
using icvhost::SplitStatus;

const std::string kDecodeModulePath = CP935_DECODE_MODULE_PATH;

std::shared_ptr<const icvhost::Module> module() {
    static auto m = icvhost::Module::load(kDecodeModulePath);
    return m;
}

// The encoding direction, UTF-8 to code page 935.
std::shared_ptr<const icvhost::Module> encode_module() {
    static auto m = icvhost::Module::load(CP935_ENCODE_MODULE_PATH);
    return m;
}

// One _icv_iconv call over the whole input with room for everything, then
// the flush (after an error too, as a stream ends): what the splitter must
// give.
struct Once {
    std::string out;
    int err = 0;
    size_t offset = 0;
};

Once one_call(const std::string& in, std::optional<int> behavior,
              const std::shared_ptr<const icvhost::Module>& mod = module()) {
    auto conv = icvhost::Converter::open(mod, behavior);
    std::string out(8 * in.size() + 64, '\0');
    const char* ip = in.data();
    size_t il = in.size();
    char* op = out.data();
    size_t ol = out.size();
    const icvhost::Result r = conv.convert(ip, il, op, ol);
    Once o;
    o.err = r.err;
    o.offset = in.size() - il;
    conv.flush(op, ol);
    out.resize(out.size() - ol);
    o.out = out;
    return o;
}

struct Split {
    std::string out;
    SplitResult r;
};

// writers > 0: the output through write_at (from the worker threads, at
// offsets, `writers` calls at a time) instead of the sink; with more than
// one, the calls copy into one buffer at the same time, as into a mapping.
Split split(const std::string& in, unsigned threads, size_t block, std::optional<int> behavior,
            unsigned writers = 0, const std::shared_ptr<const icvhost::Module>& mod = module()) {
    Split s;
    SplitOptions o;
    o.threads = threads;
    o.block_size = block;
    o.behavior = behavior;
    o.parallel_writes = writers;
    std::mutex m;
    const size_t room = 3 * in.size() + 4096;
    if (writers > 1) s.out.assign(room, '\xEE');
    if (writers == 1)
        o.write_at = [&](const char* d, size_t n, uint64_t at) {
            std::lock_guard<std::mutex> lock(m);
            if (s.out.size() < at + n) s.out.resize(at + n, '\xEE');
            std::memcpy(s.out.data() + at, d, n);
            return true;
        };
    if (writers > 1)
        o.write_at = [&](const char* d, size_t n, uint64_t at) {
            if (at + n > room) return false;
            std::memcpy(s.out.data() + at, d, n);
            return true;
        };
    s.r = icvhost::split_convert(
        mod, in.data(), in.size(),
        [&](const char* d, size_t n) {
            if (writers) return false;  // write_at takes everything
            s.out.append(d, n);
            return true;
        },
        o);
    if (writers > 1) s.out.resize(s.r.written);
    EXPECT_EQ(s.r.written, s.out.size());
    return s;
}

void expect_as_one_call(const std::string& in, unsigned threads, size_t block,
                        std::optional<int> behavior, const std::string& what, unsigned writers = 0,
                        const std::shared_ptr<const icvhost::Module>& mod = module()) {
    const Once once = one_call(in, behavior, mod);
    const Split s = split(in, threads, block, behavior, writers, mod);
    ASSERT_EQ(s.r.status, once.err ? SplitStatus::kError : SplitStatus::kOk) << what;
    ASSERT_EQ(s.r.err, once.err) << what;
    if (once.err) { ASSERT_EQ(s.r.offset, once.offset) << what; }
    ASSERT_TRUE(s.out == once.out)
        << what << ": output differs (" << s.out.size() << " vs " << once.out.size() << " bytes)";
}

// Text with everything that misleads a scan: shift bytes that do not
// switch, illegal bytes, a lead byte before SI so that the SI is a bad trail
// byte and "SI y" is not what it looks like, escapes, NULs, an incomplete
// character at the end.
std::string adversarial(std::mt19937& rng, size_t n) {
    static const std::vector<std::string> pieces = {
        "\x0e\x48\xa0\x48\xa1\x0f",          // two Hanzi
        "\xc1\xc2\x40",                      // "AB "
        "\x0f\x40",                          // SI y
        "\x0f\x4b\x4b",                      // SI y y
        "\x0e\x48\x0f\x40\x48\xa0",          // lead, SI as trail byte, then y is a lead
        "\x0e\x48\x0f\x40\x0f\x40",          // the same followed by a real SI y
        "\x0e\x0e\x48\xa0",                  // SO that does not switch
        "\x0f\x0f\x40",                      // SI that does not switch
        "\x0e\x05\x48\xa0\x0f",              // illegal lead byte
        "\x0e\x48\xff\x0f\x40",              // illegal trail byte
        "\x41\x40",                          // single-byte code without a row
        "\x0e\x48\x40\x0f\x40",              // double-byte code without a row
        std::string("\x00\x40", 2),          // NUL
        "\xc9\xd3\x60\x60\xc3\xf3",          // IL--C3
        "\xd5\xc9\x60\x60\xf4",              // NI--4 (incomplete escape)
        "\xc9\xd3\x0e\x0f\x60\x60\xf4\x81",  // an escape with shift bytes inside
        "\x25\x15",                          // line ends
    };
    std::string s;
    while (s.size() < n) s += pieces[rng() % pieces.size()];
    if (rng() % 3 == 0) s += "\x0e\x48";  // ends inside a character
    return s;
}

// The behaviours the splitter is checked under: the fuzz target's.
using rel::split_detail::kBehaviours;

TEST(Split, AdversarialInputsEveryBehaviourTinyBlocks) {
    std::mt19937 rng(935);
    for (int round = 0; round < 60; ++round) {
        const std::string in = adversarial(rng, 40 + rng() % 200);
        for (const auto& behavior : kBehaviours)
            for (size_t block : {1, 2, 3, 5, 8, 13, 64})
                expect_as_one_call(in, 1 + static_cast<unsigned>(round % 4), block, behavior,
                                   "round " + std::to_string(round) + " block " +
                                       std::to_string(block) + " behaviour " +
                                       std::to_string(behavior.value_or(-1)),
                                   round % 2 == 1);
    }
}

// A cut at every position of the input in turn: every block boundary, two
// blocks, both ways of starting.
TEST(Split, EveryCutPositionOfAShortInput) {
    std::mt19937 rng(1);
    for (int round = 0; round < 20; ++round) {
        const std::string in = adversarial(rng, 60);
        for (size_t block = 1; block <= in.size(); ++block)
            for (const auto& behavior : kBehaviours)
                expect_as_one_call(
                    in, 2, block, behavior,
                    "round " + std::to_string(round) + " block " + std::to_string(block));
    }
}

// The trap by itself: the only "SI y" is a bad trail byte and a lead byte,
// so the block after it must be converted again.
TEST(Split, StartThatDoesNotHoldIsConvertedAgain) {
    std::string in = "\x0e\x48\xa0";
    for (int i = 0; i < 20; ++i) in += "\x48\xa0";
    in += "\x48\x0f\x40\x48\xa0";  // [48 0F] illegal, then 40 is a lead byte
    for (int i = 0; i < 20; ++i) in += "\x48\xa1";
    in += "\x0f\xc1";
    for (const auto& behavior : {std::optional<int>(icvhost::kIllegalDiscard),
                                 std::optional<int>(icvhost::kSubstituteInvalid),
                                 std::optional<int>(icvhost::kIllegalHex)}) {
        const Split s = split(in, 2, 40, behavior);
        EXPECT_GE(s.r.blocks, 2u);
        EXPECT_EQ(s.r.redone, 1u);
        expect_as_one_call(in, 2, 40, behavior, "trap");
    }
    // Without a behaviour the illegal character ends the call there.
    const Split s = split(in, 4, 40, std::nullopt);
    EXPECT_EQ(s.r.status, SplitStatus::kError);
    EXPECT_EQ(s.r.err, EILSEQ);
    EXPECT_EQ(s.r.offset, in.find("\x48\x0f"));
}

// Real text on 1 to 16 threads and blocks of several sizes: the same bytes,
// and the speculative starts hold (nothing is converted twice).
TEST(Split, FixtureOnEveryThreadCount) {
    const std::string text =
        cli_support::read_file(std::string(CP935_TEST_DATA_DIR) + "/zh_text.cp935");
    const Once once = one_call(text, std::nullopt);
    ASSERT_EQ(once.err, 0);
    for (unsigned threads = 1; threads <= 16; ++threads) {
        for (size_t block : {size_t(0), size_t(997), size_t(16384)}) {
            const unsigned writers = threads % 3 == 0 ? threads : threads % 2 == 0 ? 1 : 0;
            const Split s = split(text, threads, block, std::nullopt, writers);
            ASSERT_EQ(s.r.status, SplitStatus::kOk);
            ASSERT_TRUE(s.out == once.out) << threads << " threads, block " << block;
            EXPECT_EQ(s.r.redone, 0u) << threads << " threads, block " << block;
            if (block) { EXPECT_GT(s.r.blocks, text.size() / block / 2); }
        }
    }
    // An illegal byte far in: the error of one call, with the output before it.
    std::string bad = text;
    const size_t at = bad.size() / 3 * 2;
    const size_t si = bad.find('\x0f', at);
    ASSERT_NE(si, std::string::npos);
    bad.insert(si + 1, "\x41");  // no row, right after an SI
    for (unsigned threads : {2u, 7u, 16u})
        for (const auto& behavior : kBehaviours)
            for (unsigned writers : {0u, 1u, threads})
                expect_as_one_call(bad, threads, 4096, behavior, "illegal byte", writers);
}

// Input without any shift byte can be cut anywhere.
TEST(Split, SingleByteTextWithoutShiftBytes) {
    std::string in;
    for (int i = 0; i < 5000; ++i) in += static_cast<char>("\xc1\xc2\xc3\x40\x4b\x25"[i % 6]);
    const Split s = split(in, 4, 100, std::nullopt);
    EXPECT_GT(s.r.blocks, 40u);
    expect_as_one_call(in, 4, 100, std::nullopt, "single-byte text");
    expect_as_one_call("", 4, 100, std::nullopt, "empty input");
    // Escapes cut anywhere: a cut inside one would leave it half matched.
    std::string escapes;
    for (int i = 0; i < 30; ++i)
        escapes += i % 3 ? "\xc9\xd3\x60\x60\xc3\xf3\xc1" : "\xd5\xc9\x60\x60\xf4\x81\x40";
    for (const auto& behavior : kBehaviours)
        for (size_t block = 1; block <= 8; ++block)
            expect_as_one_call(escapes, 3, block, behavior,
                               "escapes, block " + std::to_string(block));
}

// UTF-8 text with what misleads the cut after an ASCII character: a bad
// lead byte that takes the letter after it, forms cut short or of a value
// not allowed, escapes whole and partial, characters without a code (a
// single-byte and a double-byte substitute), U+000E, line ends, restored
// shift and lead bytes.
std::string utf8_adversarial(std::mt19937& rng, size_t n) {
    static const std::vector<std::string> pieces = {
        "\xe4\xb8\xad\xe6\x96\x87",  // two Hanzi
        "AB ",
        "x\xe4xy",        // E4 78 is one bad character
        "\xe4\xb8 ",      // cut form, broken by a space
        "\xed\xa0\x80z",  // surrogate
        "\xff\xfe.",      // bytes that begin no form
        "\x80\x80;",      // stray continuation bytes
        "IL--C1;",
        "NI--4;",
        "IL-\xe4\xb8\xad",  // an escape broken by a Hanzi
        // Restored bytes: a lead byte after a Hanzi (its pair left open or
        // completed by the next escape), SO and SI.
        "\xe4\xb8\xadIL--41",
        "IL--0E",
        "NI--0F",
        "IL--4E",
        "\xc3\x80;",        // U+00C0: no code, a single-byte substitute
        "\xef\xbf\xbe",     // U+FFFE: no code
        "\x0e\x0f;",        // no row
        "\n\r\n",
        std::string("\0;", 2),
    };
    std::string s;
    while (s.size() < n) s += pieces[rng() % pieces.size()];
    if (rng() % 3 == 0) s += "\xe4\xb8";  // ends inside a character
    return s;
}

const std::optional<int> kEncodeBehaviours[] = {
    std::nullopt,
    icvhost::kIllegalDiscard | icvhost::kNonIdDiscard,
    icvhost::kSubstituteInvalid,
    icvhost::kIllegalHex | icvhost::kNonIdHex,
    icvhost::kIllegalRestore | icvhost::kNonIdRestore | icvhost::kIllegalDiscard,
    icvhost::kIllegalRestore | icvhost::kNonIdRestore | icvhost::kIllegalHex | icvhost::kNonIdHex,
    // The CLI's words for --restore and --substitute --restore.
    icvhost::kIllegalRestore | icvhost::kNonIdRestore,
    icvhost::kIllegalRestore | icvhost::kNonIdRestore | icvhost::kSubstituteInvalid,
};

TEST(SplitEncoding, AdversarialInputsEveryBehaviourTinyBlocks) {
    std::mt19937 rng(936);
    for (int round = 0; round < 40; ++round) {
        const std::string in = utf8_adversarial(rng, 40 + rng() % 200);
        for (const auto& behavior : kEncodeBehaviours)
            for (size_t block : {1, 2, 3, 5, 8, 13, 64})
                expect_as_one_call(in, 1 + static_cast<unsigned>(round % 4), block, behavior,
                                   "round " + std::to_string(round) + " block " +
                                       std::to_string(block) + " behaviour " +
                                       std::to_string(behavior.value_or(-1)),
                                   round % 2 == 1, encode_module());
    }
}

// A restored lead byte in double-byte mode followed by ASCII text, where
// the cuts go: the text closes the pair, so a cut after it finds the writer
// as a new one starts and a restored SO later switches as in one call.
TEST(SplitEncoding, RestoredLeadByteBeforeACut) {
    const std::string zhong = "\xe4\xb8\xad";
    std::string repeated;
    for (int i = 0; i < 6; ++i)
        repeated += "\x01\x0f\x04" + zhong + "IL--41" + std::string(3000, 'x') + "NI--0E";
    const struct {
        const char* name;
        std::string in;
        std::vector<size_t> blocks;
    } cases[] = {
        {"found by the fuzzer", zhong + "IL--41xxxxxxxNI--0E", {1, 2, 5, 16}},
        {"lead byte at the end", zhong + "IL--41xyz" + zhong + "IL--42", {1, 3, 7}},
        {"pair open across text that writes nothing", "x" + zhong + "IL--41\xc2\xadxxIL--0E",
         {1, 2, 4}},
        {"repeated", repeated, {997, 4096, 0}},
    };
    for (const auto& c : cases)
        for (const auto& behavior : kEncodeBehaviours)
            for (size_t block : c.blocks)
                for (unsigned threads : {2u, 8u})
                    expect_as_one_call(c.in, threads, block, behavior,
                                       std::string(c.name) + ", block " + std::to_string(block) +
                                           ", " + std::to_string(threads) + " threads, behaviour " +
                                           std::to_string(behavior.value_or(-1)),
                                       threads % 3, encode_module());
}

// An illegal character in double-byte mode: the output before it ends with
// the SI that closes the run, as a stream's does, however it was cut.
TEST(SplitEncoding, OutputBeforeAnIllegalCharacterEndsInSingleByteMode) {
    const std::string text =
        cli_support::read_file(std::string(CP935_TEST_DATA_DIR) + "/zh_text.utf8");
    const struct {
        std::string in;
        std::string out;  // empty: as one call
        size_t offset;
        std::vector<size_t> blocks;
    } cases[] = {
        {"A\xe4\xb8\xad\xff", "\xc1\x0e\x5b\xcf\x0f", 4, {1, 2, 0}},
        {"\xe4\xb8\xad\xe4\xb8", "\x0e\x5b\xcf\x0f", 3, {1, 2, 0}},  // cut at the end: EINVAL
        {text + "\xe4\xb8\xad\xff" + text, "", text.size() + 3, {997, 0}},
    };
    for (const auto& c : cases) {
        const Once once = one_call(c.in, std::nullopt, encode_module());
        EXPECT_EQ(once.offset, c.offset);
        if (!c.out.empty()) { EXPECT_EQ(test_core::hex(once.out), test_core::hex(c.out)); }
        for (unsigned threads : {1u, 2u, 8u})
            for (size_t block : c.blocks) {
                const Split s =
                    split(c.in, threads, block, std::nullopt, threads % 2, encode_module());
                EXPECT_EQ(s.r.status, SplitStatus::kError);
                EXPECT_EQ(s.r.offset, c.offset);
                if (!c.out.empty()) {
                    EXPECT_EQ(test_core::hex(s.out), test_core::hex(c.out))
                        << threads << " threads, block " << block;
                }
                EXPECT_TRUE(s.out == once.out) << threads << " threads, block " << block;
            }
    }
}

// Chinese text: most cuts come after a line end that follows double-byte
// characters, where the writer of one call has to write SI first.
TEST(SplitEncoding, FixtureOnSeveralThreadCounts) {
    const std::string text =
        cli_support::read_file(std::string(CP935_TEST_DATA_DIR) + "/zh_text.utf8");
    const Once once = one_call(text, std::nullopt, encode_module());
    ASSERT_EQ(once.err, 0);
    for (unsigned threads : {2u, 4u, 8u})
        for (size_t block : {size_t(0), size_t(997), size_t(16384)}) {
            const Split s = split(text, threads, block, std::nullopt, threads % 2, encode_module());
            ASSERT_EQ(s.r.status, SplitStatus::kOk);
            ASSERT_TRUE(s.out == once.out) << threads << " threads, block " << block;
        }
}

// Where the cut goes: after an ASCII character that ends no form and is no
// escape letter or character without a row; never after the byte that
// breaks a form.
TEST(SplitEncoding, CutAfterAnAsciiCharacterOfItsOwn) {
    struct Case {
        std::string in;  // "zz" follows: 'z' is a cut too
        size_t from;
        size_t want;
    };
    const Case cases[] = {
        {"ab;", 1, 3},                     // 'a' and 'b' are hex digits
        {"xy;", 1, 1},                     // after 'x'
        {"\xe4xy", 1, 3},                  // not after E4 x (one bad character)
        {"\xe4\xb8x;", 1, 4},              // not after E4 B8 x
        {"\xe4\xb8\xadx", 1, 4},           // after a whole Hanzi and x
        {"\xf0\x80\x80x;", 1, 5},          // four-byte shape cut: x breaks it
        {"\xf0\x80\x80\x80x", 1, 5},       // four-byte shape whole
        {"\xfc\x80\x80\x80\x80x;", 1, 7},  // six-byte shape cut
        {"\xc0x", 1, 2},                   // C0 begins no form
        {"IL--C1", 1, 7},                  // escape letters only: after the first z
        {"\x0e\x0f;", 1, 3},               // no row
        {"x;", 2, 2},
    };
    for (const Case& c : cases) {
        const std::string in = c.in + "zz";
        const auto* p = reinterpret_cast<const unsigned char*>(in.data());
        EXPECT_EQ(icvhost::split_next_cut_utf8(p, in.size(), c.from, in.size()), c.want) << c.in;
    }
}

// input_done hands on the input from its start, in order, and the
// conversion never reads what it was given: the pages named are made
// unreadable as they come, so a later read (a block converted again, the
// bytes that prime a converter) would stop the test with a fault.
TEST(Split, InputDoneIsNeverReadAgain) {
    const size_t page = static_cast<size_t>(::sysconf(_SC_PAGESIZE));
    const size_t room = 16 * page;
    void* m = ::mmap(nullptr, room, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
    ASSERT_NE(m, MAP_FAILED);
    char* const map = static_cast<char*>(m);
    struct Direction {
        std::string (*make)(std::mt19937&, size_t);
        std::vector<std::optional<int>> behaviours;
        std::shared_ptr<const icvhost::Module> mod;
    };
    const Direction directions[] = {
        {adversarial, {std::begin(kBehaviours), std::end(kBehaviours)}, module()},
        {utf8_adversarial,
         {std::begin(kEncodeBehaviours), std::end(kEncodeBehaviours)},
         encode_module()},
    };
    std::mt19937 rng(937);
    for (const Direction& d : directions) {
        for (int round = 0; round < 3; ++round) {
            const std::string in = d.make(rng, room - page - rng() % page).substr(0, room - 64);
            for (const auto& behavior : d.behaviours)
                for (size_t block : {size_t(37), size_t(700), page + 1})
                    for (unsigned threads : {2u, 8u}) {
                        const std::string what = "round " + std::to_string(round) + " block " +
                                                 std::to_string(block) + " behaviour " +
                                                 std::to_string(behavior.value_or(-1));
                        ASSERT_EQ(::mprotect(map, room, PROT_READ | PROT_WRITE), 0);
                        std::memcpy(map, in.data(), in.size());
                        SplitOptions o;
                        o.threads = threads;
                        o.block_size = block;
                        o.behavior = behavior;
                        size_t given = 0;
                        bool in_order = true;
                        o.input_done = [&](size_t begin, size_t end) {
                            in_order =
                                in_order && begin == given && end > begin && end <= in.size();
                            given = end;
                            const size_t lo = (begin + page - 1) / page * page;
                            const size_t hi = end / page * page;
                            if (hi > lo) ::mprotect(map + lo, hi - lo, PROT_NONE);
                        };
                        std::string out;
                        const SplitResult r = icvhost::split_convert(
                            d.mod, map, in.size(),
                            [&](const char* p, size_t n) {
                                out.append(p, n);
                                return true;
                            },
                            o);
                        ASSERT_EQ(::mprotect(map, room, PROT_READ | PROT_WRITE), 0);
                        const Once once = one_call(in, behavior, d.mod);
                        ASSERT_TRUE(in_order) << what;
                        ASSERT_EQ(r.err, once.err) << what;
                        ASSERT_TRUE(out == once.out) << what;
                        // A whole conversion gives back the whole input, an
                        // unfinished one nothing past where it stopped.
                        if (once.err == 0) { EXPECT_EQ(given, in.size()) << what; }
                        if (once.err != 0) { EXPECT_LE(given, once.offset) << what; }
                    }
        }
    }
    // Blocks that start on a page: the bytes that prime the converter of
    // each block ("SI y") are the last of the page before, which the block
    // before must not give up while its successor may still start (a worker
    // slow to start takes it after the checking thread is done with the
    // block before).
    std::string paged = "\x0e\x48\xa0\x0f";
    while (paged.size() < room - page) {
        paged.resize((paged.size() / page + 1) * page - 2, '\xc1');
        paged += "\x0f\x40";
    }
    for (int run = 0; run < 200; ++run) {
        ASSERT_EQ(::mprotect(map, room, PROT_READ | PROT_WRITE), 0);
        std::memcpy(map, paged.data(), paged.size());
        SplitOptions o;
        o.threads = 2;
        o.block_size = page;
        o.input_done = [&](size_t begin, size_t end) {
            const size_t lo = (begin + page - 1) / page * page;
            const size_t hi = end / page * page;
            if (hi > lo) ::mprotect(map + lo, hi - lo, PROT_NONE);
        };
        std::string out;
        const SplitResult r = icvhost::split_convert(
            module(), map, paged.size(),
            [&](const char* p, size_t n) {
                out.append(p, n);
                return true;
            },
            o);
        ASSERT_EQ(::mprotect(map, room, PROT_READ | PROT_WRITE), 0);
        ASSERT_EQ(r.status, SplitStatus::kOk);
        ASSERT_GE(r.blocks, room / page - 2);
        ASSERT_TRUE(out == one_call(paged, std::nullopt).out) << "run " << run;
    }
    ::munmap(map, room);
}

// A writer slower than the converters holds them back: the blocks waiting
// for it keep their buffers, so without that bound a slow file would make
// the buffers (and the memory) grow to the whole output.
TEST(Split, SlowWriterBoundsTheBuffersInUse) {
    const std::string text =
        cli_support::read_file(std::string(CP935_TEST_DATA_DIR) + "/zh_text.cp935");
    const Once once = one_call(text, std::nullopt);
    const unsigned threads = 4;
    const size_t block = 2048;
    SplitOptions o;
    o.threads = threads;
    o.block_size = block;
    std::string out;
    std::set<const char*> buffers;
    o.write_at = [&](const char* d, size_t n, uint64_t at) {
        std::this_thread::sleep_for(std::chrono::microseconds(200));
        buffers.insert(d);  // one write at a time (parallel_writes 1)
        if (out.size() < at + n) out.resize(at + n);
        std::memcpy(out.data() + at, d, n);
        return true;
    };
    const SplitResult r = icvhost::split_convert(
        module(), text.data(), text.size(), [](const char*, size_t) { return false; }, o);
    ASSERT_EQ(r.status, SplitStatus::kOk);
    ASSERT_GT(r.blocks, 100u);
    EXPECT_TRUE(out == once.out);
    // At most the window of blocks ahead of the output hold a buffer at a
    // time (2 * threads + 2), and the flush one; a buffer that grows for a
    // longer block moves, and its new address counts again.
    EXPECT_LE(buffers.size(), 3 * (2 * threads + 2)) << r.blocks << " blocks";
}

// open_output is called once, on the calling thread, right before the first
// byte of output and never without output; the output then goes where it
// says (write_at or the sink), and its refusal ends the conversion with its
// errno before anything is written.
TEST(Split, OutputOpenedOnlyWhenThereIsOutput) {
    const std::string text =
        cli_support::read_file(std::string(CP935_TEST_DATA_DIR) + "/zh_text.cp935");
    const std::string inputs[] = {
        "",
        "\x0e\x0f\x0e\x0f",
        "\x0e\xff\xff\x0f" + text,
        "\x0e\x0f\x0e\x4a",
        text + "\x0e\xff\xff\x0f" + text,
        text + "\x0e\x4a",
        text,
    };
    enum class Mode { kWriteAt, kSink, kRefused };
    for (const std::string& in : inputs) {
        const Once once = one_call(in, std::nullopt);
        for (unsigned threads : {1u, 4u}) {
            for (Mode mode : {Mode::kWriteAt, Mode::kSink, Mode::kRefused}) {
                const std::string what = test_core::hex(in, 8) + ", " + std::to_string(threads) +
                                         " threads, mode " + std::to_string(int(mode));
                std::mutex m;
                std::string out;
                int opens = 0;
                bool early = false;  // output before the open
                bool on_caller = true;
                const std::thread::id caller = std::this_thread::get_id();
                SplitOptions o;
                o.threads = threads;
                o.block_size = 4096;
                o.open_output = [&]() -> std::optional<icvhost::SplitOutput> {
                    ++opens;
                    on_caller = std::this_thread::get_id() == caller;
                    if (mode == Mode::kRefused) {
                        errno = ENOSPC;
                        return std::nullopt;
                    }
                    icvhost::SplitOutput to;
                    if (mode == Mode::kWriteAt)
                        to.write_at = [&](const char* d, size_t n, uint64_t at) {
                            std::lock_guard<std::mutex> lock(m);
                            if (out.size() < at + n) out.resize(at + n, '\xEE');
                            std::memcpy(out.data() + at, d, n);
                            return true;
                        };
                    return to;
                };
                const SplitResult r = icvhost::split_convert(
                    module(), in.data(), in.size(),
                    [&](const char* d, size_t n) {
                        if (mode != Mode::kSink || opens == 0) early = true;
                        out.append(d, n);
                        return true;
                    },
                    o);
                EXPECT_EQ(opens, once.out.empty() ? 0 : 1) << what;
                EXPECT_TRUE(on_caller) << what;
                EXPECT_FALSE(early) << what;
                if (mode == Mode::kRefused && !once.out.empty()) {
                    EXPECT_EQ(r.status, SplitStatus::kSinkError) << what;
                    EXPECT_EQ(r.err, ENOSPC) << what;
                    EXPECT_EQ(out, "") << what;
                    continue;
                }
                EXPECT_EQ(r.status, once.err ? SplitStatus::kError : SplitStatus::kOk) << what;
                EXPECT_EQ(r.err, once.err) << what;
                EXPECT_EQ(r.written, out.size()) << what;
                EXPECT_TRUE(out == once.out) << what << ": output differs";
            }
        }
    }
}

// The fuzz target's check on its seeds (both directions, write_at or the
// sink, 1 to 8 threads), so that the unit tests run what the fuzzer keeps.
TEST(Split, FuzzTargetCheckOnSeeds) {
    for (const std::string& seed : test_core::fuzz_seeds(CP935_TEST_DATA_DIR, "fuzz_splitter"))
        EXPECT_EQ(rel::check_splitter(reinterpret_cast<const uint8_t*>(seed.data()), seed.size()),
                  "")
            << test_core::hex(seed, 16);
}

}  // namespace

// ---- Every page: the "SI y" rule takes y from the module's page.

namespace {

using table_pages::Page;

std::shared_ptr<const icvhost::Module> page_module(int page, bool encode) {
    static std::map<std::pair<int, bool>, std::shared_ptr<const icvhost::Module>> loaded;
    auto& m = loaded[{page, encode}];
    const std::string cp = "IBM-CP" + std::to_string(page);
    if (!m)
        m = icvhost::Module::load(std::string(CP935_BUILD_MODULE_DIR) + "/" +
                                  (encode ? "UTF-8%" + cp : cp + "%UTF-8") + ".so");
    return m;
}

std::string page_fixture(int page, bool encode) {
    const std::string n = std::to_string(page);
    if (page == 935)
        return cli_support::read_file(std::string(CP935_TEST_DATA_DIR) + "/zh_text." +
                                      (encode ? "utf8" : "cp935"));
    return cli_support::read_file(std::string(CP935_SOURCE_DIR) + "/tests/data/family/" + n +
                                  "." + (encode ? "utf8" : "cp" + n));
}

// The single-byte codes of a page that may follow SI at a cut, from its rows.
std::set<unsigned> sync_bytes_of(const Page& page) {
    std::set<unsigned> s;
    for (unsigned b : table_pages::single_byte_rows(page))
        if (!ebcdic::hex_escape_byte(b)) s.insert(b);
    return s;
}

const Page& page_935() { return table_pages::pages()[0]; }

class SplitPages : public testing::TestWithParam<Page> {};

// Each y after "SO code SI": a cut right after it exactly where the page
// (not code page 935) has a row for y.
TEST_P(SplitPages, CutAfterSiYWhereThePageHasARowForY) {
    const Page& page = GetParam();
    const std::set<unsigned> ok = sync_bytes_of(page);
    // 1388 keeps code page 935's single-byte codes; every other page differs.
    EXPECT_EQ(page.number != 935 && page.number != 1388, ok != sync_bytes_of(page_935()));
    const uint32_t dbcs = table_pages::some_double_byte(page);
    ASSERT_GT(dbcs, 0xFFu);
    for (unsigned y = 0x40; y <= 0xFE; ++y) {
        const std::string in = {'\x0e', char(dbcs >> 8), char(dbcs & 0xFF), '\x0f', char(y),
                                '\x40', '\x40'};
        const auto* p = reinterpret_cast<const unsigned char*>(in.data());
        const size_t cut = icvhost::split_next_cut(p, in.size(), 0, 1, in.size(), page.number);
        EXPECT_EQ(cut, ok.count(y) ? 5u : in.size()) << "y " << std::hex << y;
        // A page without a set of its own: no cut after the shift byte.
        EXPECT_EQ(icvhost::split_next_cut(p, in.size(), 0, 1, in.size(), 1390), in.size());
    }
}

// The fixture both ways and, decoding, "SI y" for each y where the page's
// set and code page 935's differ, under every behaviour: several threads
// and small blocks give what one call gives.
TEST_P(SplitPages, FixtureAndDifferingSyncBytesAsOneCall) {
    const Page& page = GetParam();
    for (bool encode : {false, true}) {
        const auto mod = page_module(page.number, encode);
        EXPECT_EQ(mod->page(), page.number);
        const std::string text = page_fixture(page.number, encode);
        const Once once = one_call(text, std::nullopt, mod);
        ASSERT_EQ(once.err, 0);
        for (unsigned threads : {2u, 8u})
            for (size_t block : {size_t(61), size_t(4096)}) {
                const Split s = split(text, threads, block, std::nullopt, threads % 3, mod);
                ASSERT_EQ(s.r.status, SplitStatus::kOk);
                EXPECT_TRUE(s.out == once.out) << (encode ? "encode" : "decode") << ", "
                                               << threads << " threads, block " << block;
                EXPECT_EQ(s.r.redone, 0u) << (encode ? "encode" : "decode") << ", " << threads
                                          << " threads, block " << block;
            }
    }
    std::string differing;
    const uint32_t dbcs = table_pages::some_double_byte(page);
    for (char y : table_pages::single_bytes_unlike_935(page))
        differing += std::string{'\x0e', char(dbcs >> 8), char(dbcs & 0xFF), '\x0f', y,
                                 '\xc1', '\x0e', '\x48', '\x0f', y};
    if (page.number != 935 && page.number != 1388) { ASSERT_FALSE(differing.empty()); }
    const auto mod = page_module(page.number, false);
    // Cuts after "SI y" with a y only the page has: the splitter takes the
    // module's set (code page 935's would find no cut here).
    std::string page_only;
    const std::set<unsigned> cp935 = sync_bytes_of(page_935());
    for (int copy = 0; copy < 4; ++copy)
        for (unsigned y : sync_bytes_of(page))
            if (!cp935.count(y))
                page_only +=
                    std::string{'\x0e', char(dbcs >> 8), char(dbcs & 0xFF), '\x0f', char(y)};
    if (!page_only.empty()) {
        const Split s = split(page_only, 4, 8, std::nullopt, 0, mod);
        EXPECT_TRUE(s.out == one_call(page_only, std::nullopt, mod).out);
        EXPECT_GT(s.r.blocks, 1u);
        EXPECT_EQ(s.r.redone, 0u);
    }
    for (const auto& behavior : kBehaviours)
        for (size_t block : {1, 2, 3, 7, 64})
            expect_as_one_call(differing, 4, block, behavior,
                               "cp" + std::to_string(page.number) + " block " +
                                   std::to_string(block) + " behaviour " +
                                   std::to_string(behavior.value_or(-1)),
                               block % 2, mod);
}

INSTANTIATE_TEST_SUITE_P(Pages, SplitPages, testing::ValuesIn(table_pages::pages()),
                         table_pages::PageName());

}  // namespace
