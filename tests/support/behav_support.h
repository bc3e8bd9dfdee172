// Helpers of the behaviour tests: a converter wrapper that checks the iconv
// contract on every call, and the drivers that feed an input in pieces, run
// call scripts and resume after every failure. Every converter is opened on
// one of the two loops (the loaded module's direct-call loop, or the linked
// core's descriptor loop), so each table runs on both.
#pragma once

#include <gtest/gtest.h>

#include <cstddef>
#include <cstdint>
#include <initializer_list>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <tuple>
#include <vector>

#include "e2e_support.h"
#include "icvhost/host.h"
#include "test_core.h"

namespace behav {

using namespace test_core;
using e2e::Loop;
using e2e::module;

inline constexpr size_t kAll = static_cast<size_t>(-1);    // "the whole input"
inline constexpr size_t kEvery = static_cast<size_t>(-1);  // split set: every byte its own piece
inline constexpr const char* kFFFD = "\xEF\xBF\xBD";       // U+FFFD in UTF-8
inline constexpr const char* kDao = "\xE5\x88\x92";        // U+5212, code page 935 0x4E4E

// Code page 935 single-byte (EBCDIC) form of ASCII letters, digits, '-', ' ', '.'.
std::string ebc(std::string_view ascii);

// A converter opened through the host whose every call is checked against
// the calling contract (test_core::checked_call), and whose successful
// conversions return 0 (no character is non-identical with this module).
class Checked {
  public:
    // flags: _icv_open_attr(flags); nullopt: _icv_open. On the given loop.
    Checked(std::optional<int> flags, Loop loop);

    // A conversion call with input [in, in + len) and `room` output bytes;
    // what it writes is appended to out.
    Call convert(const char* in, size_t len, size_t room, std::string& out);
    Call convert(const std::string& in, size_t room, std::string& out) {
        return convert(in.data(), in.size(), room, out);
    }
    // Flush with an output buffer of `room` bytes.
    Call flush(size_t room, std::string& out);
    // Flush without an output buffer: outbuf null, or (null_target) *outbuf null.
    Call reset(bool null_target = false);
    // _icv_iconvctl; returns its result, err gets errno when it fails.
    int control(int request, int* arg, int* err = nullptr);
    int behavior();

    // The record's `restored` flag (set once a hex escape has been restored).
    int restored() const;
    conv_state* handle() const { return conv_.handle(); }

  private:
    const icvhost::EntryPoints& entry() const { return conv_.module().entry(); }
    icvhost::Converter conv_;
};

// Expected result of feeding an input: output bytes, errno of the call that
// stopped the run (0: none), input bytes consumed in all (kAll: all of it).
struct Expect {
    std::string out;
    int err = 0;
    size_t consumed = kAll;
};

// A split set whose result differs from the whole-input result, and why.
struct Differ {
    std::vector<size_t> splits;  // {kEvery}: every byte its own piece
    Expect expect;
    const char* why;
};

// One row: behaviour word, input bytes, output room, expected output, errno
// and bytes consumed when given whole; the split sets that give a different
// result. Every other split gives the whole-input result.
struct Row {
    std::string name;
    std::optional<int> flags;  // nullopt: _icv_open
    std::string input;
    size_t room = 4096;  // one output buffer for the whole run
    bool flush = false;  // flush into the rest of the buffer at the end
    Expect whole;
    std::vector<Differ> differ = {};
};

struct Outcome {
    std::string out;
    int err = 0;
    size_t consumed = 0;
    std::vector<Call> calls;
};

// Feeds row.input cut at `splits` (sorted positions inside the input): each
// call gets what the previous calls left unconsumed plus the next piece. An
// EINVAL before the last piece carries the cut character over; any other
// error stops the run.
Outcome run_pieces(const Row& row, const std::vector<size_t>& splits, Loop loop);
// Runs the row whole, at every single split point, with every byte its own
// piece, and with every split set listed in row.differ.
void check_row(const Row& row, Loop loop);
std::ostream& operator<<(std::ostream& os, const Row& row);

// A call script on one converter.
struct Step {
    enum Op { Convert, Flush, Reset, ResetNullTarget, Control, Behavior, Restored } op = Convert;
    std::string in;      // Convert: the input of the call
    size_t room = 4096;  // Convert, Flush: output room
    int request = 0;     // Control
    int arg = 0;         // Control: argument; Behavior, Restored: expected value
    std::string out;     // bytes the call writes
    int err = 0;         // errno of the call (0: success)
    size_t consumed = kAll;
};
Step conv(std::string in, std::string out, int err = 0, size_t consumed = kAll, size_t room = 4096);
Step flush(size_t room, std::string out, int err = 0);
Step reset(bool null_target = false);
Step ctl(int request, int arg, int err = 0);
Step expect_behavior(int word);
Step expect_restored(int flag);

struct Scenario {
    std::string name;
    std::optional<int> flags;
    std::vector<Step> steps;
};
void run_scenario(const Scenario& s, Loop loop);
std::ostream& operator<<(std::ostream& os, const Scenario& s);

// Converts `input` cut at `splits`, giving each call a fresh output buffer of
// `room` bytes and calling again from where the pointers stopped after every
// E2BIG (with twice the room when a call made no progress at all); after an
// EILSEQ, with substitute_after_eilseq, turns BHV_SUBSTITUTE_INVALID on and
// goes on. Flushes at the end.
Outcome run_resuming(std::optional<int> flags, const std::string& input,
                     const std::vector<size_t>& splits, size_t room, bool substitute_after_eilseq,
                     Loop loop);
// One call with ample room, then a flush.
Outcome run_whole(std::optional<int> flags, const std::string& input, Loop loop);

// Names for parameterised tests: letters, digits and '_' only.
std::string test_name(const std::string& s);

// Both loops, and their test names, for tests parameterised by the loop only.
inline auto both_loops() { return ::testing::Values(Loop::kDirect, Loop::kDescriptor); }
struct LoopName {
    std::string operator()(const ::testing::TestParamInfo<Loop>& i) const {
        return e2e::loop_name(i.param);
    }
};

// A table's rows (anything with a `name`), each on both loops.
template <class T>
auto on_both_loops(const std::vector<T>& rows) {
    return ::testing::Combine(::testing::ValuesIn(rows), both_loops());
}
// The test name of a row on a loop: the row's name, then the loop's.
struct RowOnLoopName {
    template <class T>
    std::string operator()(const ::testing::TestParamInfo<std::tuple<T, Loop>>& i) const {
        return test_name(std::get<0>(i.param).name) + "_" + e2e::loop_name(std::get<1>(i.param));
    }
};

}  // namespace behav
