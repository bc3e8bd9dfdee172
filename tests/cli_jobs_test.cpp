// iconv935 -j: a regular file converted in blocks on several threads gives
// what one thread gives, to the byte, errors and exit status included.
#include <gtest/gtest.h>
#include <linux/magic.h>
#include <sys/stat.h>
#include <sys/vfs.h>
#include <unistd.h>

#include <csignal>
#include <filesystem>
#include <string>
#include <vector>

#include "cli_support.h"
#include "table_pages.h"

namespace {

using namespace cli_support;

// The tool built to kill itself as it starts its second block write.
const std::string kKillTool = CP935_CLI_KILL_TEST_PATH;

bool have_tmpfs() {
    struct statfs fs;
    return ::statfs("/dev/shm", &fs) == 0 && fs.f_type == TMPFS_MAGIC &&
           ::access("/dev/shm", W_OK) == 0;
}

// Where the output files of a test go: the temporary directory (on a disk
// file system the blocks are written with pwrite) and tmpfs, where from 4
// threads on they are copied into a shared mapping.
std::vector<std::string> output_parents() {
    std::vector<std::string> dirs{std::filesystem::temp_directory_path().string()};
    if (have_tmpfs()) dirs.push_back("/dev/shm");
    return dirs;
}

// Several copies of the fixture (so that there are many blocks), then what
// the test adds at the end.
std::string big_text(const std::string& tail) {
    const std::string text = read_file(std::string(CP935_TEST_DATA_DIR) + "/zh_text.cp935");
    std::string s;
    for (int i = 0; i < 12; ++i) s += text + "\x0f\x25";
    return s + tail;
}

TEST(CliJobs, SameOutputAndErrorsAsOneThread) {
    TempDir dir;
    const std::vector<std::pair<std::string, std::string>> files = {
        {"clean", big_text("")},
        {"illegal", big_text("\x0e\x4a\xd2\xff\xff\x4a\xd2\x0f\x25\xc1")},
        {"incomplete", big_text("\x0e\x4a")},
        {"trap", big_text("\x0e\x48\x0f\x40\x48\xa0\x0f\xc1")},  // SI as a trail byte
    };
    const std::vector<std::vector<std::string>> behaviours = {
        {}, {"--substitute"}, {"--hex"}, {"--restore"}, {"--restore", "--hex"}};
    for (const auto& [name, data] : files) {
        write_file(dir.file(name), data);
        for (const auto& behaviour : behaviours) {
            std::vector<std::string> args = behaviour;
            args.push_back(dir.file(name));
            const ProcResult one = tool(args);
            for (const char* jobs : {"0", "2", "3", "8", "16"}) {
                std::vector<std::string> with_jobs = args;
                with_jobs.insert(with_jobs.begin(), std::string("--jobs=") + jobs);
                const ProcResult r = tool(with_jobs);
                const std::string what = name + " -j " + jobs;
                EXPECT_EQ(r.exit_code, one.exit_code) << what;
                EXPECT_EQ(r.err, one.err) << what;
                EXPECT_TRUE(r.out == one.out) << what << ": output differs";
            }
        }
    }
}

// The encoding direction: UTF-8 text whose cuts mostly follow a line end
// after double-byte characters, with bad forms and escapes.
TEST(CliJobs, EncodingSameAsOneThread) {
    TempDir dir;
    const std::string text = read_file(std::string(CP935_TEST_DATA_DIR) + "/zh_text.utf8");
    std::string data;
    for (int i = 0; i < 6; ++i) data += text + "\xe4x\n" + "IL--C1\n" + "\xc3\x80\n";
    write_file(dir.file("in"), data);
    for (const std::vector<std::string>& behaviour :
         {std::vector<std::string>{"--substitute"}, {"--hex"}, {"--restore", "--hex"}, {}}) {
        std::vector<std::string> args = {"-f", "UTF-8", "-t", "IBM-CP935"};
        args.insert(args.end(), behaviour.begin(), behaviour.end());
        args.push_back(dir.file("in"));
        const ProcResult one = tool(args);
        for (const char* jobs : {"2", "8"}) {
            std::vector<std::string> with_jobs = args;
            with_jobs.insert(with_jobs.begin(), std::string("--jobs=") + jobs);
            const ProcResult r = tool(with_jobs);
            EXPECT_EQ(r.exit_code, one.exit_code) << jobs;
            EXPECT_EQ(r.err, one.err) << jobs;
            EXPECT_TRUE(r.out == one.out) << jobs << ": output differs";
        }
    }
}

// Every page both ways: -j 2 and -j 8 give what -j 1 gives, for copies of
// the page's fixture (many blocks) and, decoding, "SI y" after each copy for
// the bytes y where the page's single-byte set and code page 935's differ.
TEST(CliJobs, EveryPageSameAsOneThread) {
    TempDir dir;
    for (const table_pages::Page& page : table_pages::pages()) {
        const std::string n = std::to_string(page.number);
        const std::string fixture = page.number == 935
                                        ? std::string(CP935_TEST_DATA_DIR) + "/zh_text"
                                        : std::string(CP935_SOURCE_DIR) + "/tests/data/family/" + n;
        const uint32_t dbcs = table_pages::some_double_byte(page);
        const std::string unlike = table_pages::single_bytes_unlike_935(page);
        if (page.number != 935 && page.number != 1388) { ASSERT_FALSE(unlike.empty()) << n; }
        for (bool encode : {false, true}) {
            const std::string text = read_file(fixture + (encode ? ".utf8" : ".cp" + n));
            std::string data;
            while (data.size() < (1u << 20)) {
                data += text;
                if (!encode)
                    for (char y : unlike)
                        data += std::string{'\x0e', char(dbcs >> 8), char(dbcs & 0xFF), '\x0f', y,
                                            '\x25'};
            }
            const std::string in = dir.file(n + (encode ? ".utf8" : ".cp"));
            write_file(in, data);
            const std::string cp = "IBM-CP" + n;
            const std::vector<std::string> args = {"-f", encode ? "UTF-8" : cp, "-t",
                                                   encode ? cp : "UTF-8", in};
            const ProcResult one = tool(args);
            for (const char* jobs : {"2", "8"}) {
                std::vector<std::string> with_jobs = args;
                with_jobs.insert(with_jobs.begin(), {"-j", jobs});
                const ProcResult r = tool(with_jobs);
                const std::string what = cp + (encode ? " encode" : " decode") + " -j " + jobs;
                EXPECT_EQ(r.exit_code, one.exit_code) << what;
                EXPECT_EQ(r.err, one.err) << what;
                EXPECT_TRUE(r.out == one.out) << what << ": output differs";
            }
        }
    }
}

// The encoding direction with the CLI's behaviour words: a restored lead
// byte before ASCII text at a cut (a restored SO after it), and an illegal
// character in double-byte mode, where the output before it ends with the
// SI that closes the run; also when the file is one block.
TEST(CliJobs, EncodingRestorationAndIllegalInputAsOneThread) {
    TempDir dir;
    const std::string zhong = "\xe4\xb8\xad";
    std::string restored;
    for (int i = 0; i < 4; ++i)
        restored += "\x01\x0f\x04" + zhong + "IL--41" + std::string(300000, 'x') + "NI--0E";
    const std::string text = read_file(std::string(CP935_TEST_DATA_DIR) + "/zh_text.utf8");
    const std::vector<std::pair<std::string, std::string>> files = {
        {"restored lead byte", restored},
        {"illegal after a Hanzi", "A" + zhong + "\xff"},
        {"illegal far in", text + text + "A" + zhong + "\xff" + text},
    };
    const std::vector<std::vector<std::string>> behaviours = {
        {"--restore"}, {"--substitute", "--restore"}, {"--hex", "--restore"}, {"--hex"}, {}};
    for (const auto& [name, data] : files) {
        write_file(dir.file("in"), data);
        for (const auto& behaviour : behaviours) {
            std::vector<std::string> args = {"-f", "UTF-8", "-t", "IBM-CP935"};
            args.insert(args.end(), behaviour.begin(), behaviour.end());
            args.push_back(dir.file("in"));
            const ProcResult one = tool(args);
            if (behaviour.empty() && name != "restored lead byte") {
                EXPECT_EQ(one.exit_code, 1) << name;
                ASSERT_FALSE(one.out.empty());
                EXPECT_EQ(one.out.back(), '\x0f') << name << ": the run is closed";
            }
            for (const char* jobs : {"0", "2", "4", "8"}) {
                std::vector<std::string> with_jobs = args;
                with_jobs.insert(with_jobs.begin(), std::string("--jobs=") + jobs);
                const ProcResult r = tool(with_jobs);
                const std::string what = name + ", " + std::to_string(behaviour.size()) +
                                         " words, -j " + jobs;
                EXPECT_EQ(r.exit_code, one.exit_code) << what;
                EXPECT_EQ(r.err, one.err) << what;
                EXPECT_TRUE(r.out == one.out) << what << ": output differs";
            }
        }
    }
}

// Into an output file the threads write at offsets; a second input follows
// the first (at an offset inside a page), the output of a failing input ends
// exactly where one thread's ends, and an output that is also an input is
// replaced on success.
void check_output_files(const TempDir& dir) {
    write_file(dir.file("a"), big_text(""));
    write_file(dir.file("b"), big_text("\x0e\x48\xa0\x0f\xc1"));
    ASSERT_EQ(tool({"-o", dir.file("one"), dir.file("a"), dir.file("b")}).exit_code, 0);
    const ProcResult r = tool({"-j", "8", "-o", dir.file("many"), dir.file("a"), dir.file("b")});
    EXPECT_EQ(r.exit_code, 0) << r.err;
    EXPECT_TRUE(read_file(dir.file("many")) == read_file(dir.file("one")));

    // Illegal bytes at the end, and in the middle with a second input after.
    const std::string bad_end = big_text("\x0e\xff\xff\x0f");
    const std::string bad_middle = bad_end + big_text("");
    for (const std::string& bad : {bad_end, bad_middle}) {
        write_file(dir.file("bad"), bad);
        const ProcResult one = tool({"-o", dir.file("bad_one"), dir.file("bad"), dir.file("a")});
        const ProcResult many =
            tool({"-j", "5", "-o", dir.file("bad_many"), dir.file("bad"), dir.file("a")});
        EXPECT_EQ(many.exit_code, one.exit_code);
        EXPECT_EQ(many.err, one.err);
        EXPECT_TRUE(read_file(dir.file("bad_many")) == read_file(dir.file("bad_one")));
    }

    const std::string a_utf8 = tool({dir.file("a")}).out;
    for (const char* jobs : {"3", "4"}) {  // in memory, 4 threads map the output
        write_file(dir.file("a"), big_text(""));
        ASSERT_EQ(tool({"-j", jobs, "-o", dir.file("a"), dir.file("a")}).exit_code, 0) << jobs;
        EXPECT_TRUE(read_file(dir.file("a")) == a_utf8) << jobs;
    }
}

TEST(CliJobs, OutputFilesWrittenInPlace) {
    TempDir dir;
    check_output_files(dir);
}

// A file in memory (tmpfs) is written through a shared mapping of it instead.
TEST(CliJobs, OutputFilesInMemoryWrittenThroughAMapping) {
    if (!have_tmpfs()) GTEST_SKIP() << "no writable tmpfs at /dev/shm";
    TempDir dir("/dev/shm");
    check_output_files(dir);
}

// What a run left at a path: a file or none, which file, and its bytes.
struct FileState {
    bool exists = false;
    ino_t inode = 0;
    std::string bytes;
};

FileState state_of(const std::string& path) {
    FileState s;
    struct stat st;
    if (::stat(path.c_str(), &st) != 0) return s;
    s.exists = true;
    s.inode = st.st_ino;
    s.bytes = read_file(path);
    return s;
}

// For every failing input, the output file after -j N is the one after -j 1:
// when the first character fails (nothing converted before it) it is not
// created, and an existing one is neither emptied nor replaced; otherwise it
// holds the same bytes up to the error. So also for a run without output that
// succeeds, and for standard output redirected by the shell, truncated (>)
// or not (1<>).
TEST(CliJobs, OutputFileOfAFailingInputAsWithOneThread) {
    const std::string text = big_text("");
    const struct {
        const char* name;
        std::string input;
    } inputs[] = {
        {"illegal first character", "\x0e\xff\xff\x0f" + text},
        {"illegal after shift bytes only", "\x0e\x0f\x0e\x0f\x0e\xff\xff\x0f" + text},
        {"illegal in the middle", text + "\x0e\xff\xff\x0f" + text},
        {"cut at the end", text + "\x0e\x4a"},
        {"cut as the only character", "\x0e\x4a"},
        {"no output, success", "\x0e\x0f\x0e\x0f"},
    };
    const std::string old = "the text that was there before\n";
    enum class Via { kOption, kTruncating, kInPlace };
    const char* const kVia[] = {"-o", ">", "1<>"};
    for (const std::string& parent : output_parents()) {
        TempDir dir(parent);
        const std::string in = dir.file("in");
        // One run writing to path; the file there before is old or none.
        auto convert = [&](const std::string& jobs, Via via, bool existing,
                           const std::string& path) {
            ::unlink(path.c_str());
            if (existing) write_file(path, old);
            const FileState before = state_of(path);
            ProcResult r;
            if (via == Via::kOption) {
                r = tool({"-j", jobs, "-o", path, in});
            } else {
                const std::string redirect = via == Via::kTruncating ? " > " : " 1<> ";
                r = cli_support::run(
                    {"/bin/sh", "-c", kTool + " -j " + jobs + " " + in + redirect + path});
            }
            FileState after = state_of(path);
            const bool same_file = before.exists && after.exists && before.inode == after.inode;
            return std::make_tuple(r, after, same_file);
        };
        for (const auto& [name, input] : inputs) {
            write_file(in, input);
            for (Via via : {Via::kOption, Via::kTruncating, Via::kInPlace}) {
                for (bool existing : {false, true}) {
                    const auto [one, one_file, one_kept] =
                        convert("1", via, existing, dir.file("one"));
                    for (const char* jobs : {"2", "4", "8"}) {
                        const auto [many, file, kept] =
                            convert(jobs, via, existing, dir.file("many"));
                        const std::string what = parent + ": " + name + ", -j " + jobs + " via " +
                                                 kVia[int(via)] +
                                                 (existing ? ", file there" : ", no file");
                        EXPECT_EQ(many.exit_code, one.exit_code) << what;
                        EXPECT_EQ(many.err, one.err) << what;
                        EXPECT_EQ(file.exists, one_file.exists) << what;
                        EXPECT_EQ(kept, one_kept) << what;
                        EXPECT_EQ(file.bytes.size(), one_file.bytes.size()) << what;
                        EXPECT_TRUE(file.bytes == one_file.bytes) << what << ": bytes differ";
                    }
                }
            }
        }
    }
}

// A run killed after its first block write leaves a file that ends where
// that write ended: the written block holds its bytes, blocks before it not
// written yet are holes (zeros), and no room reserved ahead for the rest of
// the output is left at the end.
TEST(CliJobs, KilledRunLeavesFileEndingAtItsWrites) {
    const std::string input = big_text("");
    for (const std::string& parent : output_parents()) {
        TempDir dir(parent);
        write_file(dir.file("in"), input);
        const std::string whole = tool({dir.file("in")}).out;
        ASSERT_GT(whole.size(), input.size());
        for (const char* jobs : {"2", "4", "8"}) {
            const std::string what = parent + ", -j " + jobs;
            const std::string out = dir.file("out");
            ::unlink(out.c_str());
            const ProcResult r =
                cli_support::run({kKillTool, "-j", jobs, "-o", out, dir.file("in")});
            ASSERT_EQ(r.signal, SIGKILL) << what << ": " << r.err;
            const std::string got = read_file(out);
            ASSERT_FALSE(got.empty()) << what;
            EXPECT_LT(got.size(), whole.size()) << what;
            const size_t from = got.find_first_not_of('\0');
            ASSERT_NE(from, std::string::npos) << what;
            EXPECT_TRUE(got.compare(from, std::string::npos, whole, from, got.size() - from) == 0)
                << what << ": the written block differs";
            EXPECT_EQ(got.back(), whole[got.size() - 1]) << what;
        }
    }
}

// A file system that fills up: the run fails as one thread's does (status
// and message), and the file holds what one thread leaves, a prefix of the
// output as long as it: never a gap of zeros where a block could not be
// written while later ones were, nor a shorter one. tmpfs,
// mounted small in a mount namespace of the test's own: from 4 threads on
// the blocks are copied into a shared mapping of the file, in any order.
TEST(CliJobs, FullFileSystemLeavesAPrefixOfTheOutput) {
    TempDir dir;
    const std::string mnt = dir.file("mnt");
    std::filesystem::create_directory(mnt);
    const std::string script =
        "mount -t tmpfs -o size=256k cp935-test \"$1\" || exit 99; shift; "
        "\"$@\"; rc=$?; cp \"$MNT/out\" \"$COPY\"; exit $rc";
    auto in_small_tmpfs = [&](std::vector<std::string> args, const std::string& copy) {
        std::vector<std::string> argv = {
            "/usr/bin/env", "MNT=" + mnt, "COPY=" + copy, "unshare", "-r", "-m",
            "/bin/sh",      "-c",         script,         "sh",      mnt};
        argv.insert(argv.end(), args.begin(), args.end());
        return cli_support::run(argv);
    };
    const ProcResult probe = in_small_tmpfs({"touch", mnt + "/out"}, dir.file("probe"));
    if (probe.exit_code != 0)
        GTEST_SKIP() << "cannot mount a tmpfs in a user namespace here: " << probe.err;

    // The fixture's text, and a larger one whose first blocks are written
    // after later ones filled the file system.
    write_file(dir.file("text"), big_text(""));
    std::string large;
    for (int i = 0; i < 8; ++i) large += big_text("");
    write_file(dir.file("large"), large);
    for (const char* input : {"text", "large"}) {
        const std::string in = dir.file(input);
        const std::string whole = tool({in}).out;
        ASSERT_GT(whole.size(), 1u << 20);
        const ProcResult one = in_small_tmpfs({kTool, "-o", mnt + "/out", in}, dir.file("one"));
        ASSERT_EQ(one.exit_code, 1) << one.err;
        ASSERT_TRUE(cli_support::contains(one.err, "No space left on device")) << one.err;
        const std::string one_left = read_file(dir.file("one"));
        ASSERT_TRUE(whole.compare(0, one_left.size(), one_left) == 0);
        for (const char* jobs : {"2", "4", "8", "16"}) {
            const std::string what = std::string(input) + ", -j " + jobs;
            const std::string copy = dir.file(std::string("copy") + jobs);
            const ProcResult r = in_small_tmpfs({kTool, "-j", jobs, "-o", mnt + "/out", in}, copy);
            EXPECT_EQ(r.exit_code, one.exit_code) << what;
            EXPECT_EQ(r.err, one.err) << what;
            const std::string got = read_file(copy);
            EXPECT_EQ(got.size(), one_left.size()) << what << ": not as long as one thread's";
            EXPECT_TRUE(whole.compare(0, got.size(), got) == 0)
                << what << ": " << got.size() << " bytes, not a prefix of the output";
        }
    }
}

// The largest outputs of each behaviour, both ways, on 1 to 16 threads: the
// output file holds what one thread writes, in memory (where from 4 threads
// on the blocks are copied into a mapping of room for the largest output)
// and on disk, and in place no temporary file is left.
// Under ThreadSanitizer every run is many times slower: there the thread counts
// past the 4 blocks are sampled (each still runs the mapped-output path).
#if defined(__SANITIZE_THREAD__)
constexpr int kLargestOutputJobs[] = {1, 2, 3, 4, 5, 8, 16};
#else
constexpr int kLargestOutputJobs[] = {1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15, 16};
#endif

TEST(CliJobs, LargestOutputOfEachBehaviourBothWays) {
    const size_t size = 256 << 10;  // 4 blocks
    auto repeat = [&](const std::string& unit) {
        std::string s;
        while (s.size() < size) s += unit;
        return s;
    };
    const std::string alpha = "\xce\xb1";   // U+03B1, a pair
    const std::string middot = "\xc2\xb7";  // U+00B7, which code page 935 lacks
    const std::vector<std::string> enc = {"-f", "UTF-8", "-t", "IBM-CP935"};
    auto with = [&](std::vector<std::string> a, const std::vector<std::string>& b) {
        a.insert(a.end(), b.begin(), b.end());
        return a;
    };
    const struct {
        const char* name;
        std::vector<std::string> options;
        std::string input;
    } cases[] = {
        // From code page 935: 0xA1 is U+203E (3 bytes), 0x41 is illegal.
        {"3-byte characters", {}, repeat("\xa1")},
        {"restore, 3-byte characters", {"--restore"}, repeat("\xa1")},
        {"substitute, illegal bytes", {"--substitute"}, repeat("\x41")},
        {"substitute restore, illegal bytes", {"--substitute", "--restore"}, repeat("\x41")},
        {"hex, illegal bytes", {"--hex"}, repeat("\x41")},
        {"hex, illegal bytes in double-byte mode", {"--hex"}, "\x0e" + repeat("\xff")},
        {"hex restore, illegal bytes", {"--hex", "--restore"}, repeat("\x41")},
        // Into code page 935: SO, a pair and SI for 2 bytes, SI for 1.
        {"encode, pairs between letters", enc, repeat(alpha + "a")},
        {"encode restore, pairs between letters", with(enc, {"--restore"}), repeat(alpha + "a")},
        {"encode substitute, illegal after pairs", with(enc, {"--substitute"}),
         repeat(alpha + "\xff")},
        {"encode hex, lacking characters", with(enc, {"--hex"}), repeat(middot)},
        {"encode hex, illegal bytes", with(enc, {"--hex"}), repeat("\xff")},
        {"encode hex, illegal after pairs", with(enc, {"--hex"}), repeat(alpha + "\xff")},
        {"encode hex restore, illegal bytes", with(enc, {"--hex", "--restore"}), repeat("\xff")},
    };
    TempDir inputs;
    for (const auto& c : cases) {
        write_file(inputs.file("in"), c.input);
        const ProcResult one = tool(with(c.options, {inputs.file("in")}));
        ASSERT_EQ(one.exit_code, 0) << c.name << ": " << one.err;
        for (const std::string& parent : output_parents()) {
            TempDir dir(parent);
            for (int jobs : kLargestOutputJobs) {
                const std::string what =
                    std::string(c.name) + ", " + parent + ", -j " + std::to_string(jobs);
                const ProcResult r = tool(with({"-j", std::to_string(jobs), "-o", dir.file("out")},
                                               with(c.options, {inputs.file("in")})));
                EXPECT_EQ(r.exit_code, 0) << what << ": " << r.err;
                EXPECT_EQ(r.signal, 0) << what;
                const std::string got = read_file(dir.file("out"));
                EXPECT_EQ(got.size(), one.out.size()) << what;
                EXPECT_TRUE(got == one.out) << what << ": output differs";
            }
            for (const char* jobs : {"4", "16"}) {
                const std::string what =
                    std::string(c.name) + ", in place in " + parent + ", -j " + jobs;
                write_file(dir.file("in"), c.input);
                const ProcResult r = tool(
                    with({"-j", jobs, "-o", dir.file("in")}, with(c.options, {dir.file("in")})));
                EXPECT_EQ(r.exit_code, 0) << what << ": " << r.err;
                EXPECT_TRUE(read_file(dir.file("in")) == one.out) << what << ": output differs";
                EXPECT_EQ(dir.entries(), (std::vector<std::string>{"in", "out"}))
                    << what << ": a temporary file is left";
            }
        }
    }
}

// Files whose size is not known from stat (given as 0 under /proc, or not
// regular files at all) are streamed, as one thread streams them, both ways.
TEST(CliJobs, FilesOfUnknownSizeAreStreamed) {
    TempDir dir;
    const std::string utf8 = read_file(std::string(CP935_TEST_DATA_DIR) + "/zh_text.utf8");
    const std::string cp935 = read_file(std::string(CP935_TEST_DATA_DIR) + "/zh_text.cp935");
    write_file(dir.file("utf8"), utf8);
    write_file(dir.file("cp935"), cp935);
    write_file(dir.file("empty"), "");
    ASSERT_EQ(::mkfifo(dir.file("fifo").c_str(), 0600), 0);
    const std::string encode = "-f UTF-8 -t IBM-CP935";
    const struct {
        const char* name;
        std::string feed;  // run in the background first, or empty
        std::string options;
        std::string input;
    } cases[] = {
        {"/proc file, encoding", "", encode, "/proc/version"},
        {"/proc file, decoding", "", "--hex", "/proc/version"},
        {"empty file", "", "", dir.file("empty")},
        {"FIFO, encoding", "cat " + dir.file("utf8") + " > " + dir.file("fifo") + " & ", encode,
         dir.file("fifo")},
        {"FIFO, decoding", "cat " + dir.file("cp935") + " > " + dir.file("fifo") + " & ", "",
         dir.file("fifo")},
    };
    for (const auto& c : cases) {
        auto convert = [&](const char* jobs) {
            return cli_support::run(
                {"/bin/sh", "-c",
                 c.feed + kTool + " -j " + jobs + " " + c.options + " " + c.input});
        };
        const ProcResult one = convert("1");
        EXPECT_EQ(one.exit_code, 0) << c.name << ": " << one.err;
        if (c.input == "/proc/version") { EXPECT_FALSE(one.out.empty()) << c.name; }
        if (c.input == dir.file("fifo")) {
            EXPECT_TRUE(one.out == (c.options == encode ? cp935 : utf8)) << c.name;
        }
        for (const char* jobs : {"2", "8", "0"}) {
            const ProcResult r = convert(jobs);
            EXPECT_EQ(r.exit_code, one.exit_code) << c.name << ", -j " << jobs;
            EXPECT_EQ(r.err, one.err) << c.name << ", -j " << jobs;
            EXPECT_TRUE(r.out == one.out) << c.name << ", -j " << jobs << ": " << r.out.size()
                                          << " bytes, not " << one.out.size();
        }
    }
}

TEST(CliJobs, PipesAndOmissionsAreStreamed) {
    const std::string data = big_text("\x41\x25");
    const ProcResult one = tool({"-c", "-"}, data);
    const ProcResult piped = tool({"-j", "4", "-c", "-"}, data);
    EXPECT_EQ(piped.exit_code, one.exit_code);
    EXPECT_EQ(piped.err, one.err);  // the warning counts the omitted places
    EXPECT_TRUE(piped.out == one.out);
    EXPECT_EQ(tool({"-j", "x", "-"}).exit_code, 64);
}

}  // namespace
