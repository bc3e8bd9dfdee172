// Concurrency: converters share nothing but read-only tables, so many
// threads converting at once must each get exactly what one thread alone
// gets. 8 threads, each with 4 converters of different behaviours, piece
// sizes and output rooms, convert the real-text fixture at the same time,
// taking turns among their converters a call at a time; every output is
// compared with the same conversion run single-threaded first (and, without
// behaviour bits that change the text, with the fixture's UTF-8). Then
// 8 threads call the whole-buffer entry point at once. Run under
// ThreadSanitizer by the tsan preset.
#include <gtest/gtest.h>

#include <algorithm>
#include <cerrno>
#include <latch>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "encoding_common.h"
#include "iconv_common_impl.h"
#include "e2e_support.h"

namespace {

constexpr int kThreads = 8;
constexpr int kConvertersPerThread = 4;

using test_core::fixture_cp935;
using test_core::fixture_utf8;

// The input: the fixture, with a few bytes that exercise the behaviour bits
// (an unmapped single byte, an unmapped double-byte code, an "IL--C3"
// escape) spliced in after every 4096 bytes or so, at a line end.
const std::string& input() {
    static const std::string s = [] {
        const std::string& f = fixture_cp935();
        const std::string extra = std::string("\xCA\x0E\x40\x41\x0F\xC9\xD3\x60\x60\xC3\xF3\x25");
        std::string out;
        size_t pos = 0;
        while (pos < f.size()) {
            size_t nl = f.find('\x25', pos + 4096);
            nl = nl == std::string::npos ? f.size() : nl + 1;
            out.append(f, pos, nl - pos);
            out += extra;
            pos = nl;
        }
        return out;
    }();
    return s;
}

struct Config {
    uint32_t behavior;
    size_t piece;  // input bytes per call
    size_t room;   // output room per call
};

// Illegal input needs a behaviour that handles it, or the conversion stops
// at the first spliced byte: every config has one.
const Config kConfigs[] = {
    {BHV_SUBSTITUTE_INVALID, 1 << 20, 1 << 20},
    {BHV_ILLEGAL_HEX, 4093, 61},
    {BHV_ILLEGAL_DISCARD, 7, 1 << 16},
    {BHV_ILLEGAL_HEX | BHV_ILLEGAL_RESTORE, 333, 13},
    {BHV_SUBSTITUTE_INVALID | BHV_NON_ID_TRANSLIT, 65536, 4096},
    {BHV_ILLEGAL_DISCARD | BHV_ILLEGAL_RESTORE | BHV_NON_ID_RESTORE, 3, 4096},
    {BHV_ILLEGAL_HEX, 1, 1 << 16},
    {BHV_SUBSTITUTE_INVALID | BHV_ILLEGAL_RESTORE, 1021, 7},
};
constexpr size_t kConfigCount = sizeof(kConfigs) / sizeof(kConfigs[0]);

// One converter fed the input piece by piece, one call per step.
class Stream {
  public:
    explicit Stream(const Config& c) : c_(c) {
        cd_ = _icv_open_attr(static_cast<int>(c.behavior), nullptr);
    }
    ~Stream() {
        if (ok()) _icv_close(cd_);
    }
    Stream(const Stream&) = delete;
    Stream& operator=(const Stream&) = delete;
    bool ok() const { return cd_ != reinterpret_cast<conv_state*>(-1); }

