// iconv935 -j: a regular file converted in blocks on several threads gives
// what one thread gives, to the byte, errors and exit status included.
#include <gtest/gtest.h>
#include <linux/magic.h>
#include <sys/vfs.h>
#include <unistd.h>

#include <string>
#include <vector>

#include "cli_support.h"

namespace {

using cli_support::tool;

using cli_support::ProcResult;
using cli_support::read_file;
using cli_support::TempDir;
using cli_support::write_file;

const std::string kTool = CP935_CLI_PATH;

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
    struct statfs fs;
    if (::statfs("/dev/shm", &fs) != 0 || fs.f_type != TMPFS_MAGIC || ::access("/dev/shm", W_OK))
        GTEST_SKIP() << "no writable tmpfs at /dev/shm";
    TempDir dir("/dev/shm");
    check_output_files(dir);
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
