// The host library: names, module lookup and loading, the converter wrapper
// and the piece-wise stream driver, against the built module.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <filesystem>
#include <string>
#include <vector>

#include "cli_support.h"
#include "icvhost/host.h"
#include "icvhost/stream.h"

namespace {

using namespace cli_support;
using namespace test_core;


// A double-byte character of code page 935 and its UTF-8 (U+4ECE).
const std::string kPair = "\x4a\xd2";
// The pair grows from two bytes to three here, which is why the callers below give the output more
// room than the input has bytes.
const std::string kPairUtf8 = "\xe4\xbb\x8e";

// Catches only icvhost::Error; an exception of another type leaves through here and fails the
// test. When nothing is thrown the fixed text comes back, so a search for the expected words fails
// and prints that text instead of passing unnoticed.
std::string thrown_message(const std::function<void()>& fn) {
    try {
        fn();
    } catch (const icvhost::Error& e) { return e.what(); }
    return "(nothing thrown)";
}

// A module name is canonical only when both ends are known. CP935 to LATIN1 stays "CP935%LATIN1",
// although CP935 by itself is an alias, and FOO to BAR is kept as typed. IBM-9350 must not match
// as a longer spelling of 935.
TEST(HostNames, TypedNamesMapToTheCanonicalModule) {
    struct Case {
        const char* from;
        const char* to;
        const char* module;
    } cases[] = {
        {"IBM-CP935", "UTF-8", "IBM-CP935%UTF-8"}, {"cp935", "utf8", "IBM-CP935%UTF-8"},
        {"Ibm935", "Utf-8", "IBM-CP935%UTF-8"},    {"ibm-935", "UTF8", "IBM-CP935%UTF-8"},
        {"ccsid935", "utf-8", "IBM-CP935%UTF-8"},  {"IBM-9350", "UTF-8", "IBM-9350%UTF-8"},
        {"CP935", "LATIN1", "CP935%LATIN1"},       {"FOO", "BAR", "FOO%BAR"},
    };
    for (const auto& c : cases)
        EXPECT_EQ(icvhost::module_name(c.from, c.to), c.module) << c.from << " " << c.to;
    // Each alias the library lists must resolve, and in its own direction only: a source alias is
    // no target name.
    for (const auto& a : icvhost::source_aliases()) {
        EXPECT_EQ(icvhost::canonical_source(a), "IBM-CP935") << a;
        EXPECT_FALSE(icvhost::canonical_target(a)) << a;
    }
    for (const auto& a : icvhost::target_aliases())
        EXPECT_EQ(icvhost::canonical_target(a), "UTF-8") << a;
    // CP93 is the beginning of an alias and the empty string the beginning of all of them, so
    // these two fail if the lookup ever matches prefixes instead of whole names.
    EXPECT_FALSE(icvhost::canonical_source("CP93"));
    EXPECT_FALSE(icvhost::canonical_source(""));
    EXPECT_FALSE(icvhost::canonical_target("UTF-16"));
}

TEST(HostModule, LoadsByPathRelativePathOrDirectory) {
    const std::string rel = std::filesystem::relative(kDecodeModulePath).string();
    // The same module is reached by its absolute path, by its directory, where the library has to
    // add the file name itself, and by a path relative to the working directory.
    for (const std::string& arg : {kDecodeModulePath, kModuleDir, rel}) {
        auto m = icvhost::Module::load(arg);
        EXPECT_EQ(m->name(), "IBM-CP935%UTF-8") << arg;
        // Compares the identity of the files, not the spelling of the paths, since one file can be
        // reached by several spellings. The next check then asks for an absolute one.
        EXPECT_TRUE(std::filesystem::equivalent(m->path(), kDecodeModulePath)) << arg;
        EXPECT_EQ(m->path().front(), '/') << "loaded by absolute path: " << arg;
    }
}

TEST(HostModule, LoadFailuresNameTheFileAndTheReason) {
    TempDir dir;
    // The file exists and has a well-formed module name, so the load gets as far as opening it and
    // fails on its content, unlike the missing file below.
    write_file(dir.file("X%Y.so"), "not a shared library");
    const std::string missing = dir.file("missing%module.so");
    std::string msg = thrown_message([&] { icvhost::Module::load(missing); });
    EXPECT_NE(msg.find(missing), std::string::npos) << msg;
    EXPECT_NE(msg.find("No such file or directory"), std::string::npos) << msg;

    msg = thrown_message([&] { icvhost::Module::load(dir.file("X%Y.so")); });
    // Only the path is looked for here, because the loader's wording for a bad file differs
    // between systems.
    EXPECT_NE(msg.find(dir.file("X%Y.so")), std::string::npos) << msg;

    // A directory without the canonical module.
    msg = thrown_message([&] { icvhost::Module::load(dir.path()); });
    // The directory does hold X%Y.so, so a module-like name is not enough: the message has to give
    // the file that was looked for.
    EXPECT_NE(msg.find("IBM-CP935%UTF-8.so"), std::string::npos) << msg;
}

TEST(HostModule, FindResolvesAliasesAndExplainsWhatIsMissing) {
    TempDir dir;
    // One real module under two names. The lower-case abc%xyz.so is no built-in alias, so finding
    // it as ABC and XYZ below shows that file names are matched without regard to case.
    std::filesystem::create_symlink(kDecodeModulePath, dir.file("IBM-CP935%UTF-8.so"));
    std::filesystem::create_symlink(kDecodeModulePath, dir.file("abc%xyz.so"));
    for (auto [from, to] :
         {std::pair{"ccsid935", "utf8"}, {"IBM-CP935", "UTF-8"}, {"ABC", "XYZ"}}) {
        auto m = icvhost::Module::find(from, to, dir.path());
        auto conv = icvhost::Converter::open(m);
        // A module that is found must also work: the byte 0xC1 is "A" in code page 935, so one
        // byte in gives one byte out, and outleft drops from 8 to 7.
        std::string out(8, '\0');
        const char* in = "\xc1";
        size_t inleft = 1, outleft = out.size();
        char* o = out.data();
        EXPECT_TRUE(conv.convert(in, inleft, o, outleft).ok()) << from;
        EXPECT_EQ(out.substr(0, out.size() - outleft), "A") << from;
    }
    // Three different reasons. FOO is no known source and LATIN1 no known target, while ABC to
    // UTF-8 has both ends known, ABC through the file abc%xyz.so, and lacks just the module
    // joining them, so the message names that file.
    struct Miss {
        const char* from;
        const char* to;
        const char* says;
    } misses[] = {
        {"FOO", "UTF-8", "unknown source encoding 'FOO'"},
        {"CP935", "LATIN1", "unknown target encoding 'LATIN1'"},
        {"ABC", "UTF-8", "no module ABC%UTF-8.so"},
    };
    for (const auto& m : misses) {
        std::string msg = thrown_message([&] { icvhost::Module::find(m.from, m.to, dir.path()); });
        EXPECT_NE(msg.find(m.says), std::string::npos) << msg;
        EXPECT_NE(msg.find("IBM-CP935 -> UTF-8"), std::string::npos)
            << "lists what is there: " << msg;
        EXPECT_NE(msg.find("abc -> xyz"), std::string::npos) << msg;
    }
    // With no modules at all the message still names the wanted file, and its list of what is
    // there reads "none" instead of being left blank.
    TempDir empty;
    std::string msg =
        thrown_message([&] { icvhost::Module::find("IBM935", "UTF8", empty.path()); });
    EXPECT_NE(msg.find("IBM-CP935%UTF-8.so"), std::string::npos) << msg;
    EXPECT_NE(msg.find(": none"), std::string::npos) << msg;
}

TEST(HostModule, ListsOnlyModuleFiles) {
    TempDir dir;
    std::filesystem::create_symlink(kDecodeModulePath, dir.file("IBM-CP935%UTF-8.so"));
    // An empty file is listed all the same: the listing goes by name and kind of file and does not
    // load anything.
    write_file(dir.file("A%B.so"), "");
    // In turn: no percent sign, another suffix, an empty source, an empty target, and something
    // after the suffix.
    for (const char* junk : {"plain.so", "X%Y.txt", "%Y.so", "X%.so", "X%Y.so.1"})
        write_file(dir.file(junk), "");
    // These two have proper names but are no files: one is a directory, the other a link whose
    // target does not exist. The link to the real module above does count.
    std::filesystem::create_directory(dir.file("D%E.so"));
    std::filesystem::create_symlink(dir.file("nowhere"), dir.file("L%M.so"));

    auto found = icvhost::list_conversions(dir.path());
    // An assertion, because the lines below index both entries. They also rely on the list being
    // sorted by name: A%B.so was created second and is expected first.
    ASSERT_EQ(found.size(), 2u);
    EXPECT_EQ(found[0].from, "A");
    EXPECT_EQ(found[0].to, "B");
    EXPECT_EQ(found[1].from, "IBM-CP935");
    EXPECT_EQ(found[1].to, "UTF-8");
    EXPECT_EQ(found[1].path, dir.file("IBM-CP935%UTF-8.so"));
    // A directory that does not exist gives an empty list, not an exception.
    EXPECT_TRUE(icvhost::list_conversions(dir.file("no-such-dir")).empty());
}

class HostConverter : public ::testing::Test {
  protected:
    // GoogleTest builds a new fixture object for each test, so every test loads the module for
    // itself and drops its reference at the end.
    std::shared_ptr<const icvhost::Module> module_ = icvhost::Module::load(kDecodeModulePath);

