// iconv935's options for mainframe data and many files: --newline, records
// (--record-length, --rdw, --trim), --report and the offending bytes in
// messages, --output-dir, the progress line, and the option spellings and
// encoding names users know from the peer converters.
#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <string>
#include <vector>

#include "cli_support.h"
#include "icvhost/host.h"

namespace {

using namespace cli_support;

const std::string kPair = "\x4a\xd2";  // U+4ECE
const std::string kPairUtf8 = "\xe4\xbb\x8e";
const std::string kNel = "\xc2\x85";            // U+0085
const std::string kIdeoSpace = "\xe3\x80\x80";  // U+3000, code 0x4040
// The expected results are the same for each of these sizes. With a size of 1 the two bytes of a
// pair, or a shift byte and the text after it, arrive in separate buffers, and with 3 the cuts
// fall at changing places, so a result that depends on the cut shows up as a failure for one size
// alone.
const std::vector<std::string> kPieces = {"--buffer-size=65536", "--buffer-size=1",
                                          "--buffer-size=3"};

// The list is taken by value, so the addition goes into a copy. Callers can pass the arguments of
// a table row again and again, and each run gets just one buffer size.
std::vector<std::string> with(std::vector<std::string> args, const std::string& more) {
    args.push_back(more);
    return args;
}

// Each row holds one input and the text for both choices. In "both line ends" the input C1 15 C1
// 25 C1 gives A, U+0085, A, LF, A by default. With lf the two line ends change places and the
// letters stay.
TEST(CliNewline, LfSwapsTheTwoLineEndsInSingleByteModeOnly) {
    struct Case {
        const char* name;
        std::string input;
        std::string nel, lf;  // output with each choice
    } cases[] = {
        {"both line ends", "\xc1\x15\xc1\x25\xc1", "A" + kNel + "A\nA", "A\nA" + kNel + "A"},
        {"after double-byte text", "\x0e" + kPair + "\x0f\x15\x25", kPairUtf8 + kNel + "\n",
         kPairUtf8 + "\n" + kNel},
        {"at the start", "\x15\x15", kNel + kNel, "\n\n"},
    };
    for (const auto& c : cases) {
        // The nel column has to equal what the decoding module gives by itself, because the tool's
        // runs below are held against that column. ASSERT ends the test here if the column is
        // wrong, since the comparisons after it would mean nothing.
        ASSERT_EQ(library_convert(kDecodeModulePath, c.input).out, c.nel) << c.name;
        for (const auto& piece : kPieces) {
            ProcResult r = tool({piece}, c.input);
            EXPECT_EQ(r.out, c.nel) << c.name << " " << piece;
            // The run without the option and the run with nel share one expected text, which makes
            // nel the default. A change of default breaks the first of the two checks.
            r = tool({piece, "--newline=nel"}, c.input);
            EXPECT_EQ(r.out, c.nel) << c.name << " " << piece;
            r = tool({piece, "--newline=lf"}, c.input);
            EXPECT_EQ(r.exit_code, 0) << r.err;
            EXPECT_EQ(r.out, c.lf) << c.name << " " << piece;
        }
    }
    // In double-byte mode 0x15 and 0x25 are no line ends: the illegal byte is
    // the same with either choice, and so is its hex form.
    const std::string dbcs_bad = "\xc1\x0e\x15\x4a\x0f";
    for (const char* nl : {"--newline=nel", "--newline=lf"}) {
        ProcResult r = tool({nl}, dbcs_bad);
        EXPECT_EQ(r.exit_code, 1) << nl;
        EXPECT_TRUE(contains(r.err, "at offset 2 (line 1): bytes 15\n")) << nl << ": " << r.err;
        r = tool({nl, "--hex"}, dbcs_bad);
        // The module's own output is the yardstick for the whole text, and the check after it pins
        // the byte. If the swap were applied to the input before decoding, the lf run would show
        // 25 in the escape instead of 15.
        EXPECT_EQ(r.out, library_convert(kDecodeModulePath, dbcs_bad, icvhost::kIllegalHex).out)
            << nl;
        EXPECT_TRUE(contains(r.out, "IL--15")) << r.out;
    }
    // A command line that is refused gives exit status 64, while a conversion that fails gives 1.
    // The tests in this file rely on that difference to tell a rejected option from bad data.
    EXPECT_EQ(tool({"--newline=crlf"}, "\xc1").exit_code, 64);
}

// Line ends are single-byte codes, so a run of double-byte text has to be closed with 0F before
// one and opened again with 0E after it. The second row checks that the swap leaves these shifts
// in place: only 25 and 15 trade positions.
TEST(CliNewline, TheOtherDirectionSwapsTheOutput) {
    struct Case {
        const char* name;
        std::string utf8;
        std::string nel, lf;  // code page 935 output with each choice
    } cases[] = {
        {"both line ends", "A\nB" + kNel + "C", "\xc1\x25\xc2\x15\xc3", "\xc1\x15\xc2\x25\xc3"},
        {"after double-byte text", kPairUtf8 + "\n" + kPairUtf8 + kNel,
         "\x0e" + kPair + "\x0f\x25\x0e" + kPair + "\x0f\x15",
         "\x0e" + kPair + "\x0f\x15\x0e" + kPair + "\x0f\x25"},
    };
    for (const auto& c : cases) {
        for (const auto& piece : kPieces) {
            ProcResult r = tool({piece, "-f", "UTF-8", "-t", "IBM-CP935"}, c.utf8);
            EXPECT_EQ(r.exit_code, 0) << r.err;
            EXPECT_EQ(r.out, c.nel) << c.name << " " << piece;
            r = tool({piece, "-f", "UTF-8", "-t", "IBM-CP935", "--newline=lf"}, c.utf8);
            EXPECT_EQ(r.exit_code, 0) << r.err;
            EXPECT_EQ(r.out, c.lf) << c.name << " " << piece;
            // And back: the same choice both ways gives the text again.
            r = tool({piece, "--newline=lf"}, c.lf);
            EXPECT_EQ(r.out, c.utf8) << c.name << " " << piece;
        }
    }
}

TEST(CliNewline, LineNumbersFollowTheChosenLineEnd) {
    // nel: both 0x25 and 0x15 end lines; lf: 0x15 alone, the line end it chose.
    const std::string input = "\xc1\x15\xc1\x25\xc1\x15\xc1\x41";
    for (const auto& piece : kPieces) {
        ProcResult r = tool({piece}, input);
        EXPECT_EQ(r.err,
                  "iconv935: (standard input): illegal input sequence at offset 7 (line 4): "
                  "bytes 41\n");
        r = tool({piece, "--newline=lf"}, input);
        EXPECT_EQ(r.err,
                  "iconv935: (standard input): illegal input sequence at offset 7 (line 3): "
                  "bytes 41\n");
        // Text before the illegal byte is still written. The 25 in the middle comes out as U+0085,
        // which is why it does not count as a line end in this run.
        EXPECT_EQ(r.out, "A\nA" + kNel + "A\nA");
    }
}

// Records of 8 bytes: spaces at the end, a shift left open, text on both
// sides of double-byte spaces.
const std::string kRec1 = "\xc1\xc2\x40\x40\x40\x40\x40\x40";
// The double-byte space 40 40 lies inside the shifted run and two single-byte spaces follow the
// 0F. Trimming therefore has to take away spaces of both kinds and go back across the shift byte
// to leave just the pair.
const std::string kRec2 = "\x0e" + kPair + "\x40\x40\x0f\x40\x40";
// The double-byte space here is followed by an A, so it is not at the end of the record and has to
// survive trimming.
const std::string kRec3 = "\xc1\x0e" + kPair + "\x40\x40\x0f\xc1";

// Each call converts one record as a complete text that starts in single-byte mode. This is the
// behaviour the record options are measured against, one call for each record.
std::string one_text(const std::string& s) { return library_convert(kDecodeModulePath, s).out; }

TEST(CliRecords, FixedLengthRecordsAreTextsOfTheirOwn) {
    const std::string input = kRec1 + kRec2 + kRec3;
    // A line feed follows each record, the last one included. The records themselves contain no
    // line ends, so the three line feeds come from the record handling alone.
    const std::string plain =
        one_text(kRec1) + "\n" + one_text(kRec2) + "\n" + one_text(kRec3) + "\n";
    // This makes sure that the untrimmed record really ends in a double-byte space and two
    // single-byte ones. Without them the trimmed run below would have nothing to prove.
    ASSERT_EQ(one_text(kRec2), kPairUtf8 + kIdeoSpace + "  ");
    const std::string trimmed = "AB\n" + kPairUtf8 + "\nA" + kPairUtf8 + kIdeoSpace + "A\n";
    for (const auto& piece : kPieces) {
        ProcResult r = tool({piece, "--record-length=8"}, input);
        EXPECT_EQ(r.exit_code, 0) << r.err;
        EXPECT_EQ(r.out, plain) << piece;
        // The value is given as a separate argument here and with an equals sign above, so both
        // spellings are covered.
        r = tool({piece, "--record-length", "8", "--trim"}, input);
        EXPECT_EQ(r.exit_code, 0) << r.err;
        EXPECT_EQ(r.out, trimmed) << piece;
    }
    // Each record starts in single-byte mode: a record that ends in
    // double-byte mode is reported, and with -c only warned about.
    const std::string open = "\x0e" + kPair + kPair + kPair;
    // The first record is 0E and three pairs, 7 bytes with no 0F. Its text and line feed are
    // written, then the run stops with status 1, so none of the seven C1 bytes of the second
    // record appear as letters.
    ProcResult r = tool({"--record-length=7"}, open + "\xc1\xc1\xc1\xc1\xc1\xc1\xc1");
    EXPECT_EQ(r.exit_code, 1);
    EXPECT_EQ(r.out, kPairUtf8 + kPairUtf8 + kPairUtf8 + "\n");
    EXPECT_EQ(r.err,
              "iconv935: (standard input): record 1 at offset 0 ends in double-byte mode "
              "(no shift-in byte)\n");
    // Records 1 and 3 are left open, hence the count of 2 and the first record 1. The middle
    // record comes out as seven letters, which shows that the open shift of record 1 did not carry
    // over: in double-byte mode its C1 bytes would have been read in pairs.
    r = tool({"--record-length=7", "-c"}, open + "\xc1\xc1\xc1\xc1\xc1\xc1\xc1" + open);
    EXPECT_EQ(r.exit_code, 0);
    EXPECT_EQ(r.out, kPairUtf8 + kPairUtf8 + kPairUtf8 + "\nAAAAAAA\n" + kPairUtf8 + kPairUtf8 +
                         kPairUtf8 + "\n");
    EXPECT_EQ(r.err,
              "iconv935: (standard input): warning: 2 records end in double-byte mode, "
              "first record 1\n");
}

// A descriptor word is 4 bytes long: a length with the high byte first, which counts the word
// itself, then two zero bytes. So 00 06 00 00 announces 2 bytes of data, 00 04 00 00 an empty
// record that becomes an empty line, and a length of 3 is impossible. Inputs with such words are
// built with an explicit size, because a plain literal would end at its first zero byte.
TEST(CliRecords, ProblemsNameTheRecordAndTheOffset) {
    struct Case {
        const char* name;
        std::vector<std::string> args;
        std::string input;
        // This is what reaches standard output even when the run fails. A record cut short still
        // gets its line feed, as in ABC after 3 of 8 bytes, but a record stopped by an illegal
        // byte does not, as in the lone A.
        std::string out;
        // The message is stored without the tool's name and the input's name, which the loop puts
        // in front. An empty string means that the run must succeed with status 0 and say nothing.
        std::string err;
    } cases[] = {
        {"fixed record cut short",
         {"--record-length=8"},
         kRec1 + "\xc1\xc2\xc3",
         one_text(kRec1) + "\nABC\n",
         "record 2 at offset 8 is cut short: 3 of 8 bytes of its data\n"},
        {"illegal byte in record 2",
         {"--record-length=8"},
         kRec1 + "\xc1\x41" + std::string(6, '\xc1'),
         one_text(kRec1) + "\nA",
         "illegal input sequence at offset 9 (record 2): bytes 41\n"},
        {"character cut by the record's end",
         {"--record-length=2"},
         "\xc1\xc1\x0e\x4a",
         "AA\n",
         "incomplete character or shift sequence at end of record, offset 3 (record 2): bytes "
         "4A\n"},
        {"variable records",
         {"--rdw"},
         std::string("\x00\x06\x00\x00\xc1\xc2", 6) + std::string("\x00\x04\x00\x00", 4) +
             std::string("\x00\x08\x00\x00\x0e", 5) + kPair + "\x0f",
         "AB\n\n" + kPairUtf8 + "\n",
         ""},
        {"variable records, trimmed",
         {"--rdw", "--trim"},
         std::string("\x00\x07\x00\x00\xc1\x40\x40", 7) + std::string("\x00\x0a\x00\x00\x0e", 5) +
             kPair + "\x40\x40\x0f",
         "A\n" + kPairUtf8 + "\n",
         ""},
        {"descriptor word shorter than itself",
         {"--rdw"},
         std::string("\x00\x05\x00\x00\xc1", 5) + std::string("\x00\x03\x00\x00", 4),
         "A\n",
         "record 2 at offset 5: bad record descriptor word 00 03 00 00\n"},
        {"descriptor word with nonzero bytes",
         {"--rdw"},
         std::string("\x00\x05\x01\x00\xc1", 5),
         "",
         "record 1 at offset 0: bad record descriptor word 00 05 01 00\n"},
        {"descriptor word cut short",
         {"--rdw"},
         std::string("\x00\x05\x00\x00\xc1\x00\x09", 7),
         "A\n",
         "record 2 at offset 5 is cut short: 2 of 4 bytes of its descriptor word\n"},
        {"variable record cut short",
         {"--rdw"},
         std::string("\x00\x09\x00\x00\xc1\xc2", 6),
         "AB\n",
         "record 1 at offset 0 is cut short: 2 of 5 bytes of its data\n"},
        {"offsets count the descriptor words",
         {"--rdw"},
         std::string("\x00\x05\x00\x00\xc1\x00\x06\x00\x00\xc1\x41", 11),
         "A\nA",
         "illegal input sequence at offset 10 (record 2): bytes 41\n"},
    };
    // Offsets count from the start of the input, not of the record. In the last row the first
    // record takes bytes 0 to 4, the second descriptor word bytes 5 to 8 and its data starts at 9,
    // so the illegal 41 is at offset 10.
    for (const auto& c : cases) {
        for (const auto& piece : kPieces) {
            ProcResult r = tool(with(c.args, piece), c.input);
            EXPECT_EQ(r.exit_code, c.err.empty() ? 0 : 1) << c.name << " " << piece;
            EXPECT_EQ(r.out, c.out) << c.name << " " << piece;
            EXPECT_EQ(r.err, c.err.empty() ? "" : "iconv935: (standard input): " + c.err)
                << c.name << " " << piece;
        }
    }
    // These are refused as usage errors: trimming without records, two record formats at once, and
    // lengths that are zero, negative or too large. The first entry names its type because the
    // type of the braced list is deduced from it; the other entries are converted to that type.
    for (std::vector<std::string> args : {std::vector<std::string>{"--trim"},
                                          {"--rdw", "--record-length=4"},
                                          {"--record-length=0"},
                                          {"--record-length=-1"},
                                          {"--record-length=9999999"}}) {
        EXPECT_EQ(tool(args, "\xc1").exit_code, 64) << args.front();
    }
}

// The offsets follow from the input: 0E is at 2, the pair at 3 and 4, FF at 5 and 6, the next pair
// at 7 and 8, 0F at 9, and the two 41 bytes at 11 and 12. Neighbouring illegal bytes get a line
// each. The line number is 2 for all four because of the 25 at offset 1.
TEST(CliReport, EveryPlaceWithItsOffsetLineAndBytes) {
    // Illegal: 0xFF after a pair (double-byte), 0x41 twice (single-byte).
    const std::string input = "\xc1\x25\x0e" + kPair + "\xff\xff" + kPair + "\x0f\xc1\x41\x41\xc1";
    // Each row ties an option of the tool to the module's flag for the same behaviour and to the
    // word the report uses for it.
    struct Case {
        const char* option;
        int bits;
        const char* action;
    } cases[] = {
        {"-c", icvhost::kIllegalDiscard, "omitted"},
        {"--substitute", icvhost::kSubstituteInvalid, "substituted"},
        {"--hex", icvhost::kIllegalHex, "escaped"},
    };
    for (const auto& c : cases) {
        const std::string expected = library_convert(kDecodeModulePath, input, c.bits).out;
        for (const auto& piece : kPieces) {
            // With no file name the report goes to standard error. The -s keeps the closing
            // warning away, so the whole of standard error can be compared with the report lines.
            ProcResult r = tool({c.option, "-s", "--report", piece}, input);
            EXPECT_EQ(r.exit_code, 0) << c.option;
            EXPECT_EQ(r.out, expected) << c.option << " " << piece;
            const std::string act = c.action;
            EXPECT_EQ(r.err, "(standard input): offset 5 (line 2): " + act +
                                 ": FF\n"
                                 "(standard input): offset 6 (line 2): " +
                                 act +
                                 ": FF\n"
                                 "(standard input): offset 11 (line 2): " +
                                 act +
                                 ": 41\n"
                                 "(standard input): offset 12 (line 2): " +
                                 act + ": 41\n")
                << c.option << " " << piece;
        }
    }
    // Offsets and lines of one digit up to six.
    const std::string far = "\x41" + std::string(99, '\x25') + "\x41" + std::string(899, '\xc1') +
                            "\x41" + std::string(98999, '\xc1') + "\x41";
    ProcResult far_run = tool({"-c", "-s", "--report"}, far);
    EXPECT_EQ(far_run.exit_code, 0);
    EXPECT_EQ(far_run.err,
              "(standard input): offset 0 (line 1): omitted: 41\n"
              "(standard input): offset 100 (line 100): omitted: 41\n"
              "(standard input): offset 1000 (line 100): omitted: 41\n"
              "(standard input): offset 100000 (line 100): omitted: 41\n");
    // Into a file, with records numbered.
    TempDir dir;
    // With records of 4 bytes the 41 at offset 5 is in the second record, and the place is given
    // by record instead of by line. The omitted byte is not made up for: that record comes out as
    // three letters.
    ProcResult r = tool({"-c", "-s", "--record-length=4", "--report=" + dir.file("rep")},
                        "\xc1\xc1\xc1\xc1\xc1\x41\xc1\xc1");
    EXPECT_EQ(r.exit_code, 0);
    EXPECT_EQ(r.out, "AAAA\nAAA\n");
    EXPECT_EQ(r.err, "");
    EXPECT_EQ(read_file(dir.file("rep")), "(standard input): offset 5 (record 2): omitted: 41\n");
    // The directory "no" does not exist, so the file cannot be opened. That is a failure of the
    // run with status 1, not a wrong command line with status 64.
    r = tool({"--report=" + dir.file("no/rep")}, "\xc1");
    EXPECT_EQ(r.exit_code, 1);
    EXPECT_TRUE(contains(r.err, "cannot open report file")) << r.err;
}

TEST(CliReport, CharactersCodePage935LacksIntoIt) {
    // U+00B7, U+2014 and the tag U+E0001 have no code; the module converts
    // them itself and only counts them. Between double-byte text, on line 2.
    const std::string middot = "\xc2\xb7", dash = "\xe2\x80\x94", tag = "\xf3\xa0\x80\x81";
    // In UTF-8 the offsets are: a at 0, LF at 1, the pair at 2 to 4, the dot at 5, the second pair
    // at 7 to 9, b at 10, the dash at 11 and the tag at 14. The expected places below are these
    // offsets with all bytes of the character.
    const std::string input = "a\n" + kPairUtf8 + middot + kPairUtf8 + "b" + dash + tag;
    // "NI--XX" per byte, in code page 935.
    const std::string ni_b7 = "\xd5\xc9\x60\x60\xc3\xf2\xd5\xc9\x60\x60\xc2\xf7";
    // The three bytes E2 80 94 give three escapes, NI--E2, NI--80 and NI--94, where for example C5
    // F2 are the codes of E and 2.
    const std::string ni_dash =
        "\xd5\xc9\x60\x60\xc5\xf2\xd5\xc9\x60\x60\xf8\xf0\xd5\xc9\x60\x60\xf9\xf4";
    const std::string ni_tag =
        "\xd5\xc9\x60\x60\xc6\xf3\xd5\xc9\x60\x60\xc1\xf0\xd5\xc9\x60\x60\xf8\xf0"
        "\xd5\xc9\x60\x60\xf8\xf1";
    // This is a complete shifted run. Where the escape or substitute is written in single-byte
    // codes, the run before it is closed and a new one is opened after it. When the character is
    // omitted, nothing separates the pairs and both share one run.
    const std::string dbcs = "\x0e" + kPair + "\x0f";
    using Places = std::vector<std::pair<int, std::string>>;  // offset, bytes
    const Places all = {{5, "C2 B7"}, {11, "E2 80 94"}, {14, "F3 A0 80 81"}};
    struct Case {
        std::vector<std::string> options;
        std::string in, out;
        const char* action;
        Places places;
        // This part must be the same with and without the report, so it is used for both runs.
        // With -s it is empty, and with --hex there is no warning either.
        std::string after;  // on standard error after the report
        // The default lets the rows leave this out. The row without a behaviour option is the one
        // that sets it, to 1.
        int exit_code = 0;
    } cases[] = {
        {{"-c"},
         input,
         "\x81\x25\x0e" + kPair + kPair + "\x0f\x82",
         "omitted",
         all,
         "iconv935: (standard input): warning: characters code page 935 lacks omitted at 3 "
         "places, first at offset 5 (line 2)\n"},
        {{"--hex"},
         input,
         "\x81\x25" + dbcs + ni_b7 + dbcs + "\x82" + ni_dash + ni_tag,
         "escaped",
         all,
         ""},
        {{"--substitute"},
         input,
         "\x81\x25" + dbcs + "\x6f" + dbcs + "\x82\x6f\x6f",
         "substituted",
         all,
         "iconv935: (standard input): warning: characters code page 935 lacks substituted at 3 "
         "places, first at offset 5 (line 2)\n"},
        // Without a behaviour the first one stops the conversion, after the
        // double-byte run before it is closed.
        {{},
         input,
         "\x81\x25" + dbcs,
         "",
         {},
         "iconv935: (standard input): cannot convert U+00B7 at offset 5 (line 2): no such "
         "character in code page 935\n",
         1},
        // Next to an illegal byte, which the stream handles: in input order.
        {{"-c", "-s"},
         "a\n" + middot + "\xff" + dash,
         "\x81\x25",
         "omitted",
         {{2, "C2 B7"}, {4, "FF"}, {5, "E2 80 94"}},
         ""},
    };
    for (const auto& c : cases) {
        // The name is used in failure messages alone. The row without options needs its own name
        // because front() must not be called on an empty vector.
        const std::string name = c.options.empty() ? "default" : c.options.front();
        std::string report;
        for (const auto& [offset, bytes] : c.places)
            report += "(standard input): offset " + std::to_string(offset) +
                      " (line 2): " + c.action + ": " + bytes + "\n";
        for (const auto& piece : kPieces) {
            std::vector<std::string> args = {"-f", "UTF-8", "-t", "IBM-CP935", piece};
            args.insert(args.end(), c.options.begin(), c.options.end());
            // The first run has no --report and is the reference for the second. The arguments are
            // otherwise identical, so a difference in the output can be blamed on the report.
            const ProcResult plain = tool(args, c.in);
            EXPECT_EQ(plain.err, c.after) << name << " " << piece;
            args.push_back("--report");
            ProcResult r = tool(args, c.in);
            EXPECT_EQ(r.exit_code, c.exit_code) << name << " " << piece;
            // The output is code page 935, which a terminal cannot show as text, so it is compared
            // as hex digits to make a failure readable.
            EXPECT_EQ(test_core::hex(r.out), test_core::hex(c.out)) << name << " " << piece;
            EXPECT_EQ(r.out, plain.out) << name << " " << piece << ": the report changes nothing";
            EXPECT_EQ(r.err, report + c.after) << name << " " << piece;
        }
    }
}

// The report is written while the inputs are read: a report file that is
// an input (by any name, or as standard input) or an output is refused
// before anything is opened, and every file stays as it was.
TEST(CliReport, ReportFileThatIsAnInputOrAnOutputIsRefused) {
    TempDir dir;
    std::filesystem::create_directory(dir.file("in"));
    std::filesystem::create_directory(dir.file("out"));
    const std::string in = dir.file("in/a.cp935");
    const std::string text = "\xc1\x41\xc2\x25";  // an illegal 0x41 to report
    // The target of the link is relative and is looked up from the directory that holds the link,
    // so it leads to the input whatever the current directory is. The file itself is written
    // later, at the start of each case.
    std::filesystem::create_symlink("in/a.cp935", dir.file("link"));
    const struct {
        const char* name;
        // This is a piece of a shell command, not a list of arguments, because two rows need the
        // shell's input redirection. The paths are put in without quotes, so the temporary
        // directory's name must contain nothing the shell would split or expand.
        std::string args;
        const char* says;
    } cases[] = {
        {"the input", "--report=" + in + " " + in, "is also an input"},
        {"the input by a link", "--report=" + dir.file("link") + " " + in, "is also an input"},
        {"the input by another name", "--report=" + dir.file("in/../in/a.cp935") + " " + in,
         "is also an input"},
        {"standard input", "--report=" + in + " < " + in, "is also an input"},
        {"standard input named", "--report=" + in + " - < " + in, "is also an input"},
        {"the output", "--report=" + dir.file("o") + " -o " + dir.file("o") + " " + in,
         "is also the output"},
        {"an output in the directory",
         "--report=" + dir.file("out/a.cp935") + " --output-dir=" + dir.file("out") + " " + in,
         "is also an output"},
    };
    // Both files are written anew for each case, so that damage done in one case cannot make a
    // later one pass or fail.
    for (const auto& c : cases) {
        write_file(in, text);
        write_file(dir.file("o"), "old");
        ProcResult r = cli_support::run({"/bin/sh", "-c", kTool + " -c " + c.args});
        EXPECT_EQ(r.exit_code, 64) << c.name << ": " << r.err;
        EXPECT_TRUE(contains(r.err, c.says)) << c.name << ": " << r.err;
        EXPECT_EQ(read_file(in), text) << c.name;
        EXPECT_EQ(read_file(dir.file("o")), "old") << c.name;
        EXPECT_FALSE(std::filesystem::exists(dir.file("out/a.cp935"))) << c.name;
    }
    // Another file is written as before.
    ProcResult r = tool({"-c", "--report=" + dir.file("rep"), "-o", dir.file("o"), in});
    EXPECT_EQ(r.exit_code, 0) << r.err;
    EXPECT_EQ(read_file(dir.file("o")), "AB\n");
    EXPECT_EQ(read_file(dir.file("rep")), in + ": offset 1 (line 1): omitted: 41\n");
}

TEST(CliOutputDir, EachInputToItsOwnFile) {
    TempDir dir;
    std::filesystem::create_directory(dir.file("in"));
    std::filesystem::create_directory(dir.file("out"));
    write_file(dir.file("in/a.cp935"), "\xc1\x0e" + kPair);
    write_file(dir.file("in/b.cp935"), "\xc2");
    write_file(dir.file("in/bad.cp935"), "\xc3\x41");
    // An input that cannot be found does not end the run: the one after it is still converted, and
    // the failure shows in the exit status. No output file is made for the missing one.
    ProcResult r = tool({"--output-dir=" + dir.file("out"), dir.file("in/a.cp935"),
                         dir.file("in/missing.cp935"), dir.file("in/b.cp935")});
    EXPECT_EQ(r.exit_code, 1) << "one input is missing";
    EXPECT_EQ(r.out, "");
    EXPECT_EQ(read_file(dir.file("out/a.cp935")), "A" + kPairUtf8);
    EXPECT_EQ(read_file(dir.file("out/b.cp935")), "B");
    EXPECT_FALSE(std::filesystem::exists(dir.file("out/missing.cp935")));

    // The suffix takes the place of the old extension, so a.cp935 becomes a.txt. Unlike a missing
    // input, an illegal byte ends the whole run, which is why the third input gets no output file.
    r = tool({"--output-dir", dir.file("out"), "--suffix=.txt", dir.file("in/a.cp935"),
              dir.file("in/bad.cp935"), dir.file("in/b.cp935")});
    EXPECT_EQ(r.exit_code, 1);
    EXPECT_EQ(read_file(dir.file("out/a.txt")), "A" + kPairUtf8);
    EXPECT_EQ(read_file(dir.file("out/bad.txt")), "C") << "what came before the illegal byte";
    EXPECT_FALSE(std::filesystem::exists(dir.file("out/b.txt"))) << "the run stopped";

    // The input's own directory: each file is converted in place.
    r = tool({"--output-dir=" + dir.file("in"), dir.file("in/a.cp935"), dir.file("in/b.cp935")});
    // If the output were emptied before the input was read, there would be no text left to
    // convert, so the full text in both files rules that out. After this step the two inputs hold
    // UTF-8, so no later check may convert them as code page 935.
    EXPECT_EQ(r.exit_code, 0) << r.err;
    EXPECT_EQ(read_file(dir.file("in/a.cp935")), "A" + kPairUtf8);
    EXPECT_EQ(read_file(dir.file("in/b.cp935")), "B");

    // Refused here are a run without a named input, standard input (which has no file name to
    // reuse), -o next to --output-dir, --suffix alone, and two inputs that would get the same
    // output name. In the last entry in/a.txt does not exist, and still the status is 64 and not
    // 1, so the clash of names is found first.
    for (std::vector<std::string> args :
         {std::vector<std::string>{"--output-dir=" + dir.path()},
          {"--output-dir=" + dir.path(), "-"},
          {"--output-dir=" + dir.path(), "-o", dir.file("x"), dir.file("in/b.cp935")},
          {"--suffix=.txt", dir.file("in/b.cp935")},
          {"--output-dir=" + dir.file("out"), dir.file("in/b.cp935"), dir.path() + "/./in/b.cp935"},
          {"--output-dir=" + dir.file("out"), "--suffix=.txt", dir.file("in/a.cp935"),
           dir.file("in/a.txt")}}) {
        EXPECT_EQ(tool(args, "\xc1").exit_code, 64) << args.back();
    }
}

// An output directory that does not exist is made (as mkdir -p makes it);
// one that cannot be made stops the run before anything is written. The
// report file is created when its first line is written or the run ends.
TEST(CliOutputDir, MissingDirectoryIsMadeAndTheReportWaits) {
    TempDir dir;
    write_file(dir.file("a.cp935"), "\xc1\x41\xc2");  // an illegal 0x41
    write_file(dir.file("b.cp935"), "\xc3");
    // This is a plain file that one of the cases uses as if it were a directory, which makes the
    // system refuse to create anything below it.
    write_file(dir.file("file"), "");
    const struct {
        const char* name;
        std::string out_dir;  // relative to the test's directory
        int exit_code;
        std::string report;  // what the report file holds; "-": there is none
        std::string says;    // on standard error
    } cases[] = {
        {"the manual's example", "utf8", 0, "a.cp935: offset 1 (line 1): omitted: 41\n", ""},
        {"two levels", "new/utf8", 0, "a.cp935: offset 1 (line 1): omitted: 41\n", ""},
        {"there already", ".", 0, "a.cp935: offset 1 (line 1): omitted: 41\n", ""},
        {"under a file", "file/utf8", 1, "-",
         "iconv935: cannot create output directory 'file/utf8': Not a directory\n"},
    };
    for (const auto& c : cases) {
        // The tool runs inside the temporary directory, so that the relative names of the cases
        // work and appear unchanged in the report and the message. The report file of the case
        // before is removed as well; otherwise the last case could not tell whether its own run
        // had made one.
        ProcOptions in_dir;
        in_dir.cwd = dir.path();
        ::unlink(dir.file("problems.txt").c_str());
        // The suffix matters for the case whose output directory is the current one: a.cp935
        // becomes a.txt beside it. Without the suffix the inputs would be converted in place and
        // the next case would start from changed files.
        const ProcResult r = tool({"-c", "-s", "--report=problems.txt", "--output-dir=" + c.out_dir,
                                   "--suffix=.txt", "a.cp935", "b.cp935"},
                                  in_dir);
        EXPECT_EQ(r.exit_code, c.exit_code) << c.name << ": " << r.err;
        EXPECT_EQ(r.err, c.says) << c.name;
        if (c.report == "-") {
            EXPECT_FALSE(std::filesystem::exists(dir.file("problems.txt"))) << c.name;
            // No output directory was made, so there are no converted files to read.
            continue;
        }
        EXPECT_EQ(read_file(dir.file("problems.txt")), c.report) << c.name;
        EXPECT_EQ(read_file(dir.file(c.out_dir + "/a.txt")), "AB") << c.name;
        EXPECT_EQ(read_file(dir.file(c.out_dir + "/b.txt")), "C") << c.name;
    }
    // A run that ends with nothing to report leaves an empty report; one
    // that stops before (an unknown encoding) leaves none.
    ProcResult r = tool({"--report=" + dir.file("rep"), dir.file("b.cp935")});
    EXPECT_EQ(r.exit_code, 0) << r.err;
    EXPECT_EQ(read_file(dir.file("rep")), "");
    r = tool({"-f", "NO-SUCH", "--report=" + dir.file("rep2"), dir.file("b.cp935")});
    EXPECT_EQ(r.exit_code, 1);
    EXPECT_FALSE(std::filesystem::exists(dir.file("rep2")));
}

TEST(CliProgress, RateTimeLeftTotalsAndNeverOnTheOutputTerminal) {
    TempDir dir;
    std::string big;
    while (big.size() < 300000) big += "\xc1\x0e" + kPair + "\x0f\x25";
    // One round of the text is 6 bytes, C1 0E 4A D2 0F 25, so 50000 rounds give a file of 300000
    // bytes. Both files are the same size, and one size string serves for the lines of both.
    write_file(dir.file("a"), big);
    write_file(dir.file("b"), big);
    const std::string size = std::to_string(big.size());
    ProcOptions tty;
    tty.stderr_tty = true;
    ProcResult r = tool({"--progress", dir.file("a"), dir.file("b")}, "", tty);
    EXPECT_EQ(r.exit_code, 0);
    // The time left and the totals are pinned where they are certain, at the end of a file and of
    // the run. The rate depends on the machine, so only its unit is looked for. The entries are
    // all made std::string because a braced list needs a single type.
    for (const std::string& s :
         {"\riconv935: " + dir.file("a") + ": 100% (" + size + " of " + size + " bytes), ",
          std::string(" MB/s, 0:00 left; all 2 files: "),
          "\riconv935: " + dir.file("b") + ": 100% (" + size + " of " + size + " bytes), ",
          std::string("; all 2 files: 100%, 0:00 left")})
        EXPECT_TRUE(contains(r.err, s)) << s << " in " << r.err;

    // From here both streams of the tool are terminals. The text is then expected in r.err, which
    // is why the last check looks there for it and not in r.out.
    tty.stdout_tty = true;  // the text goes to the same terminal
    r = tool({"--progress", dir.file("a")}, "", tty);
    EXPECT_EQ(r.exit_code, 0);
    EXPECT_FALSE(contains(r.err, "\riconv935:")) << "no progress between the text";
    EXPECT_TRUE(contains(r.err, "A" + kPairUtf8)) << "the text itself is there";
}

// The percentages of the progress lines shown for `name`, in order.
std::vector<int> percentages(const std::string& err, const std::string& name) {
    std::vector<int> got;
    // The carriage return marks the start of each redrawn line, so each redraw is counted. The
    // colon and space after the name keep a longer name that begins the same way from matching.
    const std::string lead = "\riconv935: " + name + ": ";
    // Three characters after the lead are read as a number. stoi skips spaces in front and stops
    // at the first character that is no digit, so "45%" gives 45 and "100" gives 100. The search
    // goes on one character after the last hit, which keeps it from finding the same line again.
    for (size_t at = err.find(lead); at != std::string::npos; at = err.find(lead, at + 1))
        got.push_back(std::stoi(err.substr(at + lead.size(), 3)));
    return got;
}

// Progress needs standard error to be a terminal, and only that when the
// text does not go to standard output (-o, --output-dir), even when standard
// output is the same terminal; it moves while the blocks of -j are done.
TEST(CliProgress, ShownForOutputFilesAndMovesWithJobs) {
    TempDir dir;
    std::string big;
    // "SI x" lets the blocks of -j be cut anywhere.
    while (big.size() < (2u << 20)) big += "\xc1\x0e" + kPair + "\x0f\xa7\x25";
    write_file(dir.file("a"), big);
    std::filesystem::create_directory(dir.file("out"));
    const struct {
        const char* name;
        std::vector<std::string> args;
        std::string output;  // empty: standard output, a pipe
    } cases[] = {
        {"-o", {"-o", dir.file("o")}, dir.file("o")},
        {"--output-dir", {"--output-dir", dir.file("out")}, dir.file("out/a")},
        {"-j 4 -o", {"-j", "4", "-o", dir.file("o")}, dir.file("o")},
        {"-j 8 --output-dir", {"-j", "8", "--output-dir", dir.file("out")}, dir.file("out/a")},
        {"-j 4 into a pipe", {"-j", "4"}, ""},
    };
    // A run without jobs or progress gives the reference text that each case must reproduce.
    const std::string text = tool({dir.file("a")}).out;
    for (const auto& c : cases) {
        std::vector<std::string> args = c.args;
        args.push_back("--progress");
        args.push_back(dir.file("a"));
        ProcOptions tty;
        tty.stderr_tty = true;
        // An interactive shell: standard output is the terminal too, unused.
        tty.stdout_tty = !c.output.empty();
        const ProcResult r = tool(args, tty);
        EXPECT_EQ(r.exit_code, 0) << c.name << ": " << r.err;
        const std::vector<int> shown = percentages(r.err, dir.file("a"));
        // At least two lines are needed to show movement, and front() and back() below must not be
        // called on an empty vector. The case is recorded as failed and the loop goes on with the
        // next.
        if (shown.size() < 2) {
            ADD_FAILURE() << c.name << ": " << shown.size() << " progress lines: " << r.err;
            continue;
        }
        EXPECT_LT(shown.front(), 100) << c.name << ": it starts below 100%";
        EXPECT_EQ(shown.back(), 100) << c.name;
        // The percentage may stand still but must not go back, even with several jobs at work on
        // the file.
        EXPECT_TRUE(std::is_sorted(shown.begin(), shown.end())) << c.name << ": " << r.err;
        const std::string size = std::to_string(big.size());
        EXPECT_TRUE(contains(r.err, "100% (" + size + " of " + size + " bytes)")) << c.name;
        // The comparison is wrapped in EXPECT_TRUE so that a failure does not print two texts of
        // this size.
        EXPECT_TRUE((c.output.empty() ? r.out : read_file(c.output)) == text) << c.name;
        // Two pairs of cases share an output path. Removing the file makes each case prove that it
        // wrote its own; a file left by the case before would hold the right text already.
        if (!c.output.empty()) ::unlink(c.output.c_str());
    }
}

TEST(CliInfo, SpellingsAndNamesOfThePeers) {
    ProcResult help = tool({"--help"});
    // The short spelling has to print exactly what --help prints, so a change to the help text
    // needs no change here.
    for (const char* opt : {"-?", "--help"}) {
        ProcResult r = tool({opt});
        EXPECT_EQ(r.exit_code, 0) << opt;
        EXPECT_EQ(r.out, help.out) << opt;
    }
    ProcResult version = tool({"--version"});
    ProcResult r = tool({"-V"});
    EXPECT_EQ(r.exit_code, 0);
    EXPECT_EQ(r.out, version.out);
    r = tool({"--usage"});
    EXPECT_EQ(r.exit_code, 0);
    // rfind with a start position of 0 can match at the very beginning alone, so this checks what
    // the text starts with.
    EXPECT_EQ(r.out.rfind("Usage: iconv935 [-cls?V]", 0), 0u) << r.out;
    for (const char* o : {"--report", "--newline", "--rdw", "--output-dir", "--verbose"})
        EXPECT_TRUE(contains(r.out, o)) << o;

    TempDir dir;
    write_file(dir.file("a"), "\xc1");
    write_file(dir.file("b"), "\xc2");
    // The names go to standard error, one before each file, and standard output holds just the
    // joined text, so it can still be piped on.
    r = tool({"--verbose", dir.file("a"), dir.file("b")});
    EXPECT_EQ(r.out, "AB");
    EXPECT_EQ(r.err, dir.file("a") + ":\n" + dir.file("b") + ":\n");

    // The same names in different case show that case is ignored. The input ends in double-byte
    // mode, which is accepted when no record option is given.
    for (const char* name : {"CSIBM935", "csibm935", "935", "x-IBM935", "X-IBM935"}) {
        r = tool({"-f", name, "-t", "UTF-8"}, "\xc1\x0e" + kPair);
        EXPECT_EQ(r.exit_code, 0) << name << ": " << r.err;
        EXPECT_EQ(r.out, "A" + kPairUtf8) << name;
    }
}

TEST(CliJobsWithStreamOptions, OptionsThatNeedTheStreamGiveTheSameResultWithJobs) {
    // -j converts regular files in blocks, but not when an option needs the
    // stream's own handling: the result is the same as without -j.
    TempDir dir;
    // A round is 28 bytes: three records of 8 and 4 more. With --record-length=8 the next round
    // therefore starts in the middle of a record, and one record ends between the two bytes of a
    // 40 40 pair. The data thus holds cut characters as well as whole records.
    std::string text;
    while (text.size() < 200000) text += kRec1 + kRec2 + kRec3 + "\xc1\x15\xc1\x25";
    // The illegal byte is close to the end of the file, so its reported offset and line are right
    // only if everything before it was counted, however the file was divided.
    text += "\xc1\x41\xc1";
    write_file(dir.file("in"), text);
    for (std::vector<std::string> args : {std::vector<std::string>{"--newline=lf", "-c", "-s"},
                                          {"--record-length=8", "--trim", "-c", "-s"},
                                          {"--hex", "--report"},
                                          {"-c", "--report"}}) {
        args.push_back(dir.file("in"));
        const ProcResult one = tool(args);
        // The job option goes in front, which moves the first option of the row to args[1]. The
        // messages below use that index to name the row.
        args.insert(args.begin(), "-j4");
        const ProcResult four = tool(args);
        EXPECT_EQ(four.exit_code, one.exit_code) << args[1];
        EXPECT_TRUE(four.out == one.out) << args[1];
        EXPECT_EQ(four.err, one.err) << args[1];
        // The two runs are compared with each other and not with a fixed text, so two runs that
        // wrote nothing would agree. This check rules that out.
        EXPECT_NE(one.out, "") << args[1];
    }
}

}  // namespace

