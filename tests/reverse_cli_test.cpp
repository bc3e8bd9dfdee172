// The UTF-8 to code page 935 direction through the host library and
// iconv935: both modules found by any of their names, every option in the
// second direction, listing, naming what exists when a pairing does not,
// and both modules installed by cmake --install.
#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <string>
#include <vector>

#include "cli_support.h"
#include "e2e_support.h"
#include "icvhost/host.h"

namespace {

using cli_support::contains;
using cli_support::tool;
using cli_support::tool_stdin;

using cli_support::library_convert;
using cli_support::ProcOptions;
using cli_support::ProcResult;
using cli_support::read_file;
using cli_support::TempDir;
using cli_support::write_file;

// The tests read this path in two ways: as the text the listing must print after the tab, and as
// the module loaded directly to get a reference output.
const std::string kRevPath = CP935_REVERSE_MODULE_PATH;
const std::string kModuleDir = CP935_BUILD_MODULE_DIR;

const std::string kZhong = "\xE4\xB8\xAD";  // U+4E2D
// The leading 0x0E switches the output to double-byte mode and nothing here switches it back.
// Expected outputs therefore add "\x0F" themselves wherever single-byte text or the end of the
// output follows.
const std::string kZhongCp = "\x0E\x5B\xCF";
const std::string kUmlaut = "\xC3\xA4";  // U+00E4: code page 935 has none

TEST(ReverseHost, EitherModuleByAnyName) {
    EXPECT_EQ(icvhost::module_name("utf8", "ibm935"), "UTF-8%IBM-CP935");
    EXPECT_EQ(icvhost::module_name("UTF-8", "CCSID935"), "UTF-8%IBM-CP935");
    EXPECT_EQ(icvhost::module_name("cp935", "utf-8"), "IBM-CP935%UTF-8");
    // A name that is no known alias passes through unchanged, so this call still builds a module
    // name although no such pairing is expected to exist.
    EXPECT_EQ(icvhost::module_name("UTF-8", "LATIN1"), "UTF-8%LATIN1");
    // The aliases listed for the source side are used here as target names, so both directions
    // have to accept the same spellings.
    for (const auto& to : icvhost::source_aliases())
        for (const char* from : {"UTF-8", "utf8"}) {
            auto m = icvhost::Module::find(from, to, kModuleDir);
            EXPECT_EQ(m->name(), "UTF-8%IBM-CP935") << from << " " << to;
            auto conv = icvhost::Converter::open(m);
            std::string out(8, '\0');
            const char* in = "A";
            size_t inleft = 1, outleft = out.size();
            char* o = out.data();
            ASSERT_TRUE(conv.convert(in, inleft, o, outleft).ok());
            // convert() counts outleft down from 8, so the difference is the number of bytes
            // written. One byte is expected for "A", with no shift byte in front.
            EXPECT_EQ(out.substr(0, out.size() - outleft), "\xC1");
        }
    EXPECT_EQ(icvhost::Module::find("IBM-935", "UTF8", kModuleDir)->name(), "IBM-CP935%UTF-8");
}

#ifdef CP935_CLI_PATH
const std::string kTool = CP935_CLI_PATH;

TEST(ReverseCli, ConvertsTheRealTextFromFilesAndPipesInAnyPieces) {
    TempDir dir;
    write_file(dir.file("text"), test_core::fixture_utf8());
    // A size of 1 splits every multi-byte character across reads. 4093 is a multiple of neither 2
    // nor 3, so in a run of 3-byte characters the cut falls at a different place inside the
    // character from one piece to the next.
    for (const char* size : {"--buffer-size=65536", "--buffer-size=1", "--buffer-size=4093"}) {
        ProcResult r = tool({"-f", "UTF-8", "-t", "IBM-CP935", size, dir.file("text")});
        EXPECT_EQ(r.exit_code, 0) << r.err;
        // Comparing inside EXPECT_TRUE keeps a failure from printing both whole texts.
        EXPECT_TRUE(r.out == test_core::fixture_cp935()) << size;
    }
    ProcOptions o;
    o.stdin_data = test_core::fixture_utf8();
    ProcResult r = tool({"-f", "utf8", "-t", "ibm-935", "-o", dir.file("out")}, o);
    EXPECT_EQ(r.exit_code, 0) << r.err;
    EXPECT_TRUE(read_file(dir.file("out")) == test_core::fixture_cp935());
}

TEST(ReverseCli, ListsBothDirections) {
    ProcResult r = tool({"-l"});
    EXPECT_EQ(r.exit_code, 0);
    EXPECT_TRUE(contains(r.out, "IBM-CP935 -> UTF-8\t")) << r.out;
    EXPECT_TRUE(contains(r.out, "UTF-8 -> IBM-CP935\t" + kRevPath)) << r.out;
}

// The first case fails on the name itself. The other two use known names, so they get as far as
// looking for a module, and CP935 and IBM935 both appear in the message under the one name
// IBM-CP935.
TEST(ReverseCli, UnknownPairingNamesThePairingsThatExist) {
    struct Case {
        std::vector<std::string> args;
        std::string says;
    } cases[] = {
        {{"-f", "UTF-8", "-t", "UTF-16"}, "unknown target encoding 'UTF-16'"},
        {{"-f", "UTF-8", "-t", "UTF-8"}, "no module UTF-8%UTF-8.so"},
        {{"-f", "CP935", "-t", "IBM935"}, "no module IBM-CP935%IBM-CP935.so"},
    };
    for (const Case& c : cases) {
        ProcResult r = tool_stdin(c.args, "A");
        EXPECT_EQ(r.exit_code, 1);
        EXPECT_TRUE(contains(r.err, c.says)) << r.err;
        EXPECT_TRUE(contains(r.err, "IBM-CP935 -> UTF-8")) << r.err;
        EXPECT_TRUE(contains(r.err, "UTF-8 -> IBM-CP935")) << r.err;
    }
}

// Offsets count from 0 and lines from 1 in the UTF-8 input (lines end with
// 0x0A), at any piece size.
TEST(ReverseCli, ErrorsNameTheOffsetAndLineInTheUtf8Input) {
    TempDir dir;
    const std::string bad = "A\n" + kZhong + "\nB\x80" + "C";
    write_file(dir.file("bad"), bad);
    // The last Hanzi lacks its third byte. Three bytes of "A\n\n" and three of the whole Hanzi
    // come first, so the cut character starts at offset 6, after two newlines.
    const std::string cut = "A\n\n" + kZhong + "\xE4\xB8";
    write_file(dir.file("cut"), cut);
    for (const char* size : {"--buffer-size=65536", "--buffer-size=1", "--buffer-size=2"}) {
        ProcResult r = tool({"-f", "UTF-8", "-t", "IBM-CP935", size, dir.file("bad")});
        EXPECT_EQ(r.exit_code, 1) << size;
        // What was converted before the bad byte is still written, and "C" after it is not.
        EXPECT_EQ(r.out, "\xC1\x25" + kZhongCp + "\x0F\x25\xC2") << size;
        EXPECT_EQ(r.err, "iconv935: " + dir.file("bad") +
                             ": illegal input sequence at offset 7 (line 3): bytes 80\n")
            << size;
        r = tool({"-f", "UTF-8", "-t", "IBM-CP935", size, dir.file("cut")});
        EXPECT_EQ(r.exit_code, 1) << size;
        // Even when the input ends in an error, the output must close with 0x0F, back in
        // single-byte mode.
        EXPECT_EQ(r.out, "\xC1\x25\x25" + kZhongCp + "\x0F") << size;
        EXPECT_EQ(r.err, "iconv935: " + dir.file("cut") +
                             ": incomplete character or shift sequence at end of input, offset 6 "
                             "(line 3): bytes E4 B8\n")
            << size;
    }
}

TEST(ReverseCli, OptionsGiveTheModuleBehaviour) {
    // This holds one byte that is illegal UTF-8 (0x80 at offset 1) and one valid character without
    // a code (offsets 5-6), because the options report the two differently.
    const std::string input = "A\x80" + kZhong + kUmlaut + "B\n";
    struct Case {
        std::vector<std::string> args;
        // With --hex, the illegal byte becomes "IL--80" in EBCDIC letters (C9 D3 60 60 F8 F0), and
        // the character without a code becomes one form per UTF-8 byte, "NI--C3" and "NI--A4".
        // With --substitute, each of the two becomes a single 0x6F.
        std::string out;
        // With -c both are dropped, but the warning counts only the illegal byte, hence "1 place".
        // An empty string means stderr must stay empty.
        std::string warning;
    } cases[] = {
        {{"-c"},
         "\xC1" + kZhongCp + "\x0F\xC2\x25",
         "iconv935: (standard input): warning: illegal input omitted at 1 place, first at offset "
         "1 (line 1)\n"},
        {{"--substitute"}, "\xC1\x6F" + kZhongCp + "\x0F\x6F\xC2\x25", ""},
        {{"--hex"},
         "\xC1\xC9\xD3\x60\x60\xF8\xF0" + kZhongCp +
             "\x0F\xD5\xC9\x60\x60\xC3\xF3\xD5\xC9\x60\x60\xC1\xF4\xC2\x25",
         ""},
    };
    for (const Case& c : cases) {
        for (const char* size : {"--buffer-size=65536", "--buffer-size=1"}) {
            std::vector<std::string> args = {"-f", "UTF-8", "-t", "IBM-CP935", size};
            args.insert(args.end(), c.args.begin(), c.args.end());
            ProcResult r = tool_stdin(args, input);
            EXPECT_EQ(r.exit_code, 0) << c.args[0] << " " << size;
            EXPECT_EQ(test_core::hex(r.out), test_core::hex(c.out)) << c.args[0] << " " << size;
            EXPECT_EQ(r.err, c.warning) << c.args[0] << " " << size;
        }
    }
}

// --hex one way and --restore the other give back code page 935 text with
// illegal bytes, and UTF-8 text with characters code page 935 lacks.
TEST(ReverseCli, HexAndRestoreRoundTripsThroughTwoProcesses) {
    // The pair 40 41 stands once after 5B CF and once right after 0x0E, so the way back must also
    // put the shift bytes around it exactly where they were.
    const std::string cp935 = "\xC1\xCA\x0E\x5B\xCF\x40\x41\x0F\xC2\x0E\x40\x41\x5B\xCF\x0F\xC2";
    // Without -f and -t the tool converts from code page 935 to UTF-8.
    ProcResult there = tool_stdin({"--hex"}, cp935);
    ASSERT_EQ(there.exit_code, 0) << there.err;
    ProcResult back = tool_stdin({"-f", "UTF-8", "-t", "IBM-CP935", "--restore"}, there.out);
    EXPECT_EQ(back.exit_code, 0) << back.err;
    EXPECT_EQ(test_core::hex(back.out), test_core::hex(cp935));

    // The characters without a code stand on both sides of the Hanzi, so their hex forms are
    // written both before the switch to double-byte mode and after the switch back.
    const std::string utf8 = "A" + kUmlaut + kZhong + "\xE2\x82\xAC" + "B";
    there = tool_stdin({"-f", "UTF-8", "-t", "IBM-CP935", "--hex"}, utf8);
    ASSERT_EQ(there.exit_code, 0) << there.err;
    back = tool_stdin({"--restore"}, there.out);
    EXPECT_EQ(back.exit_code, 0) << back.err;
    EXPECT_EQ(back.out, utf8);
}

TEST(ReverseCli, OutputInPlaceAndProgress) {
    TempDir dir;
    const std::string f = dir.file("text");
    write_file(f, test_core::fixture_utf8());
    // Input and output are the same file, so the tool must not destroy the text before it has read
    // it.
    ProcResult r = tool({"-f", "UTF-8", "-t", "IBM-CP935", "-o", f, f});
    EXPECT_EQ(r.exit_code, 0) << r.err;
    EXPECT_TRUE(read_file(f) == test_core::fixture_cp935());
    // No temporary file may be left beside the result.
    EXPECT_EQ(dir.entries(), std::vector<std::string>{"text"});

    // The previous step left code page 935 bytes in the file, so the UTF-8 text has to be put back
    // first.
    write_file(f, test_core::fixture_utf8());
    ProcOptions tty;
    tty.stderr_tty = true;
    r = tool({"-f", "UTF-8", "-t", "IBM-CP935", "--progress", f}, tty);
    EXPECT_EQ(r.exit_code, 0);
    const std::string size = std::to_string(test_core::fixture_utf8().size());
    EXPECT_TRUE(contains(r.err, ": 100% (" + size + " of " + size + " bytes)")) << r.err;
    // Progress goes to stderr, and the converted bytes on stdout must match the library's output
    // exactly.
    EXPECT_TRUE(r.out == library_convert(kRevPath, test_core::fixture_utf8()).out);
}
#endif  // CP935_CLI_PATH

// cmake --install puts both modules into lib/iconv/ under the prefix, and
// the installed tool finds both there.
TEST(ReverseInstall, InstallsBothModules) {
    TempDir prefix;
    const ProcResult r = cli_support::run(
        {CP935_CMAKE_COMMAND, "--install", CP935_BINARY_DIR, "--prefix", prefix.path()});
    ASSERT_EQ(r.exit_code, 0) << r.out << r.err;
    std::vector<std::string> modules;
    std::string tool_path;
    for (const auto& e : std::filesystem::recursive_directory_iterator(prefix.path())) {
        const std::filesystem::path& p = e.path();
        // Matching only the start "lib" also accepts directories such as lib64, whose name depends
        // on the platform.
        if (p.extension() == ".so" && p.parent_path().filename() == "iconv" &&
            p.parent_path().parent_path().filename().string().rfind("lib", 0) == 0)
            modules.push_back(p.filename().string());
        if (p.filename() == "iconv935") tool_path = p.string();
    }
    // Directory iteration has no defined order, so the names are sorted before the comparison.
    // Comparing the whole list also catches an extra module in that directory.
    std::sort(modules.begin(), modules.end());
    EXPECT_EQ(modules, (std::vector<std::string>{"IBM-CP935%UTF-8.so", "UTF-8%IBM-CP935.so"}));
    // The path stays empty when the install holds no iconv935, and the listing check is then
    // skipped.
    if (!tool_path.empty()) {
        const ProcResult l = cli_support::run({tool_path, "-l"});
        // Requiring the prefix right after the tab shows that the tool found the installed copies
        // and not those in the build directory.
        EXPECT_TRUE(contains(l.out, "UTF-8 -> IBM-CP935\t" + prefix.path())) << l.out << l.err;
        EXPECT_TRUE(contains(l.out, "IBM-CP935 -> UTF-8\t" + prefix.path())) << l.out << l.err;
    }
}

}  // namespace