    // Converts input in one call into an output buffer of outsize bytes.
    icvhost::Result once(icvhost::Converter& conv, const std::string& input, size_t outsize,
                         std::string* out) {
        // Sets the string to its full size first, because the converter writes through a raw
        // pointer into it and cannot make it grow.
        out->assign(outsize, '\0');
        const char* in = input.data();
        size_t inleft = input.size(), outleft = outsize;
        char* o = out->data();
        icvhost::Result r = conv.convert(in, inleft, o, outleft);
        // The call reports its progress twice: by moving the caller's pointers and counts, and in
        // the Result. The two must agree on failure as well, since callers go on from the moved
        // pointers.
        EXPECT_EQ(in - input.data(), static_cast<ptrdiff_t>(r.consumed));
        EXPECT_EQ(input.size() - inleft, r.consumed);
        EXPECT_EQ(outsize - outleft, r.written);
        // Cuts the string to what was written, so that tests can compare it whole, also after a
        // call that failed part of the way.
        out->resize(r.written);
        return r;
    }
};

TEST_F(HostConverter, ConvertsTheFixtureInOneCall) {
    const std::string& input = test_core::fixture_cp935();
    const std::string& expected = test_core::fixture_utf8();
    auto conv = icvhost::Converter::open(module_);
    std::string out;
    // Pairs give more bytes than they take, so the output gets twice the input's size and E2BIG
    // cannot come into play for lack of a little room.
    icvhost::Result r = once(conv, input, input.size() * 2, &out);
    EXPECT_TRUE(r.ok());
    EXPECT_EQ(r.consumed, input.size());
    EXPECT_TRUE(out == expected);
}

TEST_F(HostConverter, ReportsErrorsWithWhatWasConsumedAndWritten) {
    // consumed counts whole characters and shift bytes up to the one that failed. In the second
    // row 0xC1, the shift byte 0x0E and the pair make 1 + 1 + 2 = 4; the lone 0x4A after them
    // stays with the caller, who can present it again with its second byte.
    struct Case {
        const char* name;
        std::string input;
        size_t outsize;
        int err;
        size_t consumed;
        std::string out;
    } cases[] = {
        {"output full", "\xc1\xc1\xc1", 2, E2BIG, 2, "AA"},
        {"input ends inside a pair", "\xc1\x0e" + kPair + "\x4a", 16, EINVAL, 4, "A" + kPairUtf8},
        {"illegal single byte", "\xc1\x41\xc1", 16, EILSEQ, 1, "A"},
        {"illegal pair", "\xc1\x0e" + kPair + "\xff\xff\x0f", 16, EILSEQ, 4, "A" + kPairUtf8},
    };
    for (const auto& c : cases) {
        // A new converter for each row: two of the rows stop in double-byte mode, and that state
        // would change how the next row is read.
        auto conv = icvhost::Converter::open(module_);
        std::string out;
        icvhost::Result r = once(conv, c.input, c.outsize, &out);
        EXPECT_EQ(r.ret, kFailed) << c.name;
        EXPECT_EQ(r.err, c.err) << c.name;
        EXPECT_EQ(r.consumed, c.consumed) << c.name;
        EXPECT_EQ(out, c.out) << c.name;
    }
}

TEST_F(HostConverter, FlushAndResetReturnToSingleByteMode) {
    // The pair's two bytes read in single-byte mode.
    std::string single;
    {
        auto fresh = icvhost::Converter::open(module_);
        ASSERT_TRUE(once(fresh, kPair, 16, &single).ok());
        // If both modes read these bytes alike, the comparison at the end of the loop would prove
        // nothing.
        ASSERT_NE(single, kPairUtf8);
    }
    for (bool with_buffer : {true, false}) {
        auto conv = icvhost::Converter::open(module_);
        std::string out;
        // No 0x0F follows the pair, so the converter is left in double-byte mode, the state which
        // flush or reset then has to undo.
        ASSERT_TRUE(once(conv, "\x0e" + kPair, 16, &out).ok());
        EXPECT_EQ(out, kPairUtf8);
        if (with_buffer) {
            char buf[16];
            char* o = buf;
            size_t left = sizeof buf;
            icvhost::Result r = conv.flush(o, left);
            EXPECT_TRUE(r.ok());
            EXPECT_EQ(r.written, sizeof buf - left);
        } else {
            EXPECT_TRUE(conv.reset().ok());
        }
        // The pair now comes without a shift byte. It reads as single bytes only if the mode
        // really went back.
        ASSERT_TRUE(once(conv, kPair, 16, &out).ok());
        EXPECT_EQ(out, single) << "with_buffer=" << with_buffer;
    }
    // Without the reset the same bytes are one more double-byte character.
    auto conv = icvhost::Converter::open(module_);
    std::string out;
    ASSERT_TRUE(once(conv, "\x0e" + kPair + kPair, 16, &out).ok());
    EXPECT_EQ(out, kPairUtf8 + kPairUtf8);
}

TEST_F(HostConverter, OpenWithFlagsAndControl) {
    auto conv = icvhost::Converter::open(module_, icvhost::kSubstituteInvalid);
    EXPECT_EQ(conv.behavior(), icvhost::kSubstituteInvalid);
    std::string out;
    EXPECT_TRUE(once(conv, "\xc1\x41\xc1", 64, &out).ok());
    // The literal is split because a hex escape takes in every hex digit after it: written
    // together, the final A would become part of \xbd.
    EXPECT_EQ(out,
              "A\xef\xbf\xbd"
              "A");

    // Setting a behaviour replaces the word and does not add to it. Substitution is gone, so 0x41
    // now leaves no trace and the same three bytes give "AA".
    EXPECT_TRUE(conv.set_behavior(icvhost::kIllegalDiscard).ok());
    EXPECT_EQ(conv.behavior(), icvhost::kIllegalDiscard);
    EXPECT_TRUE(once(conv, "\xc1\x41\xc1", 64, &out).ok());
    EXPECT_EQ(out, "AA");

    int arg = 0;
    // A request the module does not know fails with ENOTSUP; it is not quietly accepted.
    icvhost::Result r = conv.control(99, &arg);
    EXPECT_EQ(r.ret, kFailed);
    EXPECT_EQ(r.err, ENOTSUP);

    // Opened without flags from the same module, this converter still stops at the illegal byte:
    // the behaviour belongs to a converter, not to the module.
    auto plain = icvhost::Converter::open(module_);
    EXPECT_EQ(once(plain, "\xc1\x41", 64, &out).err, EILSEQ);

    // Moving hands the handle over; the moved-from object closes nothing.
    icvhost::Converter moved = std::move(plain);
    EXPECT_NE(moved.handle(), nullptr);
    // The null handle is what keeps the two destructors from closing the same handle twice.
    EXPECT_EQ(plain.handle(), nullptr);
}

TEST_F(HostConverter, WholeBufferCall) {
    const std::string& input = test_core::fixture_cp935();
    std::string out(input.size() * 2, '\0');
    size_t inleft = input.size(), outleft = out.size();
    // Goes through the module without opening a converter. The input pointer is passed by value,
    // so progress shows in the two counts and in the Result only.
    icvhost::Result r = module_->iconvstr(input.data(), &inleft, out.data(), &outleft, 0);
    EXPECT_TRUE(r.ok());
    EXPECT_EQ(inleft, 0u);
    out.resize(r.written);
    EXPECT_TRUE(out == test_core::fixture_utf8());

    // Without flags the call stops before 0x41 with one byte consumed; with the substitute flag
    // the same input runs to its end.
    for (int flags : {0, int(icvhost::kStrSubstituteInvalid)}) {
        const std::string bad = "\xc1\x41\xc1";
        std::string o(64, '\0');
        size_t il = bad.size(), ol = o.size();
        icvhost::Result s = module_->iconvstr(bad.data(), &il, o.data(), &ol, flags);
        o.resize(s.written);
        if (flags == 0) {
            EXPECT_EQ(s.err, EILSEQ);
            EXPECT_EQ(s.consumed, 1u);
        } else {
            EXPECT_TRUE(s.ok());
            EXPECT_EQ(o,
                      "A\xef\xbf\xbd"
                      "A");
        }
    }
}

TEST_F(HostConverter, BindWrapsGivenEntryPoints) {
    // A module made from entry points has the name it was given and an empty path, as no file
    // stands behind it. The stream report tests below use that difference.
    auto bound = icvhost::Module::bind(module_->entry(), "bound");
    EXPECT_EQ(bound->name(), "bound");
    EXPECT_TRUE(bound->path().empty());
    auto conv = icvhost::Converter::open(bound);
    std::string out;
    // The input ends in double-byte mode without a closing 0x0F. That is no error, since the last
    // pair is complete.
    EXPECT_TRUE(once(conv, "\xc1\x0e" + kPair, 16, &out).ok());
    EXPECT_EQ(out, "A" + kPairUtf8);

    icvhost::EntryPoints partial = module_->entry();
    // One missing entry point is enough for bind to refuse the whole set, so the lack shows at
    // once and not at the first call.
    partial.iconvstr = nullptr;
    EXPECT_THROW(icvhost::Module::bind(partial, "partial"), icvhost::Error);
}

// --- the stream driver ---

struct StreamRun {
    icvhost::StreamStatus status;
    icvhost::StreamError error;
    std::string out;
    uint64_t omitted = 0, first_offset = 0, first_line = 0;
};

// Hands over the input in a single feed and leaves the cutting to piece_size. Negative flags open
// the converter with no behaviour given, which is not the same as giving 0. The results are copied
// into the run because the converter and the stream end with this function.
StreamRun stream_convert(const std::string& input, size_t piece, size_t outsize, bool omit,
                         int flags = -1) {
    auto conv = icvhost::Converter::open(icvhost::Module::load(kDecodeModulePath),
                                         flags < 0 ? std::nullopt : std::optional<int>(flags));
    StreamRun run;
    icvhost::StreamOptions opt;
    opt.piece_size = piece;
    opt.output_size = outsize;
    opt.omit_illegal = omit;
    icvhost::StreamConverter s(
        conv,
        [&](const char* d, size_t n) {
            run.out.append(d, n);
            return true;
        },
        opt);
    run.status = s.feed(input.data(), input.size());
    // finish is called only after a good feed, so that the status and error of a failed feed are
    // the ones reported.
    if (run.status == icvhost::StreamStatus::kOk) run.status = s.finish();
    run.error = s.error();
    run.omitted = s.omitted_places();
    run.first_offset = s.first_omitted_offset();
    run.first_line = s.first_omitted_line();
    return run;
}

// Code page 935 text of the restore escapes: "IL--FF" and "NI--C1".
const std::string kEscIL = "\xc9\xd3\x60\x60\xc6\xc6";
const std::string kEscNI = "\xd5\xc9\x60\x60\xc3\xf1";

TEST(HostStream, AnyPieceSizeGivesTheOneCallOutput) {
    const std::string& fixture = test_core::fixture_cp935();
    const std::string& expected = test_core::fixture_utf8();
    // Pieces of 1, 3, 5 and 7 bytes cut pairs in half, and a 16-byte output buffer fills again and
    // again, so both the input carried over and the output waiting are put to use.
    for (size_t piece : {1, 2, 3, 5, 7, 4096, 65536}) {
        for (size_t outsize : {16, 65536}) {
            StreamRun r = stream_convert(fixture, piece, outsize, false);
            EXPECT_EQ(r.status, icvhost::StreamStatus::kOk) << piece << "/" << outsize;
            EXPECT_TRUE(r.out == expected) << piece << "/" << outsize;
        }
    }
    // Escapes that the restore behaviour consumes in part before the rest
    // arrives: every split point must give the one-call output.
    const int restore = icvhost::kIllegalRestore | icvhost::kNonIdRestore;
    // Between the complete escapes stands "IL-A", which begins like one and breaks off after the
    // first dash. Bytes held back as a possible escape must then come out as plain text.
    const std::string input =
        "\xc1" + kEscIL + "\x0e" + kPair + "\x0f" + kEscNI + "\xc9\xd3\x60\xc1" + kEscIL;
    const std::string once = library_convert(kDecodeModulePath, input, restore).out;
    // The byte 0xFF does not occur in UTF-8, so finding it proves that an escape was restored.
    // Without that, the comparisons below could agree on text left untouched.
    ASSERT_NE(once.find('\xff'), std::string::npos) << "restore turned IL--FF into the byte";
    for (size_t piece = 1; piece <= input.size(); ++piece) {
        StreamRun r = stream_convert(input, piece, 16, false, restore);
        EXPECT_EQ(r.status, icvhost::StreamStatus::kOk) << piece;
        EXPECT_EQ(r.out, once) << "piece " << piece;
    }
}

// A UTF-8 byte-order mark at the very start is a signature, passed over (and
// counted in offsets) however the pieces cut it; elsewhere, or with
// drop_bom off, it is a character code page 935 lacks.
TEST(HostStream, PassesOverAByteOrderMarkAtTheStartOfUtf8) {
    // This runs the other way, from UTF-8, so the expected output carries shift bytes. The 0x0F
    // that closes a final pair answers to no input byte and is complete only after finish.
    auto module = icvhost::Module::find("UTF-8", "IBM-CP935", kModuleDir);
    const std::string bom = "\xEF\xBB\xBF";
    // offset is compared only when the status is not kOk. The skipped mark still counts: in the
    // last row three bytes of mark and one of "A" put the bad 0x80 at offset 4. Two bytes of a
    // mark are an incomplete character starting at offset 0.
    struct Case {
        std::string in;
        bool drop;
        std::string out;
        icvhost::StreamStatus status;
        uint64_t offset;
    } cases[] = {
        {bom + "A", true, "\xC1", icvhost::StreamStatus::kOk, 0},
        {bom, true, "", icvhost::StreamStatus::kOk, 0},
        {bom + kPairUtf8, true, "\x0E" + kPair + "\x0F", icvhost::StreamStatus::kOk, 0},
        {bom + bom + "A", true, "\x6F\xC1", icvhost::StreamStatus::kOk, 0},
        {"A" + bom, true, "\xC1\x6F", icvhost::StreamStatus::kOk, 0},
        {bom + "A", false, "\x6F\xC1", icvhost::StreamStatus::kOk, 0},
        {"\xEF\xBB", true, "", icvhost::StreamStatus::kIncomplete, 0},
        {bom + "A\x80", true, "\xC1", icvhost::StreamStatus::kIllegal, 4},
    };
    for (const Case& c : cases)
        for (size_t piece : {size_t(1), size_t(2), size_t(64)}) {
            auto conv = icvhost::Converter::open(module);
            std::string out;
            icvhost::StreamOptions so;
            so.piece_size = piece;
            so.drop_bom = c.drop;
            icvhost::StreamConverter s(
                conv, [&](const char* d, size_t n) { return out.append(d, n), true; }, so);
            icvhost::StreamStatus st = s.feed(c.in.data(), c.in.size());
            if (st == icvhost::StreamStatus::kOk) st = s.finish();
            EXPECT_EQ(st, c.status) << test_core::hex(c.in) << " piece " << piece;
            EXPECT_EQ(test_core::hex(out), test_core::hex(c.out))
                << test_core::hex(c.in) << " piece " << piece;
            if (st != icvhost::StreamStatus::kOk) {
                EXPECT_EQ(s.error().offset, c.offset) << test_core::hex(c.in) << " piece " << piece;
            }
        }
}

TEST(HostStream, StopsAtIllegalInputWithOffsetAndLine) {
    struct Case {
        const char* name;
        std::string input;
        uint64_t offset, line;
        std::string before;
    } cases[] = {
        // Lines end with 0x25 and 0x15.
        {"pair on line 3", "\xc1\x25\xc1\x15\xc1\x0e" + kPair + "\xff\xff\x0f\xc1", 8, 3,
         "A\nA\xc2\x85"
         "A" +
             kPairUtf8},
        // The offset names the pair, not the shift byte read with it.
        {"pair right after the shift", "\xc1\x25\x0e\xff\xff\x0f", 3, 2, "A\n"},
        {"single byte", "\xc1\xc1\x41", 2, 1, "AA"},
    };
    for (const auto& c : cases) {
        for (size_t piece = 1; piece <= c.input.size(); ++piece) {
            StreamRun r = stream_convert(c.input, piece, 16, false);
            EXPECT_EQ(r.status, icvhost::StreamStatus::kIllegal) << c.name << " piece " << piece;
            EXPECT_EQ(r.error.err, EILSEQ);
            EXPECT_EQ(r.error.offset, c.offset) << c.name << " piece " << piece;
            EXPECT_EQ(r.error.line, c.line) << c.name << " piece " << piece;
            EXPECT_EQ(r.out, c.before) << c.name << " piece " << piece;
        }
    }
}

TEST(HostStream, ReportsACharacterLeftIncompleteAtTheEnd) {
    const std::string input = "\xc1\x25\x0e" + kPair + "\x4a";
    for (size_t piece = 1; piece <= input.size(); ++piece) {
        StreamRun r = stream_convert(input, piece, 16, false);
        EXPECT_EQ(r.status, icvhost::StreamStatus::kIncomplete) << piece;
        EXPECT_EQ(r.error.offset, 5u) << piece;
        EXPECT_EQ(r.error.line, 2u) << piece;
        EXPECT_EQ(r.out, "A\n" + kPairUtf8) << piece;
    }
}

TEST(HostStream, OmittingIllegalInputGivesTheDiscardOutput) {
    struct Case {
        const char* name;
        std::string input;
        uint64_t places, first_offset, first_line;
    } cases[] = {
        {"single byte", "\xc1\x41\xc1", 1, 1, 1},
        {"pair, then two adjacent bytes",
         "\xc1\x25\xc1\x0e" + kPair + "\xff\xff" + kPair + "\x0f\xc1\x41\x41\xc1", 2, 6, 2},
        {"illegal pair right after the shift", "\xc1\x0e\xff\xff\x0f\xc1", 1, 2, 1},
        {"at the very end", "\xc1\x25\x25\x41", 1, 3, 3},
    };
    for (const auto& c : cases) {
        const std::string expected =
            library_convert(kDecodeModulePath, c.input, icvhost::kIllegalDiscard).out;
        for (size_t piece = 1; piece <= c.input.size(); ++piece) {
            StreamRun r = stream_convert(c.input, piece, 16, true);
            EXPECT_EQ(r.status, icvhost::StreamStatus::kOk) << c.name << " piece " << piece;
            EXPECT_EQ(r.out, expected) << c.name << " piece " << piece;
            EXPECT_EQ(r.omitted, c.places) << c.name << " piece " << piece;
            EXPECT_EQ(r.first_offset, c.first_offset) << c.name;
            EXPECT_EQ(r.first_line, c.first_line) << c.name;
        }
    }
}

// The sink reports failure by returning false with errno set, and the stream keeps that errno.
// Five bytes cannot fill the 16-byte buffer, so a failure from feed shows that output is passed on
// before finish. After it the sink is not called again, and finish repeats the status.
TEST(HostStream, SinkFailureStopsWithItsErrno) {
    auto conv = icvhost::Converter::open(icvhost::Module::load(kDecodeModulePath));
    icvhost::StreamOptions opt;
    opt.piece_size = 4;
    opt.output_size = 16;
    int calls = 0;
    icvhost::StreamConverter s(
        conv,
        [&](const char*, size_t) {
            ++calls;
            errno = ENOSPC;
            return false;
        },
        opt);
    EXPECT_EQ(s.feed("\xc1\xc1\xc1\xc1\xc1", 5), icvhost::StreamStatus::kWriteError);
    EXPECT_EQ(s.error().err, ENOSPC);
    EXPECT_EQ(calls, 1);
    EXPECT_EQ(s.finish(), icvhost::StreamStatus::kWriteError);
}


// The report from code page 935 input: the converter applies -c,
// --substitute or --hex itself, in bulk, and the stream finds each place in
// the input the converter took, by the reader's shift state and the
// module's own lookup of its codes. The same module bound (no file, so no
// lookup for the stream) has the stream handle each place alone, as it did
// before. Both give the same places (offset, line, bytes), count, first
// place, output, status and error, however the input is cut and wherever
// the output buffer fills.
struct ReportRun {
    icvhost::StreamStatus status = icvhost::StreamStatus::kOk;
    icvhost::StreamError error;
    std::string out;
    std::string places;  // "offset/line: bytes" for each place
    uint64_t omitted = 0, first_offset = 0, first_line = 0;
    int behavior = 0;  // the converter's behaviour word at the end
};

// cuts holds ascending end positions, and a last feed takes the rest: cuts 2 and 5 of a 9-byte
// input feed bytes 0-1, 2-4 and 5-8. Two equal cuts make an empty feed, which must change nothing.
// piece cuts each feed further inside the stream.
ReportRun report_run(const std::shared_ptr<const icvhost::Module>& module, const std::string& in,
                     int conv_bits, int bits, const std::vector<size_t>& cuts, size_t piece,
                     size_t out_size) {
    auto conv = icvhost::Converter::open(module, conv_bits);
    ReportRun run;
    icvhost::StreamOptions so;
    so.piece_size = piece;
    so.output_size = out_size;
    so.illegal_bits = bits;
    so.on_place = [&](const icvhost::Place& p) {
        run.places += std::to_string(p.offset) + "/" + std::to_string(p.line) + ": " +
                      test_core::hex(p.bytes) + (p.non_identical ? " lacking" : "") + "; ";
    };
    icvhost::StreamConverter s(
        conv, [&](const char* d, size_t n) { return run.out.append(d, n), true; }, so);
    size_t at = 0;
    for (size_t i = 0; i <= cuts.size() && run.status == icvhost::StreamStatus::kOk; ++i) {
        const size_t end = i < cuts.size() ? cuts[i] : in.size();
        run.status = s.feed(in.data() + at, end - at);
        at = end;
    }
    if (run.status == icvhost::StreamStatus::kOk) run.status = s.finish();
    run.error = s.error();
    run.omitted = s.omitted_places();
    run.first_offset = s.first_omitted_offset();
    run.first_line = s.first_omitted_line();
    // If the word cannot be read, -1 has every bit set, so the later check that the bound module's
    // converter lacks the bits would fail.
    run.behavior = conv.behavior().value_or(-1);
    return run;
}

TEST(HostStream, TheReportFromCodePage935FindsThePlacesOfThePlaceByPlacePath) {
    const auto loaded = icvhost::Module::load(kDecodeModulePath);
    const auto bound = icvhost::Module::bind(loaded->entry(), loaded->name());
    // Dirty text: a piece of the fixture with illegal bytes among its
    // characters (0x41 in single-byte mode, 0xFF in double-byte mode).
    std::string dirty;
    {
        // Walks the fixture one character at a time, tracking the shift state, and puts an illegal
        // byte after every third one. The mode is updated before the byte is chosen, so one added
        // after a shift byte suits the new mode. Going by whole characters keeps the added bytes
        // from splitting a pair.
        const std::string& f = test_core::fixture_cp935();
        bool dbcs = false;
        for (size_t i = 0, n = 0; i < f.size() && dirty.size() < 600; ++n) {
            const unsigned char b = static_cast<unsigned char>(f[i]);
            const size_t len = dbcs && b != 0x0e && b != 0x0f ? 2 : 1;
            if (b == 0x0e) dbcs = true;
            if (b == 0x0f) dbcs = false;
            dirty += f.substr(i, len);
            i += len;
            if (n % 3 == 0) dirty += dbcs ? "\xff" : "\x41";
        }
    }
    struct Case {
        const char* name;
        // A shift byte in trail position is data. In "double-byte space" the 0x40 at offset 8
        // takes the 0x0F after it as its trail byte, giving the place "8/1: 40 0F". The mode
        // therefore does not change, and the final 0xC1 is a lead byte without its second half.
        std::string in;
        const char* places;  // of the whole input, or nullptr: only as the other path's
    } cases[] = {
        {"shift bytes around pairs", "\xc1\x0e" + kPair + "\x0f\x41\x0e\xff" + kPair + "\x0f\xc1",
         "5/1: 41; 7/1: FF; "},
        {"illegal bytes after many shift bytes",
         "\xc1" + std::string(20, '\x0e') + "\xff\xff\x0f\x0f\x0f\x41" +
             std::string(9, '\x0f') + "\x0e\x40\x41",
         nullptr},
        {"SO SO", "\x0e\x0e" + kPair + "\x0e\x7f\xfe\x0f\x0e\x0e\xff", nullptr},
        {"SI in single-byte mode", "\x0f\x41\x0f\x0f\xc1\x0f\x57\x0f", nullptr},
        {"a pair cut at the end", "\xc1\x0e" + kPair + "\xff\x4a", "4/1: FF; "},
        {"a pair cut at the end after an illegal one", "\x0e\x40\x41\x4a", nullptr},
        {"codes without a row", "\x0e\x40\x41\xfe\xfe\xb0\xa1\x0f\x41\xfe\x80\xc1",
         "1/1: 40 41; 3/1: FE FE; 5/1: B0 A1; 8/1: 41; 9/1: FE; 10/1: 80; "},
        {"user-defined area", "\x0e\x76\x41\x76\x40\x7f\xfd\x7f\xfe\x0f\xc1",
         "3/1: 76 40; 7/1: 7F FE; "},
        {"double-byte space", "\x0e\x40\x40\x0f\x40\x0e\x40\x40\x40\x0f\xc1", "8/1: 40 0F; "},
        {"shift bytes as trail bytes", "\x0e\x4a\x0f\xc1\x0e\x4a\x0e\x0f\xc1\x0f\xc1", nullptr},
        {"newlines and NUL in either mode",
         std::string("\x25\x41\x15\x00\x0e\x00\x25\x15\x0e\xff\x0f\x25\x41\x0e\x4a\x25", 16),
         "1/2: 41; 5/3: 00; 6/3: 25; 7/4: 15; 9/5: FF; 12/6: 41; 14/6: 4A 25; "},
        {"runs parted by characters, not by shift bytes",
         "\xc1\x41\x0e\xff\x0f\x41\x0e\x0f\x42\xc1\x41\x0e" + kPair + "\xff", nullptr},
        {"every kind", std::string("\xc1\x0e\x41\x0f\xff\x00\x0e\x00\x41\x0f\x0e\x0e\x41", 13),
         "2/1: 41 0F; 4/1: FF; 5/1: 00; 7/1: 00; 8/1: 41 0F; "},
        {"dirty text", dirty, nullptr},
    };
    // The CLI's words: the converter's behaviour and the stream's bits.
    const std::pair<int, int> kWords[] = {
        {icvhost::kNonIdDiscard, icvhost::kIllegalDiscard},
        {0, icvhost::kSubstituteInvalid},
        {icvhost::kNonIdHex, icvhost::kIllegalHex}};
    for (const Case& c : cases) {
        const size_t n = c.in.size();
        // Ways to feed it: whole; cut once or twice anywhere (a short input),
        // or in pieces of a few sizes; output buffers that fill often.
        struct Feed {
            std::vector<size_t> cuts;
            size_t piece, out;
        };
        std::vector<Feed> feeds = {{{}, 65536, 65536}};
        if (n <= 40) {
            // Each pair i <= j is one way to cut the input in up to three parts; a 12-byte input
            // gives 66 of them. The number grows with the square of the length, hence the limit on
            // n.
            for (size_t i = 1; i < n; ++i)
                for (size_t j = i; j < n; ++j) feeds.push_back({{i, j}, 65536, 64});
        }
        for (size_t piece : {1, 2, 3, 7, 64}) feeds.push_back({{}, piece, 64});
        for (const auto& [conv_bits, bits] : kWords) {
            for (const Feed& f : feeds) {
                std::string what = std::string(c.name) + ", bits " + std::to_string(bits) +
                                   ", piece " + std::to_string(f.piece) + ", output " +
                                   std::to_string(f.out) + ", cuts";
                for (size_t cut : f.cuts) what += " " + std::to_string(cut);
                const ReportRun scan =
                    report_run(loaded, c.in, conv_bits, bits, f.cuts, f.piece, f.out);
                const ReportRun each =
                    report_run(bound, c.in, conv_bits, bits, f.cuts, f.piece, f.out);
                // These two checks make sure that the runs took different paths: the loaded
                // module's converter ends with the illegal bits set, the bound one's without them.
                // Otherwise the comparisons below would hold a path against itself.
                ASSERT_EQ(scan.behavior & bits, bits) << what << ": the stream found the places";
                ASSERT_EQ(each.behavior & bits, 0) << what << ": the places were handled alone";
                EXPECT_EQ(scan.places, each.places) << what;
                EXPECT_EQ(scan.status, each.status) << what;
                EXPECT_EQ(scan.error.offset, each.error.offset) << what;
                EXPECT_EQ(scan.error.line, each.error.line) << what;
                EXPECT_EQ(scan.error.bytes, each.error.bytes) << what;
                EXPECT_EQ(test_core::hex(scan.out, 256), test_core::hex(each.out, 256)) << what;
                EXPECT_EQ(scan.omitted, each.omitted) << what;
                EXPECT_EQ(scan.first_offset, each.first_offset) << what;
                EXPECT_EQ(scan.first_line, each.first_line) << what;
                // The written-out places are checked for the uncut run alone, under each of the
                // three behaviours.
                if (c.places != nullptr && f.cuts.empty() && f.piece == 65536) {
                    EXPECT_EQ(scan.places, c.places) << what;
                }
            }
        }
    }
}

}  // namespace
