// The modules of the other pages end to end, loaded through the host
// library: each page's real-text fixture (tests/data/family/N.utf8, and
// N.cpN, glibc's bytes for it) encoded gives glibc's bytes and decoded gives
// the text back, in one call and fed in pieces of several sizes and with
// output room 1..8 a call; and so through builds that fix each run kernel
// (the per-character loop, portable, AVX2, AVX-512) where the CPU has it.
#include <gtest/gtest.h>

#include <cstdint>
#include <cstdio>
#include <tuple>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "decode_runs.h"
#include "e2e_support.h"
#include "encode_runs.h"
#include "icvhost/host.h"
#include "test_core.h"

namespace {

using e2e::describe_difference;
using e2e::DriveResult;
using e2e::Plan;



std::string module_path(int page, bool encode) {
    const std::string cp = "IBM-CP" + std::to_string(page);
    return std::string(CP935_BUILD_MODULE_DIR) + "/" +
           (encode ? "UTF-8%" + cp : cp + "%UTF-8") + ".so";
}

// The module of a page and direction: the shipped build, or in `variant`
// (run_paths/<variant>/) the build that fixes one run kernel.
std::shared_ptr<const icvhost::Module> module_of(int page, bool encode,
                                                 const std::string& variant = "") {
    static std::map<std::string, std::shared_ptr<const icvhost::Module>> loaded;
    std::string path = module_path(page, encode);
    if (!variant.empty())
        path = std::string(CP935_FAMILY_PATH_DIR) + "/" + variant + path.substr(path.rfind('/'));
    auto& m = loaded[path];
    if (!m) m = icvhost::Module::load(path);
    return m;
}

std::string fixture(int page, bool utf8) {
    return test_core::read_file(std::string(CP935_TEST_DATA_DIR) + "/family/" +
                                std::to_string(page) +
                                (utf8 ? ".utf8" : ".cp" + std::to_string(page)));
}

Plan plan_of(size_t piece, size_t room) {
    return {[piece](size_t) { return piece; }, [room](size_t) { return room; }};
}

class FamilyE2E : public testing::TestWithParam<int> {
  protected:
    // Drives the fixture through the page's module of one direction and
    // compares with the other fixture.
    // Room 0: as much as the whole output takes (the checked call fills and
    // checks all the room it gives, so no more than that).
    void Check(bool encode, size_t piece, size_t room) {
        const int page = GetParam();
        const std::string in = fixture(page, encode), want = fixture(page, !encode);
        if (room == 0) room = want.size() + 64;
        ASSERT_FALSE(in.empty());
        icvhost::Converter conv = icvhost::Converter::open(module_of(page, encode));
        const DriveResult r = e2e::drive(conv, in, plan_of(piece, room));
        SCOPED_TRACE(testing::Message() << (encode ? "encode" : "decode") << " cp" << page
                                        << ", pieces of " << piece << ", room " << room);
        EXPECT_EQ(r.failure, "");
        EXPECT_TRUE(r.out == want) << describe_difference(r.out, want);
        // A room below the longest form fails calls with E2BIG on the way.
        if (room < 3) { EXPECT_GT(r.e2big, 0u); }
    }
};

TEST_P(FamilyE2E, OneCallBothWays) {
    for (bool encode : {true, false}) Check(encode, SIZE_MAX, 0);
}

TEST_P(FamilyE2E, InPiecesBothWays) {
    for (bool encode : {true, false})
        for (size_t piece : {1, 2, 3, 5, 64, 4093}) Check(encode, piece, 4 * piece + 16);
}

TEST_P(FamilyE2E, OutputRoomOneToEightBothWays) {
    for (bool encode : {true, false})
        for (size_t room = 1; room <= 8; ++room) Check(encode, SIZE_MAX, room);
}

// Every cut of a short sample (the first lines of the fixture): the bytes
// before and after the cut in two pieces.
TEST_P(FamilyE2E, EveryCutOfAShortSample) {
    const int page = GetParam();
    const std::string text = fixture(page, true);
    const size_t end = text.find('\n', 600);
    ASSERT_NE(end, std::string::npos);
    const std::string utf8 = text.substr(0, end + 1);
    icvhost::Converter enc = icvhost::Converter::open(module_of(page, true));
    const DriveResult whole = e2e::drive(enc, utf8, plan_of(SIZE_MAX, 4096));
    ASSERT_EQ(whole.failure, "");
    // The sample's code page bytes are the fixture's first bytes.
    ASSERT_EQ(fixture(page, false).compare(0, whole.out.size(), whole.out), 0);
    for (bool encode : {true, false}) {
        const std::string& in = encode ? utf8 : whole.out;
        const std::string& want = encode ? whole.out : utf8;
        icvhost::Converter conv = icvhost::Converter::open(module_of(page, encode));
        for (size_t cut = 1; cut < in.size(); ++cut) {
            const DriveResult r = e2e::drive(
                conv, in, {[cut](size_t call) { return call == 0 ? cut : SIZE_MAX; },
                           [](size_t) { return size_t{4096}; }});
            ASSERT_EQ(r.failure, "") << (encode ? "encode" : "decode") << " cut " << cut;
            ASSERT_TRUE(r.out == want) << (encode ? "encode" : "decode") << " cut " << cut << ": "
                                       << describe_difference(r.out, want);
        }
    }
}

// Each run kernel over each page: the fixture both ways in one call, in
// pieces and with little output room.
struct RunPath {
    const char* variant;
    int path;
};
const RunPath kRunPaths[] = {
    {"loop", RUNS_OFF}, {"portable", RUNS_SCALAR}, {"avx2", RUNS_AVX2}, {"avx512", RUNS_AVX512}};

class FamilyRunPaths : public testing::TestWithParam<std::tuple<int, RunPath>> {};

TEST_P(FamilyRunPaths, FixtureBothWays) {
    const auto [page, run] = GetParam();
    for (bool encode : {true, false}) {
        // The encode direction has no AVX2 kernel.
        if (encode && run.path == RUNS_AVX2) continue;
        const bool has = encode ? encode_runs::writer_state::choice.cpu_has(run.path)
                                : decode_runs::reader_state::choice.cpu_has(run.path);
        if (!has) {
            std::printf("this CPU has no %s kernel for %s\n", run.variant,
                        encode ? "encode" : "decode");
            continue;
        }
        const std::string in = fixture(page, encode), want = fixture(page, !encode);
        icvhost::Converter conv = icvhost::Converter::open(module_of(page, encode, run.variant));
        const struct {
            size_t piece, room;
        } plans[] = {{SIZE_MAX, want.size() + 64}, {1, 20}, {3, 28}, {4093, 16400},
                     {SIZE_MAX, 1},               {SIZE_MAX, 2}, {SIZE_MAX, 7}};
        for (const auto& plan : plans) {
            const DriveResult r = e2e::drive(conv, in, plan_of(plan.piece, plan.room));
            SCOPED_TRACE(testing::Message() << (encode ? "encode" : "decode") << " cp" << page
                                            << " " << run.variant << ", pieces of " << plan.piece
                                            << ", room " << plan.room);
            EXPECT_EQ(r.failure, "");
            EXPECT_TRUE(r.out == want) << describe_difference(r.out, want);
        }
    }
}

INSTANTIATE_TEST_SUITE_P(
    Pages, FamilyRunPaths,
    testing::Combine(testing::Values(1388, 937, 933, 930, 939, 1364, 1371), testing::ValuesIn(kRunPaths)),
    [](const testing::TestParamInfo<std::tuple<int, RunPath>>& info) {
        return "cp" + std::to_string(std::get<0>(info.param)) + "_" +
               std::get<1>(info.param).variant;
    });

INSTANTIATE_TEST_SUITE_P(Pages, FamilyE2E, testing::Values(1388, 937, 933, 930, 939, 1364, 1371),
                         [](const testing::TestParamInfo<int>& info) {
                             return "cp" + std::to_string(info.param);
                         });

}  // namespace
