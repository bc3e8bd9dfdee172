// The UTF-8 to code page 935 direction through the host library and
// iconv935: both modules found by any of their names, every option in the
// second direction, listing, naming what exists when a pairing does not,
// and both modules installed by cmake --install.
#include <gtest/gtest.h>

#include <unistd.h>

#include <algorithm>
#include <filesystem>
#include <string>
#include <vector>

#include "cli_support.h"
#include "e2e_support.h"
#include "icvhost/host.h"

namespace {

using namespace cli_support;

const std::string kZhong = "\xE4\xB8\xAD";  // U+4E2D
const std::string kZhongCp = "\x0E\x5B\xCF";
const std::string kUmlaut = "\xC3\xA4";  // U+00E4: code page 935 has none

TEST(EncodeHost, EitherModuleByAnyName) {
    EXPECT_EQ(icvhost::module_name("utf8", "ibm935"), "UTF-8%IBM-CP935");
    EXPECT_EQ(icvhost::module_name("UTF-8", "CCSID935"), "UTF-8%IBM-CP935");
    EXPECT_EQ(icvhost::module_name("cp935", "utf-8"), "IBM-CP935%UTF-8");
    EXPECT_EQ(icvhost::module_name("UTF-8", "LATIN1"), "UTF-8%LATIN1");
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
            EXPECT_EQ(out.substr(0, out.size() - outleft), "\xC1");
        }
    EXPECT_EQ(icvhost::Module::find("IBM-935", "UTF8", kModuleDir)->name(), "IBM-CP935%UTF-8");
    // ICU's full name of its converter.
    EXPECT_EQ(icvhost::module_name("UTF-8", "ibm-935_P110-1999"), "UTF-8%IBM-CP935");
    EXPECT_EQ(icvhost::Module::find("IBM-935_P110-1999", "utf-8", kModuleDir)->name(),
              "IBM-CP935%UTF-8");
}

TEST(EncodeCli, ConvertsTheRealTextFromFilesAndPipesInAnyPieces) {
    TempDir dir;
    write_file(dir.file("text"), test_core::fixture_utf8());
    for (const char* size : {"--buffer-size=65536", "--buffer-size=1", "--buffer-size=4093"}) {
        ProcResult r = tool({"-f", "UTF-8", "-t", "IBM-CP935", size, dir.file("text")});
        EXPECT_EQ(r.exit_code, 0) << r.err;
        EXPECT_TRUE(r.out == test_core::fixture_cp935()) << size;
    }
    ProcOptions o;
    o.stdin_data = test_core::fixture_utf8();
    ProcResult r = tool({"-f", "utf8", "-t", "ibm-935", "-o", dir.file("out")}, o);
    EXPECT_EQ(r.exit_code, 0) << r.err;
    EXPECT_TRUE(read_file(dir.file("out")) == test_core::fixture_cp935());
}

TEST(EncodeCli, ListsBothDirections) {
    ProcResult r = tool({"-l"});
    EXPECT_EQ(r.exit_code, 0);
    EXPECT_TRUE(contains(r.out, "IBM-CP935 -> UTF-8\t")) << r.out;
    EXPECT_TRUE(contains(r.out, "UTF-8 -> IBM-CP935\t" + kEncodeModulePath)) << r.out;
}

