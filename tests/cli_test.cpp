// iconv935 run as a user runs it: a separate process with files, pipes and
// options; its output is checked against the module's one-call conversion
// and the fixture's UTF-8, its messages and exit statuses against what the
// tool promises.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <string>
#include <vector>

#include "cli_support.h"
#include "icvhost/host.h"

namespace {

using namespace cli_support;
using namespace test_core;

const std::string kDataDir = CP935_TEST_DATA_DIR;
constexpr size_t kPiece = 64 * 1024;  // the tool's default piece size

// The two bytes stand for this character only in double-byte mode, so a test that uses them must
// put 0x0E somewhere before them.
const std::string kPair = "\x4a\xd2";  // U+4ECE
const std::string kPairUtf8 = "\xe4\xbb\x8e";

const std::string& fixture() { return fixture_cp935(); }

uint64_t lines_before(const std::string& s, size_t offset) {
    uint64_t n = 1;
    for (size_t i = 0; i < offset; ++i) n += s[i] == '\x25' || s[i] == '\x15';
    return n;
}

// More than three pieces of the default size, arranged so that the first
// piece ends with a shift-out byte, the second cuts a double-byte character
// in two and the third ends with a shift-in byte; real text fills the rest.
std::string cut_input() {
    std::string s;
    // Appends whole fixture lines, from the fixture's start on each call, while the next one still
    // fits, then pads with 0xC1 to exactly `end`. Taking only whole lines avoids cutting a
    // double-byte character, and the padding reads as 'A' only if the text so far ends in
    // single-byte mode. s must not already be longer than `end`, or the unsigned subtraction in
    // the padding wraps.
    auto fill_text_to = [&](size_t end) {
        size_t pos = 0;
        while (s.size() < end) {
            size_t nl = fixture().find('\x25', pos);
            if (nl == std::string::npos || s.size() + (nl + 1 - pos) > end) break;
            s.append(fixture(), pos, nl + 1 - pos);
            pos = nl + 1;
        }
        s.append(end - s.size(), '\xc1');
    };
    // Leaves one byte free, so that the shift-out lands at offset 65535 and the first character it
    // governs starts piece 2.
    fill_text_to(kPiece - 1);
    s += '\x0e';  // last byte of piece 1
    while (s.size() + 2 <= 2 * kPiece - 4) s += kPair;
    // The pairs stop at offset 131068, four bytes short of the end of piece 2. These three bytes
    // bring the size to 131071, so the next pair has its lead byte last in piece 2 and its trail
    // byte first in piece 3.
    s += "\x0f\xc1\x0e";
    // EXPECT and not ASSERT: a failing ASSERT returns without a value, which does not compile in a
    // function that returns a string.
    EXPECT_EQ(s.size(), 2 * kPiece - 1);
    s += kPair;  // straddles pieces 2 and 3
    // Back to single-byte mode before the filler, whose text and padding are written for that
    // mode.
    s += "\x0f\x25";
    // The four bytes kept free take the shift-out, one pair and the shift-in, which is then the
    // last byte of piece 3.
    fill_text_to(3 * kPiece - 4);
    s += "\x0e" + kPair;
    s += '\x0f';  // last byte of piece 3
    EXPECT_EQ(s.size(), 3 * kPiece);
    // The whole fixture follows in single-byte mode, so a shift state or a half character carried
    // wrongly over a cut would also spoil the text after it.
    s += "\x25" + fixture();
    return s;
}

TEST(CliConvert, FixtureThroughFilesPipesAndOutputFile) {
    TempDir dir;
    const std::string in = kDataDir + "/zh_text.cp935";
    // Checks the module on its own first. If this holds, a mismatch in the loop below comes from
    // the tool's handling of files, pipes or options and not from the conversion.
    ASSERT_EQ(library_convert(kDecodeModulePath, fixture()).out, fixture_utf8());
    struct Case {
        const char* name;
        std::vector<std::string> args;
        bool use_stdin;
        bool to_file;
    } cases[] = {
        {"file argument", {in}, false, false},
        {"standard input", {}, true, false},
        {"dash", {"-"}, true, false},
        {"typed names", {"-f", "ibm935", "-t", "utf8", in}, false, false},
        {"long names", {"--from-code=CCSID935", "--to-code=UTF-8", in}, false, false},
        {"output file", {"-o", dir.file("out"), in}, false, true},
        {"output file from pipe", {"--output", dir.file("out"), "-"}, true, true},
    };
    for (const auto& c : cases) {
        // The fixture is fed to standard input only where the case says so; the other cases must
        // find it through the path in their arguments.
        ProcResult r = c.use_stdin ? tool_stdin(c.args, fixture()) : tool(c.args);
        EXPECT_EQ(r.exit_code, 0) << c.name << ": " << r.err;
        // A clean run has to be silent: a stray warning would fail here even with the right output
        // and status.
        EXPECT_EQ(r.err, "") << c.name;
        const std::string out = c.to_file ? read_file(dir.file("out")) : r.out;
        EXPECT_TRUE(out == fixture_utf8()) << c.name;
        // With -o, nothing may reach standard output as well.
        if (c.to_file) { EXPECT_EQ(r.out, "") << c.name; }
    }
    const std::string sample = read_file(std::string(CP935_EXAMPLES_DIR) + "/sample.cp935");
    ProcResult r = tool({std::string(CP935_EXAMPLES_DIR) + "/sample.cp935"});
    EXPECT_EQ(r.exit_code, 0);
    EXPECT_EQ(r.out, read_file(std::string(CP935_EXAMPLES_DIR) + "/sample.utf8"));
}

TEST(CliConvert, PiecesThatCutCharactersAndShiftBytes) {
    TempDir dir;
    const std::string input = cut_input();
    write_file(dir.file("cut"), input);
    // The one-call conversion is the reference for each piece size below. It must consume the
    // whole input without error; otherwise the tool would be compared with a partial result.
    const auto once = library_convert(kDecodeModulePath, input);
    ASSERT_EQ(once.err, 0);
    ASSERT_EQ(once.consumed, input.size());
    // The empty list keeps the default size, and the option is written both with '=' and as two
    // words. Size 1 parts each pair and each shift byte from its neighbours; the odd sizes 3 and
    // 4093 make successive cuts fall now before a pair, now inside one. The first element names
    // its type because the type of the braced list is deduced from it.
    for (std::vector<std::string> extra : {std::vector<std::string>{},
                                           {"--buffer-size=1"},
                                           {"--buffer-size", "3"},
                                           {"--buffer-size=4093"}}) {
        std::vector<std::string> args = extra;
        args.push_back(dir.file("cut"));
        ProcResult r = tool(args);
        EXPECT_EQ(r.exit_code, 0) << r.err;
        // Compared inside EXPECT_TRUE because EXPECT_EQ would print both long texts on a mismatch.
        EXPECT_TRUE(r.out == once.out) << (extra.empty() ? "default" : extra.back());
    }
    // A read from a pipe may return fewer bytes than asked for, so the cuts can fall elsewhere
    // than in a regular file.
    ProcResult piped = tool_stdin({}, input);
    EXPECT_EQ(piped.exit_code, 0);
    EXPECT_TRUE(piped.out == once.out) << "through a pipe";

    // The fixture itself, in pieces of a few bytes.
    for (const char* size : {"1", "2", "7"}) {
        ProcResult r = tool({std::string("--buffer-size=") + size, kDataDir + "/zh_text.cp935"});
        EXPECT_EQ(r.exit_code, 0);
        EXPECT_TRUE(r.out == fixture_utf8()) << size;
    }
}

TEST(CliErrors, IllegalInputStopsAfterWritingWhatCameBefore) {
    TempDir dir;
    // Deep in a large file, after the piece boundaries of cut_input().
    std::string big = cut_input() + "\xc1\x0e" + kPair + "\xff\xff" + kPair + "\x0f\x25\xc1";
    // Seven bytes from the end is the first FF: FF FF, the pair, 0F, 25 and C1 make 2 + 2 + 1 + 1
    // + 1.
    const size_t bad = big.size() - 7;
    write_file(dir.file("big"), big);
    // The prefix ends after a complete pair, still in double-byte mode, so converting it alone
    // gives just what the tool must have written before it stops.
    const std::string before = library_convert(kDecodeModulePath, big.substr(0, bad)).out;
    // Offset and line refer to the whole input, so they must come out the same however many pieces
    // were read before the error.
    for (const char* size : {"--buffer-size=65536", "--buffer-size=1", "--buffer-size=4093"}) {
        ProcResult r = tool({size, dir.file("big")});
        EXPECT_EQ(r.exit_code, 1) << size;
        EXPECT_TRUE(r.out == before) << size;
        // Only one FF is reported although two follow each other: a lead byte outside the valid
        // range is illegal by itself and takes no trail byte with it.
        EXPECT_EQ(r.err, "iconv935: " + dir.file("big") + ": illegal input sequence at offset " +
                             std::to_string(bad) + " (line " +
                             std::to_string(lines_before(big, bad)) + "): bytes FF\n")
            << size;
    }
    // Standard input is named as such; 0x15 ends lines too.
    ProcResult r = tool_stdin({}, "\xc1\x25\xc1\x15\xc1\x41\xc1");
    EXPECT_EQ(r.exit_code, 1);
    // 0x25 becomes a line feed and 0x15 becomes U+0085, which is C2 85 in UTF-8. The literal is
    // split because a hex escape runs on through following hex digits: \x85A would be read as one
    // escape.
    EXPECT_EQ(r.out,
              "A\nA\xc2\x85"
              "A");
    EXPECT_EQ(
        r.err,
        "iconv935: (standard input): illegal input sequence at offset 5 (line 3): bytes 41\n");
}

// The example of the manual's section on illegal input: in double-byte mode a
// lead byte outside 0x40-0xFE is one illegal byte, and the next pair is read
// from the byte after it (FF, then 40 5B, then CF 0F: one place for -c).
TEST(CliErrors, TheManualsExampleOfALeadByteOutsideTheRange) {
    const std::string in("\x0e\xff\x40\x5b\xcf\x0f", 6);
    // Both runs produce no text, since nothing in the input is legal. They differ in status:
    // without -c the first illegal byte ends the run with 1, with -c the omission is only a
    // warning and the status is 0. NAME stands where the other messages have the input's name.
    expect_tool_cases({}, {
        {{}, in, "", "iconv935: NAME: illegal input sequence at offset 1 (line 1): bytes FF\n", 1},
        {{"-c"}, in, "",
         "iconv935: NAME: warning: illegal input omitted at 1 place, first at offset 1 (line 1)\n",
         0},
    });
}

TEST(CliErrors, IncompleteCharacterOffsetIsTheLeadByteNotTheShiftBeforeIt) {
    TempDir dir;
    // 0xC1 is at offset 0, the shift-out at 1 and the lone lead byte at 2. The expected offset is
    // 2: the shift-out was complete and is not part of what is missing.
    write_file(dir.file("cut"), std::string("\xc1\x0e\x4e", 3));
    ProcResult r = tool({dir.file("cut")});
    EXPECT_EQ(r.exit_code, 1);
    EXPECT_EQ(r.out, "A");
    EXPECT_EQ(r.err,
              "iconv935: " + dir.file("cut") +
                  ": incomplete character or shift sequence at end of input, offset 2 (line 1): "
                  "bytes 4E\n");
}

TEST(CliErrors, IncompleteCharacterAtTheEnd) {
    TempDir dir;
    const std::string input = "\xc1\x25\x0e" + kPair + "\x4a";
    write_file(dir.file("cut"), input);
    for (bool omit : {false, true}) {
        std::vector<std::string> args{dir.file("cut")};
        if (omit) args.insert(args.begin(), "-c");
        ProcResult r = tool(args);
        EXPECT_EQ(r.exit_code, 1) << "omit=" << omit;
        EXPECT_EQ(r.out, "A\n" + kPairUtf8);
        EXPECT_EQ(
            r.err,
            "iconv935: " + dir.file("cut") +
                ": incomplete character or shift sequence at end of input, offset 5 (line 2): "
                "bytes 4A\n");
    }
}

TEST(CliErrors, UnknownEncodingsAndMissingModules) {
    TempDir empty;
    struct Case {
        const char* name;
        std::vector<std::string> args;
        std::vector<std::string> says;
    } cases[] = {
        {"unknown source", {"-f", "FOO"}, {"unknown source encoding 'FOO'", "IBM-CP935 -> UTF-8"}},
        {"unknown target",
         {"-t", "UTF-16"},
         {"unknown target encoding 'UTF-16'", "IBM-CP935 -> UTF-8"}},
        {"missing module",
         {"--module-dir", empty.path()},
         {"IBM-CP935%UTF-8.so", empty.path(), ": none"}},
    };
    // The messages have to help as well as fail: an unknown name is answered with the conversions
    // that exist, a missing module with the file looked for, the directory searched and what was
    // found there, here none.
    for (const auto& c : cases) {
        ProcResult r = tool_stdin(c.args, "\xc1");
        // Status 1, as for a failed conversion, and not the 64 that malformed command lines give.
        EXPECT_EQ(r.exit_code, 1) << c.name;
        EXPECT_EQ(r.out, "") << c.name;
        // rfind with position 0 can match only at the start, so this tests for the prefix without
        // searching the rest of the message.
        EXPECT_EQ(r.err.rfind("iconv935: ", 0), 0u) << c.name << ": " << r.err;
        for (const auto& s : c.says) EXPECT_TRUE(contains(r.err, s)) << c.name << ": " << r.err;
    }
}

TEST(CliErrors, UnreadableInputsAndUnwritableOutputs) {
    TempDir dir;
    write_file(dir.file("good"), "\xc1\xc1");
    // An input that can't be opened or read is reported and passed over: the good file after it is
    // still converted to "AA", though the status stays 1. An output that can't be opened or
    // written leaves nothing to go on with, so `out` is empty there. /dev/full is the Linux device
    // on which each write fails for lack of space.
    struct Case {
        const char* name;
        std::vector<std::string> args;
        std::string says;
        std::string out;
    } cases[] = {
        {"missing input",
         {dir.file("none"), dir.file("good")},
         "iconv935: cannot open input file '" + dir.file("none") + "': No such file or directory\n",
         "AA"},
        {"directory as input",
         {dir.path(), dir.file("good")},
         "iconv935: cannot read '" + dir.path() + "': Is a directory\n",
         "AA"},
        {"output in a missing directory",
         {"-o", dir.file("none/out"), dir.file("good")},
         "iconv935: cannot open output file '" + dir.file("none/out") +
             "': No such file or directory\n",
         ""},
        {"full device",
         {"-o", "/dev/full", dir.file("good")},
         "iconv935: cannot write to '/dev/full': No space left on device\n",
         ""},
    };
    for (const auto& c : cases) {
        ProcResult r = tool(c.args);
        EXPECT_EQ(r.exit_code, 1) << c.name;
        EXPECT_EQ(r.err, c.says) << c.name;
        EXPECT_EQ(r.out, c.out) << c.name << ": the other inputs are still converted";
    }
}

TEST(CliErrors, CommandLineMistakes) {
    // An unknown option, a missing value, two options that exclude each other and a size that is
    // zero or not a plain number are all refused before any input is converted, which is why the
    // output must be empty.
    for (std::vector<std::string> args : {std::vector<std::string>{"--bogus"},
                                          {"-x"},
                                          {"-f"},
                                          {"-c", "--hex"},
                                          {"--substitute", "--hex"},
                                          {"--buffer-size=0"},
                                          {"--buffer-size=12k"}}) {
        ProcResult r = tool_stdin(args, "\xc1");
        EXPECT_EQ(r.exit_code, 64) << args.front();
        EXPECT_EQ(r.out, "");
        EXPECT_TRUE(contains(r.err, "Try 'iconv935 --help'")) << r.err;
    }
}

// Input with illegal characters of each kind, and the escapes --restore
// turns back into bytes (EBCDIC "IL--FF" and "NI--C1").
const std::string kMixed = "\xc1\x25\x0e" + kPair + "\xff\xff" + kPair +
                           "\x0f\xc1\x41\x41\xc1\x25" +
                           "\xc9\xd3\x60\x60\xc6\xc6"
                           "\xd5\xc9\x60\x60\xc3\xf1"
                           "\xc1";

TEST(CliBehaviours, OptionsGiveTheModuleBehaviour) {
    struct Case {
        const char* name;
        std::vector<std::string> args;
        int flags;
        std::string must_contain;
        std::string warning;
    } cases[] = {
        {"-c",
         {"-c"},
         icvhost::kIllegalDiscard,
         "A\n" + kPairUtf8 + kPairUtf8 + "AA\n",
         "iconv935: (standard input): warning: illegal input omitted at 2 places, first at offset "
         "5 (line 2)\n"},
        {"-c -s",
         {"-c", "-s"},
         icvhost::kIllegalDiscard,
         "A\n" + kPairUtf8 + kPairUtf8 + "AA\n",
         ""},
        {"--substitute",
         {"--substitute"},
         icvhost::kSubstituteInvalid,
         kPairUtf8 + "\xef\xbf\xbd",
         ""},
        {"--hex", {"--hex"}, icvhost::kIllegalHex, "IL--FF", ""},
        {"--restore -c",
         {"--restore", "-c", "-s"},
         icvhost::kIllegalRestore | icvhost::kNonIdRestore | icvhost::kIllegalDiscard,
         "\n\xff\xc1"
         "A",
         ""},
    };
    for (const auto& c : cases) {
        const std::string expected = library_convert(kDecodeModulePath, kMixed, c.flags).out;
        // The expected text comes from the same module the tool loads, so equality alone could
        // hold even if a flag had no effect. This first makes sure that the flag did what the case
        // is about; for --restore, that IL--FF and NI--C1 became the bytes FF and C1.
        ASSERT_TRUE(contains(expected, c.must_contain)) << c.name;
        // Sizes 1 and 2 spread the six-byte escapes of --restore over several pieces, so the tool
        // has to recognise them across reads.
        for (const char* size : {"--buffer-size=65536", "--buffer-size=1", "--buffer-size=2"}) {
            std::vector<std::string> args = c.args;
            args.push_back(size);
            ProcResult r = tool_stdin(args, kMixed);
            EXPECT_EQ(r.exit_code, 0) << c.name << " " << size;
            EXPECT_EQ(r.out, expected) << c.name << " " << size;
            EXPECT_EQ(r.err, c.warning) << c.name << " " << size;
        }
    }
}

// -c, --substitute and --hex are applied by the module in bulk; the places
// are known one by one only for the report. Both ways give the module's own
// output and the same warning: places counted as runs of illegal characters
// with no output between them (shift bytes alone do not part them), the first
// with its offset and line, across pieces of any size.
TEST(CliBehaviours, BulkAndPlaceByPlaceGiveTheSameOutputAndWarning) {
    std::string alternating;
    // A legal character stands between any two illegal bytes, so no two of them merge: 50000
    // places, the first at offset 1.
    for (int i = 0; i < 50000; ++i) alternating += "\xc1\x41";
    // A run whose markers alone fill the output buffer many times over.
    const std::string long_run = "\xc1" + std::string(70000, '\x41') + "\xc2";
    struct Case {
        std::string in;
        unsigned long places;
        int first, line;
    } cases[] = {
        {"\xc1\x41\xc2\x41\x41\xc3", 2, 1, 1},
        {"\x41\x0e\xff\x0f\x41", 1, 0, 1},
        {"\xc1\x25\x0e\xff" + kPair + "\xff\x0f\x41", 2, 3, 2},
        {"\xc1\x0e\xff\x0f\xc1", 1, 2, 1},
        {kMixed, 2, 5, 2},
        {alternating, 50000, 1, 1},
        {long_run, 1, 1, 1},
        {"\x57\x0f\x57", 1, 0, 1},
    };
    for (const Case& c : cases) {
        const std::string what = test_core::hex(c.in, 16);
        const std::string warning = "iconv935: (standard input): warning: illegal input omitted at " +
                                    std::to_string(c.places) +
                                    (c.places == 1 ? " place" : " places") + ", first at offset " +
                                    std::to_string(c.first) + " (line " + std::to_string(c.line) +
                                    ")\n";
        for (const char* size : {"--buffer-size=65536", "--buffer-size=1", "--buffer-size=3"}) {
            for (const auto& [option, flags] :
                 {std::pair<std::string, int>{"-c", icvhost::kIllegalDiscard},
                  {"--substitute", icvhost::kSubstituteInvalid},
                  {"--hex", icvhost::kIllegalHex}}) {
                // Index 14 is the first digit after "--buffer-size=", and of the three sizes only
                // 65536 starts with 6. The two inputs above 1000 bytes are therefore run with that
                // size alone.
                if (c.in.size() > 1000 && size[14] != '6') continue;  // big input: one size
                const std::string expected = library_convert(kDecodeModulePath, c.in, flags).out;
                ProcResult bulk = tool_stdin({option, size}, c.in);
                // Asking for a report makes the tool find the places one by one; sending it to
                // /dev/null leaves only the output and the warning to compare with the bulk run.
                ProcResult each = tool_stdin({option, size, "--report=/dev/null"}, c.in);
                EXPECT_EQ(bulk.exit_code, 0) << what << " " << option << " " << size;
                EXPECT_TRUE(bulk.out == expected) << what << " " << option << " " << size;
                EXPECT_TRUE(each.out == expected) << what << " " << option << " " << size;
                // Only -c loses input, so only -c warns; --substitute and --hex leave a mark in
                // the output and must stay silent.
                EXPECT_EQ(bulk.err, option == "-c" ? warning : "") << what << " " << size;
                EXPECT_EQ(each.err, bulk.err) << what << " " << option << " " << size;
            }
        }
    }
}

TEST(CliBehaviours, ExitStatusWithOmissionsFollowsGlibcIconv) {
    const char* glibc = "/usr/bin/iconv";
    if (::access(glibc, X_OK) != 0) GTEST_SKIP() << "no " << glibc;
    ProcOptions o;
    o.stdin_data =
        "a\xff"
        "b";
    ProcResult theirs = cli_support::run({glibc, "-c", "-f", "UTF-8", "-t", "ASCII"}, o);
    // The statuses are worth comparing only if glibc's iconv really dropped the byte and went on,
    // so the test stops here if it did not.
    ASSERT_EQ(theirs.out, "ab") << "glibc iconv -c omitted the byte";
    ProcResult ours = tool_stdin({"-c", "-s"}, "\xc1\x41\xc1");
    EXPECT_EQ(ours.out, "AA");
    // Our status is compared with what the installed iconv returns and not with a fixed number.
    // The -c cases above do expect 0, so an iconv that returns something else would fail this test
    // alone.
    EXPECT_EQ(ours.exit_code, theirs.exit_code);
}

TEST(CliOutput, OutputNamingTheInputReplacesItOnlyOnSuccess) {
    TempDir dir;
    const std::string f = dir.file("text");
    write_file(f, fixture());
    ::chmod(f.c_str(), 0640);
    ProcResult r = tool({"-o", f, f});
    EXPECT_EQ(r.exit_code, 0) << r.err;
    EXPECT_TRUE(read_file(f) == fixture_utf8());
    struct stat st;
    ASSERT_EQ(::stat(f.c_str(), &st), 0);
    // A newly created file gets its mode from the creating call and the umask, so 0640 survives
    // only if the tool carries it over to the replacement.
    EXPECT_EQ(st.st_mode & 07777, 0640u);
    EXPECT_EQ(dir.entries(), std::vector<std::string>{"text"});

    // A failed conversion leaves the input as it was and no temporary file.
    const std::string bad = fixture() + "\xc1\x41";
    // The illegal byte is the very last one, after the whole fixture has been converted. A tool
    // that wrote straight into the file would have destroyed the input by then.
    write_file(f, bad);
    r = tool({"-o", f, f});
    EXPECT_EQ(r.exit_code, 1);
    EXPECT_TRUE(contains(r.err, "illegal input sequence")) << r.err;
    EXPECT_TRUE(read_file(f) == bad);
    EXPECT_EQ(dir.entries(), std::vector<std::string>{"text"});

    // Through a relative name and a second name of the same file.
    write_file(f, fixture());
    ::link(f.c_str(), dir.file("alias").c_str());
    ProcOptions in_dir;
    in_dir.cwd = dir.path();
    // "text" and "alias" differ as strings and name one file, so the tool can't tell that output
    // and input are the same by comparing names.
    r = tool({"-o", "text", "alias"}, in_dir);
    EXPECT_EQ(r.exit_code, 0) << r.err;
    EXPECT_TRUE(read_file(f) == fixture_utf8());
    // The new text is a new file that takes over the name given to -o. The hard link still refers
    // to the old one, so the two names no longer share their contents.
    EXPECT_TRUE(read_file(dir.file("alias")) == fixture())
        << "the input's other name keeps the input";
    EXPECT_EQ(dir.entries(), (std::vector<std::string>{"alias", "text"}));
}

TEST(CliConvert, SeveralInputsAreConvertedOneAfterAnother) {
    TempDir dir;
    write_file(dir.file("a"), "\xc1\x0e" + kPair);  // ends in double-byte mode
    write_file(dir.file("b"), "\xc1\xc1");
    write_file(dir.file("bad"), "\xc1\x41");
    // The first input ends without a shift-in. If its state carried over, the C1 C1 of the second
    // would be read as one double-byte character and not as "AA".
    ProcResult r = tool({dir.file("a"), dir.file("b"), dir.file("a")});
    EXPECT_EQ(r.exit_code, 0);
    EXPECT_EQ(r.out, "A" + kPairUtf8 + "AA" + "A" + kPairUtf8)
        << "each input starts in single-byte mode";

    // Unlike a missing input, which is passed over, illegal input also ends the run for the inputs
    // after it: "b" would have added "AA".
    r = tool({dir.file("bad"), dir.file("b")});
    EXPECT_EQ(r.exit_code, 1);
    EXPECT_EQ(r.out, "A") << "illegal input stops the whole run";

    ProcOptions o;
    o.stdin_data = "\xc1";
    // "-" takes standard input at its place among the files: AA, then A, then AA.
    r = tool({dir.file("b"), "-", dir.file("b")}, o);
    EXPECT_EQ(r.exit_code, 0);
    EXPECT_EQ(r.out, "AAAAA");
}

TEST(CliModules, ListingAndLookupOrder) {
    ProcResult r = tool({"-l"});
    EXPECT_EQ(r.exit_code, 0);
    EXPECT_TRUE(contains(r.out, "IBM-CP935 -> UTF-8\t")) << r.out;
    EXPECT_TRUE(contains(r.out, "IBM-CP935%UTF-8.so")) << r.out;

    TempDir mods;
    std::filesystem::create_symlink(kDecodeModulePath, mods.file("IBM-CP935%UTF-8.so"));
    std::filesystem::create_symlink(kDecodeModulePath, mods.file("ABC%DEF.so"));
    r = tool({"-l", "--module-dir", mods.path()});
    EXPECT_EQ(r.exit_code, 0);
    // The links were made in the other order, so this exact comparison also requires the listing
    // to be sorted. The names of the encodings come from the file name, split at '%'.
    EXPECT_EQ(r.out, "ABC -> DEF\t" + mods.file("ABC%DEF.so") + "\nIBM-CP935 -> UTF-8\t" +
                         mods.file("IBM-CP935%UTF-8.so") + "\n");
    // Lower-case names must find ABC%DEF.so. The link leads to the code page 935 module, so 0xC1
    // still becomes "A".
    r = tool_stdin({"--module-dir=" + mods.path(), "-f", "abc", "-t", "def"}, "\xc1");
    EXPECT_EQ(r.exit_code, 0) << r.err;
    EXPECT_EQ(r.out, "A");

    TempDir empty;
    r = tool({"-l", "--module-dir", empty.path()});
    EXPECT_EQ(r.exit_code, 1);
    EXPECT_EQ(r.err, "iconv935: no conversion modules in " + empty.path() + "\n");

    // A copy of the tool uses <its dir>/../lib/iconv when that holds modules,
    // unless --module-dir names another; else the compiled-in directory.
    TempDir tree;
    std::filesystem::create_directories(tree.file("bin"));
    std::filesystem::create_directories(tree.file("lib/iconv"));
    const std::string copy = tree.file("bin/iconv935");
    // A copy at another path is needed because the tool looks for modules relative to where its
    // own executable lies.
    std::filesystem::copy_file(kTool, copy);
    r = cli_support::run({copy, "-l"});
    // lib/iconv exists but is still empty, so the compiled-in directory is used. It may or may not
    // hold modules at this point; its name then appears either in the listing or in the error
    // message, hence the search in both.
    EXPECT_TRUE(contains(r.out + r.err, icvhost::default_module_dir())) << r.out << r.err;
    std::filesystem::create_symlink(kDecodeModulePath, tree.file("lib/iconv/XYZ%UTF-8.so"));
    r = cli_support::run({copy, "-l"});
    EXPECT_EQ(r.exit_code, 0);
    // The exact comparison shows that the directories are alternatives: once the tree holds a
    // module, nothing from the compiled-in directory is listed beside it.
    EXPECT_EQ(r.out, "XYZ -> UTF-8\t" + tree.file("lib/iconv/XYZ%UTF-8.so") + "\n");
    r = cli_support::run({copy, "-l", "--module-dir", mods.path()});
    EXPECT_TRUE(contains(r.out, "ABC -> DEF")) << r.out;
}

TEST(CliInfo, HelpAndVersion) {
    ProcResult r = tool({"--help"});
    EXPECT_EQ(r.exit_code, 0);
    for (const char* s : {"Usage: iconv935", "-f, --from-code", "-t, --to-code", "-o, --output",
                          "-c ", "--substitute", "--hex", "--restore", "-l, --list", "-s, --silent",
                          "--module-dir", "--progress", "Exit status", "as with iconv -c"})
        EXPECT_TRUE(contains(r.out, s)) << s;
    // The directory this run uses: the build tree's, or the one named.
    EXPECT_TRUE(contains(r.out, "This run uses:\n  " + std::string(CP935_BUILD_MODULE_DIR) + "\n"))
        << r.out;
    r = tool({"--help", "--module-dir=/nowhere"});
    EXPECT_TRUE(contains(r.out, "This run uses:\n  /nowhere\n")) << r.out;
    r = tool({"--version"});
    EXPECT_EQ(r.exit_code, 0);
    EXPECT_EQ(r.out.rfind("iconv935 ", 0), 0u) << r.out;
    // Requires some text after the name without fixing the version, so a new release does not
    // break the test.
    EXPECT_GT(r.out.size(), std::string("iconv935 \n").size());
}

// The help says what --substitute writes in each direction; the short usage
// and the bash completion know -j/--jobs, and the completion completes the
// values of --newline= however bash cuts the words at '='.
TEST(CliInfo, UsageHelpAndCompletionListEveryOption) {
    ProcResult r = tool({"--help"});
    EXPECT_TRUE(contains(r.out, "U+FFFD in UTF-8,\n")) << r.out;
    EXPECT_TRUE(contains(r.out, "0x6F in code page 935")) << r.out;
    // The replacement depends on the direction, so the help must not promise U+FFFD for both.
    EXPECT_FALSE(contains(r.out, "illegal input with U+FFFD")) << r.out;
    r = tool({"--usage"});
    EXPECT_EQ(r.exit_code, 0);
    EXPECT_TRUE(contains(r.out, "[-j N]")) << r.out;
    EXPECT_TRUE(contains(r.out, "[--jobs=N]")) << r.out;

    const std::string completion = std::string(CP935_SOURCE_DIR) + "/cli/iconv935.bash-completion";
    struct Case {
        std::vector<std::string> words;  // the last one is being completed
        std::string expected;            // COMPREPLY, sorted, space-separated
    } cases[] = {
        {{"--newline", "=", ""}, "lf nel"},
        {{"--newline", "=", "l"}, "lf"},
        {{"--newline", "="}, "lf nel"},
        {{"--newline=n"}, "nel"},
        {{"--jo"}, "--jobs"},
        {{"-j"}, "-j"},
        {{"-j", ""}, ""},
        {{"--subs"}, "--substitute"},
    };
    for (const Case& c : cases) {
        std::string words = "iconv935";
        for (const std::string& w : c.words) words += " '" + w + "'";
        // Does by hand what bash does on a Tab: it fills COMP_WORDS, calls the completion function
        // and reads COMPREPLY. Word 0 is the command itself, so the number of words in the case is
        // also the index of the last one: "--newline", "=", "" gives COMP_CWORD 3, the empty word.
        const std::string script = "source '" + completion + "'; COMP_WORDS=(" + words +
                                   "); COMP_CWORD=" + std::to_string(c.words.size()) +
                                   "; _iconv935; printf '%s\\n' \"${COMPREPLY[@]}\" | sort | "
                                   "tr '\\n' ' '";
        ProcResult b = cli_support::run({"/bin/bash", "-c", script});
        EXPECT_EQ(b.exit_code, 0) << b.err;
        // tr turns the last newline into a space, which has to go before comparing. With an empty
        // COMPREPLY printf still prints one newline, so no completions also end up as the empty
        // string.
        std::string got = b.out;
        while (!got.empty() && got.back() == ' ') got.pop_back();
        EXPECT_EQ(got, c.expected) << words;
    }
}

TEST(CliProgress, ShownOnATerminalForRegularFilesOnly) {
    TempDir dir;
    const std::string input = cut_input();
    write_file(dir.file("big"), input);
    const std::string size = std::to_string(input.size());
    ProcOptions tty;
    tty.stderr_tty = true;
    ProcResult r = tool({"--progress", dir.file("big")}, tty);
    EXPECT_EQ(r.exit_code, 0);
    // The carriage return lets each update overwrite the line before it, so standard error holds
    // all of them; only the final one, with both sizes equal, is looked for.
    EXPECT_TRUE(contains(
        r.err, "\riconv935: " + dir.file("big") + ": 100% (" + size + " of " + size + " bytes)"))
        << r.err;
    // Progress goes to standard error only and must leave the converted text untouched.
    EXPECT_TRUE(r.out == library_convert(kDecodeModulePath, input).out);

    // The next runs each lack one condition: a terminal, the option, and last an input of known
    // size. Without any one of them nothing may be shown.
    r = tool({"--progress", dir.file("big")});  // standard error is a pipe
    EXPECT_EQ(r.err, "");
    r = tool({dir.file("big")}, tty);  // not asked for
    EXPECT_EQ(r.err, "");
    tty.stdin_data = input;  // a pipe has no size
    r = tool({"--progress"}, tty);
    EXPECT_EQ(r.exit_code, 0);
    EXPECT_EQ(r.err, "");
}

}  // namespace