    // One call; false once the input is done and flushed (or on a fault).
    bool step() {
        if (done_) return false;
        const std::string& in = input();
        if (buf_.empty() && pos_ < in.size()) refill();
        if (++calls_ > 4 * input().size() + 1000) return fault("no progress");
        // Uninitialised, of the exact room: zero-filling a large room per
        // small call would cost more than the conversion.
        const size_t size = c_.room * grow_;
        const std::unique_ptr<char[]> out = std::make_unique_for_overwrite<char[]>(size);
        char* o = out.get();
        size_t room = size;
        if (buf_.empty()) {  // all input given and consumed: flush
            const size_t r = _icv_iconv(cd_, nullptr, nullptr, &o, &room);
            out_.append(out.get(), size - room);
            if (r == static_cast<size_t>(-1) && errno != E2BIG) return fault("flush failed");
            done_ = r != static_cast<size_t>(-1);
            return !done_;
        }
        const char* p = buf_.data();
        size_t left = buf_.size();
        const size_t r = _icv_iconv(cd_, &p, &left, &o, &room);
        const int err = errno;
        const bool progress = left < buf_.size() || room < size;
        out_.append(out.get(), size - room);
        buf_.erase(0, buf_.size() - left);
        if (r != static_cast<size_t>(-1)) return true;
        if (err == E2BIG) {
            // A character larger than the room: the next call gets more.
            grow_ = progress ? 1 : grow_ * 2;
            return true;
        }
        if (err == EINVAL && pos_ < in.size()) {
            refill();  // the rest of a cut character comes with the next piece
            return true;
        }
        return fault("call failed with errno " + std::to_string(err) + " at input offset " +
                     std::to_string(pos_ - buf_.size()));
    }
    void run() {
        while (step()) {}
    }
    const std::string& out() const { return out_; }
    const std::string& error() const { return error_; }

  private:
    void refill() {
        const std::string& in = input();
        const size_t n = std::min(c_.piece, in.size() - pos_);
        buf_.append(in, pos_, n);
        pos_ += n;
    }
    bool fault(const std::string& what) {
        error_ = what;
        done_ = true;
        return false;
    }