TEST(EncodeCli, UnknownPairingNamesThePairingsThatExist) {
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
TEST(EncodeCli, ErrorsNameTheOffsetAndLineInTheUtf8Input) {
    TempDir dir;
    const std::string bad = "A\n" + kZhong + "\nB\x80" + "C";
    write_file(dir.file("bad"), bad);
    const std::string cut = "A\n\n" + kZhong + "\xE4\xB8";
    write_file(dir.file("cut"), cut);
    for (const char* size : {"--buffer-size=65536", "--buffer-size=1", "--buffer-size=2"}) {
        ProcResult r = tool({"-f", "UTF-8", "-t", "IBM-CP935", size, dir.file("bad")});
        EXPECT_EQ(r.exit_code, 1) << size;
        EXPECT_EQ(r.out, "\xC1\x25" + kZhongCp + "\x0F\x25\xC2") << size;
        EXPECT_EQ(r.err, "iconv935: " + dir.file("bad") +
                             ": illegal input sequence at offset 7 (line 3): bytes 80\n")
            << size;
        r = tool({"-f", "UTF-8", "-t", "IBM-CP935", size, dir.file("cut")});
        EXPECT_EQ(r.exit_code, 1) << size;
        EXPECT_EQ(r.out, "\xC1\x25\x25" + kZhongCp + "\x0F") << size;
        EXPECT_EQ(r.err, "iconv935: " + dir.file("cut") +
                             ": incomplete character or shift sequence at end of input, offset 6 "
                             "(line 3): bytes E4 B8\n")
            << size;
    }
}

TEST(EncodeCli, OptionsGiveTheModuleBehaviour) {
    const std::string input = "A\x80" + kZhong + kUmlaut + "B\n";
    struct Case {
        std::vector<std::string> args;
        std::string out;
        std::string warning;
    } cases[] = {
        {{"-c"},
         "\xC1" + kZhongCp + "\x0F\xC2\x25",
         "iconv935: (standard input): warning: illegal input and characters code page 935 lacks "
         "omitted at 2 places, first at offset 1 (line 1)\n"},
        {{"--substitute"},
         "\xC1\x6F" + kZhongCp + "\x0F\x6F\xC2\x25",
         "iconv935: (standard input): warning: characters code page 935 lacks substituted at 1 "
         "place, first at offset 5 (line 1)\n"},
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

// A character code page 935 lacks is replaced by 0x6F only with
// --substitute (with a warning), omitted with -c (counted with the illegal
// places) and escaped with --hex; otherwise the first one stops the
// conversion, after the output before it (its double-byte run closed), as
// illegal input does. The same from pipes in any pieces and from files on
// any number of threads.
TEST(EncodeCli, CharactersCodePage935LacksStopUnlessABehaviourIsChosen) {
    const std::string issue = "a\xE2\x80\x94" "b \xE2\x82\xAC" "5 \xE6\x9C\xB1\xE9\x95\x95\xE5\x9F\xBA\n";
    const std::string stop = "iconv935: NAME: cannot convert ";
    const std::string lacks = ": no such character in code page 935\n";
    const std::string warn = "iconv935: NAME: warning: ";
    const std::vector<ToolCase> cases = {
        {{}, issue, "\x81", stop + "U+2014 at offset 1 (line 1)" + lacks, 1},
        {{"-c"},
         issue,
         "\x81\x82\x40\xF5\x40\x0E\x5B\xEB\x4E\x9A\x0F\x25",
         warn + "characters code page 935 lacks omitted at 3 places, first at offset 1 (line 1)\n",
         0},
        {{"--substitute"},
         issue,
         "\x81\x6F\x82\x40\x6F\xF5\x40\x0E\x5B\xEB\x0F\x6F\x0E\x4E\x9A\x0F\x25",
         warn +
             "characters code page 935 lacks substituted at 3 places, first at offset 1 (line 1)\n",
         0},
        {{}, "abcde\xE2\x82\xAC", "\x81\x82\x83\x84\x85", stop + "U+20AC at offset 5 (line 1)" + lacks, 1},
        // In a double-byte run, on line 3, the tag U+E0001 of four bytes.
        {{}, "A\n" + kZhong + "\n" + kZhong + "\xF3\xA0\x80\x81" + kZhong,
         "\xC1\x25" + kZhongCp + "\x0F\x25" + kZhongCp + "\x0F",
         stop + "U+E0001 at offset 9 (line 3)" + lacks, 1},
        // Before an illegal byte it is the first error; after it, not.
        {{}, "A" + kUmlaut + "\x80", "\xC1", stop + "U+00E4 at offset 1 (line 1)" + lacks, 1},
        {{}, "A\x80" + kUmlaut, "\xC1",
         "iconv935: NAME: illegal input sequence at offset 1 (line 1): bytes 80\n", 1},
        // -c counts both kinds of place, --substitute warns of the lacking ones.
        {{"-c"},
         "a\xFF" "b\xE2\x82\xAC",
         "\x81\x82",
         warn + "illegal input and characters code page 935 lacks omitted at 2 places, first at "
                "offset 1 (line 1)\n",
         0},
        {{"-c"}, "a\xE2\x82\xAC", "\x81",
         warn + "characters code page 935 lacks omitted at 1 place, first at offset 1 (line 1)\n", 0},
        {{"--substitute"}, "a\xFF", "\x81\x6F", "", 0},
        {{"-s", "--substitute"}, "a\xE2\x82\xAC", "\x81\x6F", "", 0},
        {{"--hex"}, "a\xC3\xA4", "\x81\xD5\xC9\x60\x60\xC3\xF3\xD5\xC9\x60\x60\xC1\xF4", "", 0},
        // Restoration written before it stays.
        {{"--restore"}, "IL--41" + kZhong + kUmlaut, "\x41\x0E\x5B\xCF\x0F",
         stop + "U+00E4 at offset 9 (line 1)" + lacks, 1},
    };
    expect_tool_cases({"-f", "UTF-8", "-t", "IBM-CP935"}, cases);
}

// -c from UTF-8 discards in bulk and counts the places from the input's
// forms, read as the reader reads them; the report (EncodeCli.
// TheReportListsEachCharacterInOrder) lists each of them too.
// Both give the same output and warning: a bad form ends with the byte that
// broke it, and illegal characters with no character between are one place.
TEST(EncodeCli, BulkAndPlaceByPlaceOmitTheSame) {
    std::string alternating;
    for (int i = 0; i < 50000; ++i) alternating += "A\x80";
    const std::string illegal = "iconv935: (standard input): warning: illegal input omitted at ";
    struct Case {
        std::string in, out, warning;
    } cases[] = {
        {"a\x80\x80" "b\x80", "\x81\x82", illegal + "2 places, first at offset 1 (line 1)\n"},
        {"\n\xE4\x41\x80" "b", "\x25\x82", illegal + "1 place, first at offset 1 (line 2)\n"},
        {"\xED\xA0\x80\xE0\x80\x41" "c", "\x83", illegal + "1 place, first at offset 0 (line 1)\n"},
        {"a\x80" + kUmlaut + "\x80", "\x81",
         "iconv935: (standard input): warning: illegal input and characters code page 935 lacks "
         "omitted at 3 places, first at offset 1 (line 1)\n"},
        // SO and SI are characters of UTF-8 input (ones code page 935 lacks):
        // each ends a run of illegal input.
        {"a\x80\x0e" "b\x80\x0f\x80" "c", "\x81\x82\x83",
         "iconv935: (standard input): warning: illegal input and characters code page 935 lacks "
         "omitted at 5 places, first at offset 1 (line 1)\n"},
        {alternating, std::string(50000, '\xC1'), illegal + "50000 places, first at offset 1 (line 1)\n"},
        // U+000E is a character (one code page 935 lacks), not a shift byte.
        {"\xB4\x0E\xB4", "",
         "iconv935: (standard input): warning: illegal input and characters code page 935 lacks "
         "omitted at 3 places, first at offset 0 (line 1)\n"},
    };
    for (const Case& c : cases) {
        for (const char* size : {"--buffer-size=65536", "--buffer-size=1", "--buffer-size=3"}) {
            if (c.in.size() > 1000 && size[14] != '6') continue;  // big input: one size
            const std::vector<std::string> args = {"-f", "UTF-8", "-t", "IBM-CP935", "-c", size};
            ProcResult bulk = tool_stdin(args, c.in);
            std::vector<std::string> with_report = args;
            with_report.push_back("--report=/dev/null");
            ProcResult each = tool_stdin(with_report, c.in);
            const std::string what = test_core::hex(c.in, 16) + " " + size;
            EXPECT_EQ(bulk.exit_code, 0) << what;
            EXPECT_TRUE(bulk.out == c.out) << what << ": " << test_core::hex(bulk.out, 16);
            EXPECT_TRUE(each.out == c.out) << what;
            EXPECT_EQ(bulk.err, c.warning) << what;
            EXPECT_EQ(each.err, c.warning) << what;
        }
    }
}

// The report from UTF-8 lists each illegal character (as the reader takes
// it: a broken form with the byte that broke it) and each character code
// page 935 lacks, in order, with its line, wherever the pieces are cut.
TEST(EncodeCli, TheReportListsEachCharacterInOrder) {
    const std::string in = "a\x80\x80\nb\xC2\x41\xE2\x82\xAC\xED\xA0\x80" "c\n\xE0\x80\x41" +
                           kUmlaut + "\x80";
    const char* places[] = {"1 (line 1)",  "2 (line 1)",  "5 (line 2)",  "7 (line 2)",
                            "10 (line 2)", "15 (line 3)", "18 (line 3)", "20 (line 3)"};
    const char* bytes[] = {"80", "80", "C2 41", "E2 82 AC", "ED A0 80", "E0 80 41", "C3 A4", "80"};
    TempDir dir;
    const std::pair<const char*, const char*> options[] = {
        {"-c", "omitted"}, {"--substitute", "substituted"}, {"--hex", "escaped"}};
    for (const auto& [option, action] : options) {
        std::string want;
        for (size_t i = 0; i < std::size(places); ++i)
            want += std::string("(standard input): offset ") + places[i] + ": " + action + ": " +
                    bytes[i] + "\n";
        for (const char* size : {"--buffer-size=65536", "--buffer-size=1", "--buffer-size=3"}) {
            const std::vector<std::string> args = {"-f", "UTF-8", "-t", "IBM-CP935", option, size};
            std::vector<std::string> with_report = args;
            with_report.push_back("--report=" + dir.file("rep"));
            ProcResult each = tool_stdin(with_report, in);
            ProcResult bulk = tool_stdin(args, in);
            EXPECT_EQ(each.exit_code, 0) << option << " " << size;
            EXPECT_EQ(read_file(dir.file("rep")), want) << option << " " << size;
            EXPECT_TRUE(each.out == bulk.out) << option << " " << size;
            EXPECT_EQ(each.err, bulk.err) << option << " " << size;
        }
    }
}

// The names iconv and ICU users type: //IGNORE after a name is -c,
// //TRANSLIT asks for the transliteration library into code page 935 (and
// says clearly when there is none), ICU's ibm-935_P110-1999 is code page 935.
TEST(EncodeCli, NamesWithTheSuffixesOfIconvAndIcusName) {
    const bool translit = ::access("/usr/lib/iconv/glyphbridge.so.1", R_OK) == 0;
    const std::string euro = "\xE2\x82\xAC";
    const std::string no_translit =
        "iconv935: //TRANSLIT: no transliteration library at /usr/lib/iconv/glyphbridge.so.1; "
        "without it use -c, --substitute or --hex for the characters code page 935 lacks\n";
    const std::string usage = "Try 'iconv935 --help' for more information.\n";
    struct Case {
        std::vector<std::string> args;
        std::string in, out, err;
        int exit_code;
        bool needs_no_translit = false;
    } cases[] = {
        {{"-f", "UTF-8", "-t", "IBM935//IGNORE"}, "a" + euro + "b", "\x81\x82",
         "iconv935: (standard input): warning: characters code page 935 lacks omitted at 1 place, "
         "first at offset 1 (line 1)\n",
         0},
        {{"-t", "utf-8//ignore"}, "\xC1\x41\xC2", "AB",
         "iconv935: (standard input): warning: illegal input omitted at 1 place, first at offset "
         "1 (line 1)\n",
         0},
        {{"-c", "-s", "-t", "UTF-8//IGNORE"}, "\xC1\x41", "A", "", 0},
        {{"-f", "IBM-935_P110-1999", "-t", "UTF-8//TRANSLIT"}, "\xC1", "A", "", 0},
        {{"-f", "UTF-8", "-t", "ibm-935_p110-1999"}, "A", "\xC1", "", 0},
        {{"-f", "UTF-8", "-t", "IBM935//TRANSLIT"}, "a" + euro, "", no_translit, 1, true},
        {{"-f", "UTF-8", "-t", "IBM935//TRANSLIT//IGNORE"}, "a" + euro, "", no_translit, 1, true},
        {{"-t", "UTF-8//FOO"}, "A", "",
         "iconv935: unknown suffix '//FOO' (//IGNORE or //TRANSLIT)\n" + usage, 64},
        {{"--hex", "-t", "UTF-8//IGNORE"}, "A", "",
         "iconv935: -c (or //IGNORE), --substitute and --hex exclude each other\n" + usage, 64},
    };
    for (const Case& c : cases) {
        if (c.needs_no_translit && translit) continue;
        ProcResult r = tool_stdin(c.args, c.in);
        const std::string what = c.args.back() + " " + c.args[c.args.size() > 2 ? 1 : 0];
        EXPECT_EQ(r.exit_code, c.exit_code) << what;
        EXPECT_EQ(test_core::hex(r.out), test_core::hex(c.out)) << what;
        EXPECT_EQ(r.err, c.err) << what;
    }
}

// A byte-order mark at the start of UTF-8 input is a signature: dropped (its
// bytes still count in offsets), from pipes in any pieces and from files on
// any number of threads. Elsewhere U+FEFF is a character code page 935 lacks.
TEST(EncodeCli, ALeadingByteOrderMarkIsDropped) {
    const std::string bom = "\xEF\xBB\xBF";
    const std::string lacks = ": no such character in code page 935\n";
    const std::vector<ToolCase> cases = {
        {{}, bom + "A", "\xC1", "", 0},
        {{}, bom, "", "", 0},
        {{}, bom + kZhong + "\n", kZhongCp + "\x0F\x25", "", 0},
        {{}, bom + "A\xE2\x82\xAC", "\xC1", "iconv935: NAME: cannot convert U+20AC at offset 4 (line 1)" + lacks, 1},
        {{}, "A" + bom, "\xC1", "iconv935: NAME: cannot convert U+FEFF at offset 1 (line 1)" + lacks, 1},
        {{}, bom + bom, "", "iconv935: NAME: cannot convert U+FEFF at offset 3 (line 1)" + lacks, 1},
        {{"--substitute", "-s"}, bom + bom + "A", "\x6F\xC1", "", 0},
        {{"-c"}, bom + "A\x80", "\xC1",
         "iconv935: NAME: warning: illegal input omitted at 1 place, first at offset 4 (line 1)\n", 0},
        {{}, "\xEF\xBB", "",
         "iconv935: NAME: incomplete character or shift sequence at end of input, offset 0 (line "
         "1): bytes EF BB\n",
         1},
    };
    expect_tool_cases({"-f", "UTF-8", "-t", "IBM-CP935"}, cases);
    // The other way the three bytes are code page 935 text like any other.
    ProcResult r = tool_stdin({"--hex"}, bom + "\xC1");
    EXPECT_EQ(r.exit_code, 0) << r.err;
    EXPECT_TRUE(r.out.size() > 1 && r.out.back() == 'A') << r.out;
}

// Blocks on many threads stop where one thread stops, with the same output,
// wherever the character falls (in a double-byte run or not, in any block).
TEST(EncodeCli, CharactersCodePage935LacksStopTheBlocksWhereOneThreadStops) {
    TempDir dir;
    std::string text;
    for (int i = 0; text.size() < (600u << 10); ++i)
        text += i % 3 ? kZhong + kZhong + "ab\n" : "plain text " + std::to_string(i) + "\n";
    for (size_t at : {size_t(0), size_t(70000), size_t(300001), text.size() - 3}) {
        while (at < text.size() && (static_cast<unsigned char>(text[at]) & 0xC0) == 0x80) ++at;
        for (const std::string& lack : {kUmlaut, std::string("\xE2\x82\xAC")}) {
            write_file(dir.file("in"), text.substr(0, at) + lack + text.substr(at));
            for (const std::string& behaviour : {std::string(), std::string("--substitute")}) {
                std::vector<ProcResult> results;
                for (const char* jobs : {"-j1", "-j3", "-j8"}) {
                    std::vector<std::string> args = {"-f", "UTF-8", "-t", "IBM-CP935", jobs};
                    if (!behaviour.empty()) args.push_back(behaviour);
                    args.push_back(dir.file("in"));
                    results.push_back(tool(args));
                    args.insert(args.end() - 1, {"-o", dir.file("out")});
                    ProcResult to_file = tool(args);
                    // Nothing written: no file, as with one thread.
                    to_file.out = std::filesystem::exists(dir.file("out"))
                                      ? read_file(dir.file("out"))
                                      : "";
                    std::filesystem::remove(dir.file("out"));
                    results.push_back(to_file);
                }
                EXPECT_EQ(results[0].exit_code, behaviour.empty() ? 1 : 0);
                EXPECT_TRUE(contains(results[0].err, "offset " + std::to_string(at) + " "))
                    << results[0].err;
                for (const ProcResult& r : results) {
                    EXPECT_EQ(r.exit_code, results[0].exit_code) << at << behaviour;
                    EXPECT_TRUE(r.out == results[0].out) << at << behaviour;
                    EXPECT_EQ(r.err, results[0].err) << at << behaviour;
                }
            }
        }
    }
}

// --hex one way and --restore the other give back code page 935 text with
// illegal bytes, and UTF-8 text with characters code page 935 lacks.
TEST(EncodeCli, HexAndRestoreRoundTripsThroughTwoProcesses) {
    const std::string cp935 = "\xC1\xCA\x0E\x5B\xCF\x40\x41\x0F\xC2\x0E\x40\x41\x5B\xCF\x0F\xC2";
    ProcResult there = tool_stdin({"--hex"}, cp935);
    ASSERT_EQ(there.exit_code, 0) << there.err;
    ProcResult back = tool_stdin({"-f", "UTF-8", "-t", "IBM-CP935", "--restore"}, there.out);
    EXPECT_EQ(back.exit_code, 0) << back.err;
    EXPECT_EQ(test_core::hex(back.out), test_core::hex(cp935));

    const std::string utf8 = "A" + kUmlaut + kZhong + "\xE2\x82\xAC" + "B";
    there = tool_stdin({"-f", "UTF-8", "-t", "IBM-CP935", "--hex"}, utf8);
    ASSERT_EQ(there.exit_code, 0) << there.err;
    back = tool_stdin({"--restore"}, there.out);
    EXPECT_EQ(back.exit_code, 0) << back.err;
    EXPECT_EQ(back.out, utf8);
}

TEST(EncodeCli, OutputInPlaceAndProgress) {
    TempDir dir;
    const std::string f = dir.file("text");
    write_file(f, test_core::fixture_utf8());
    ProcResult r = tool({"-f", "UTF-8", "-t", "IBM-CP935", "-o", f, f});
    EXPECT_EQ(r.exit_code, 0) << r.err;
    EXPECT_TRUE(read_file(f) == test_core::fixture_cp935());
    EXPECT_EQ(dir.entries(), std::vector<std::string>{"text"});

    write_file(f, test_core::fixture_utf8());
    ProcOptions tty;
    tty.stderr_tty = true;
    r = tool({"-f", "UTF-8", "-t", "IBM-CP935", "--progress", f}, tty);
    EXPECT_EQ(r.exit_code, 0);
    const std::string size = std::to_string(test_core::fixture_utf8().size());
    EXPECT_TRUE(contains(r.err, ": 100% (" + size + " of " + size + " bytes)")) << r.err;
    EXPECT_TRUE(r.out == library_convert(kEncodeModulePath, test_core::fixture_utf8()).out);
}

// cmake --install puts both modules into lib/iconv/ under the prefix, and
// the installed tool finds both there.
TEST(EncodeInstall, InstallsBothModules) {
    TempDir prefix;
    const ProcResult r = cli_support::run(
        {CP935_CMAKE_COMMAND, "--install", CP935_BINARY_DIR, "--prefix", prefix.path()});
    ASSERT_EQ(r.exit_code, 0) << r.out << r.err;
    std::vector<std::string> modules;
    std::string tool_path;
    for (const auto& e : std::filesystem::recursive_directory_iterator(prefix.path())) {
        const std::filesystem::path& p = e.path();
        if (p.extension() == ".so" && p.parent_path().filename() == "iconv" &&
            p.parent_path().parent_path().filename().string().rfind("lib", 0) == 0)
            modules.push_back(p.filename().string());
        if (p.filename() == "iconv935") tool_path = p.string();
    }
    std::sort(modules.begin(), modules.end());
    // Both modules of code page 935 and of every other page.
    std::vector<std::string> want;
    for (const char* page : {"1364", "1371", "1388", "930", "933", "935", "937", "939"})
        want.push_back(std::string("IBM-CP") + page + "%UTF-8.so");
    for (const char* page : {"1364", "1371", "1388", "930", "933", "935", "937", "939"})
        want.push_back(std::string("UTF-8%IBM-CP") + page + ".so");
    EXPECT_EQ(modules, want);
    if (!tool_path.empty()) {
        const ProcResult l = cli_support::run({tool_path, "-l"});
        EXPECT_TRUE(contains(l.out, "UTF-8 -> IBM-CP935\t" + prefix.path())) << l.out << l.err;
        EXPECT_TRUE(contains(l.out, "IBM-CP935 -> UTF-8\t" + prefix.path())) << l.out << l.err;
    }
}

}  // namespace