    Config c_;
    conv_state* cd_;
    size_t pos_ = 0;
    std::string buf_, out_, error_;
    bool done_ = false;
    size_t grow_ = 1;
    size_t calls_ = 0;
};

std::vector<std::string> single_threaded_outputs() {
    std::vector<std::string> outs;
    for (const Config& c : kConfigs) {
        Stream s(c);
        EXPECT_TRUE(s.ok());
        s.run();
        EXPECT_EQ(s.error(), "");
        outs.push_back(s.out());
    }
    return outs;
}

TEST(ReliabilityThreads, ConvertersInManyThreadsMatchOneThread) {
    ASSERT_GT(fixture_cp935().size(), 100000u);
    const std::vector<std::string> expected = single_threaded_outputs();
    // The substituting converters differ from the fixture's text only by
    // the spliced bytes: U+FFFD, U+FFFD, the escape as text, a newline.
    // Lines match one to one (0x25 and LF), so the expectation is the
    // fixture's UTF-8 with that inserted after the same lines.
    {
        const std::string extra_out = "\xEF\xBF\xBD\xEF\xBF\xBDIL--C3\n";
        const std::string& src = fixture_cp935();
        const std::string& f = fixture_utf8();
        std::string want;
        size_t in_pos = 0, out_pos = 0;
        while (in_pos < src.size()) {
            size_t nl = src.find('\x25', in_pos + 4096);
            nl = nl == std::string::npos ? src.size() : nl + 1;
            size_t end = f.size();
            if (nl < src.size()) {
                end = out_pos;
                for (auto i = src.begin() + in_pos; i != src.begin() + nl; ++i)
                    if (*i == '\x25') end = f.find('\n', end) + 1;
            }
            want.append(f, out_pos, end - out_pos);
            want += extra_out;
            out_pos = end;
            in_pos = nl;
        }
        ASSERT_GT(input().size(), src.size());
        EXPECT_TRUE(expected[0] == want) << "single-threaded substituting output is wrong";
        EXPECT_TRUE(expected[4] == want);
    }

    std::vector<std::vector<std::string>> outs(kThreads,
                                               std::vector<std::string>(kConvertersPerThread));
    std::vector<std::vector<std::string>> errors(kThreads,
                                                 std::vector<std::string>(kConvertersPerThread));
    std::latch start(kThreads);
    std::vector<std::thread> threads;
    for (int t = 0; t < kThreads; ++t) {
        threads.emplace_back([&, t] {
            std::vector<std::unique_ptr<Stream>> mine;
            for (int c = 0; c < kConvertersPerThread; ++c)
                mine.push_back(std::make_unique<Stream>(
                    kConfigs[(t * kConvertersPerThread + c) % kConfigCount]));
            start.arrive_and_wait();
            // Take turns, a call each, until all are done.
            for (bool any = true; any;) {
                any = false;
                for (auto& s : mine)
                    if (s->ok() && s->step()) any = true;
            }
            for (int c = 0; c < kConvertersPerThread; ++c) {
                outs[t][c] = mine[c]->out();
                errors[t][c] = mine[c]->ok() ? mine[c]->error() : "open failed";
            }
        });
    }
    for (auto& th : threads) th.join();

    for (int t = 0; t < kThreads; ++t) {
        for (int c = 0; c < kConvertersPerThread; ++c) {
            const size_t k = (t * kConvertersPerThread + c) % kConfigCount;
            SCOPED_TRACE("thread " + std::to_string(t) + ", converter " + std::to_string(c) +
                         ", config " + std::to_string(k));
            EXPECT_EQ(errors[t][c], "");
            EXPECT_EQ(outs[t][c].size(), expected[k].size());
            EXPECT_TRUE(outs[t][c] == expected[k]) << "output differs from the single-threaded one";
        }
    }
}

TEST(ReliabilityThreads, WholeBufferCallsInManyThreadsMatchOneThread) {
    const std::string& in = fixture_cp935();
    struct Case {
        size_t offset, length, room;
        int flags;
    };
    // Slices that start and end anywhere (mid-character too), rooms that run
    // out, and the whole fixture.
    const Case cases[] = {
        {0, in.size(), 4 * in.size(), 0},
        {1, 50000, 200000, BHV_SUBSTITUTE_INVALID},
        {12345, 9999, 100, 0},
        {777, 30001, 120000, BHV_SUBSTITUTE_INVALID | BHV_SKIP_NUL},
    };
    struct Result {
        size_t ret, in_left, out_left;
        int err;
        std::string out;
        bool operator==(const Result&) const = default;
    };
    auto run = [&](const Case& c) {
        std::vector<char> out(c.room);
        size_t in_left = c.length, out_left = c.room;
        errno = 0;
        const size_t r =
            _icv_iconvstr(in.data() + c.offset, &in_left, out.data(), &out_left, c.flags);
        const int err = r == static_cast<size_t>(-1) ? errno : 0;
        return Result{r, in_left, out_left, err, std::string(out.data(), c.room - out_left)};
    };
    std::vector<Result> expected;
    for (const Case& c : cases) expected.push_back(run(c));
    EXPECT_TRUE(expected[0].out == fixture_utf8());
    EXPECT_EQ(expected[2].err, E2BIG);

    constexpr int kRounds = 3;
    std::vector<std::vector<Result>> got(kThreads);
    std::latch start(kThreads);
    std::vector<std::thread> threads;
    for (int t = 0; t < kThreads; ++t) {
        threads.emplace_back([&, t] {
            start.arrive_and_wait();
            for (int r = 0; r < kRounds; ++r)
                for (size_t k = 0; k < std::size(cases); ++k)
                    got[t].push_back(run(cases[(k + t) % std::size(cases)]));
        });
    }
    for (auto& th : threads) th.join();
    for (int t = 0; t < kThreads; ++t) {
        ASSERT_EQ(got[t].size(), kRounds * std::size(cases));
        for (size_t i = 0; i < got[t].size(); ++i) {
            const size_t k = (i % std::size(cases) + t) % std::size(cases);
            SCOPED_TRACE("thread " + std::to_string(t) + ", case " + std::to_string(k));
            EXPECT_TRUE(got[t][i] == expected[k]);
        }
    }
}

}  // namespace
