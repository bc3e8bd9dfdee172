// The stream's newline swap on either side of a conversion and records
// through the host library, shown with a converter that copies its input, so
// that every byte the stream changes is visible.
#include <gtest/gtest.h>

#include <cerrno>
#include <cstring>
#include <string>

#include "icvhost/host.h"
#include "icvhost/records.h"
#include "icvhost/stream.h"

namespace {

int g_behavior = 0;
char g_handle;

conv_state* copy_open() { return reinterpret_cast<conv_state*>(&g_handle); }
conv_state* copy_open_attr(int, void*) { return copy_open(); }
void copy_close(conv_state*) {}
size_t copy_iconv(conv_state*, const char** in, size_t* inleft, char** out, size_t* outleft) {
    if (in == nullptr || *in == nullptr) return 0;
    const size_t n = *inleft < *outleft ? *inleft : *outleft;
    std::memcpy(*out, *in, n);
    *in += n;
    *inleft -= n;
    *out += n;
    *outleft -= n;
    if (*inleft > 0) {
        errno = E2BIG;
        return static_cast<size_t>(-1);
    }
    return 0;
}
int copy_iconvctl(conv_state*, int request, void* arg) {
    if (request == icvhost::kGetBehavior) *static_cast<int*>(arg) = g_behavior;
    if (request == icvhost::kSetBehavior) g_behavior = *static_cast<int*>(arg);
    return 0;
}
size_t copy_iconvstr(const char*, size_t*, char*, size_t*, int) { return 0; }

icvhost::Converter copier() {
    icvhost::EntryPoints e;
    e.open = copy_open;
    e.open_attr = copy_open_attr;
    e.close = copy_close;
    e.iconv = copy_iconv;
    e.iconvctl = copy_iconvctl;
    e.iconvstr = copy_iconvstr;
    return icvhost::Converter::open(icvhost::Module::bind(e, "COPY%COPY"));
}

icvhost::Sink append_to(std::string& out) {
    return [&out](const char* d, size_t n) {
        out.append(d, n);
        return true;
    };
}

std::string through(const std::string& input, icvhost::NewlineSwap side, size_t piece) {
    icvhost::Converter conv = copier();
    icvhost::StreamOptions opt;
    opt.piece_size = piece;
    opt.output_size = 16;
    opt.newline_swap = side;
    std::string out;
    icvhost::StreamConverter s(conv, append_to(out), opt);
    EXPECT_EQ(s.feed(input.data(), input.size()), icvhost::StreamStatus::kOk);
    EXPECT_EQ(s.finish(), icvhost::StreamStatus::kOk);
    return out;
}

TEST(HostNewline, SwapsNlAndLfInSingleByteModeOnEitherSide) {
    // Single-byte 0x15/0x25 swap; between SO and SI they stay, across pieces
    // of any size and output buffers that fill.
    const std::string input = std::string("\x15\x25\xc1\x0e\x15\x25\x4a\xd2\x0f\x15", 10) +
                              std::string(40, '\x25') + "\x0e\x25";
    std::string expected = std::string("\x25\x15\xc1\x0e\x15\x25\x4a\xd2\x0f\x25", 10) +
                           std::string(40, '\x15') + "\x0e\x25";
    for (auto side : {icvhost::NewlineSwap::kInput, icvhost::NewlineSwap::kOutput}) {
        for (size_t piece = 1; piece <= input.size(); ++piece) {
            EXPECT_EQ(through(input, side, piece), expected) << piece;
            EXPECT_EQ(through(input, icvhost::NewlineSwap::kNone, piece), input);
        }
    }
}

TEST(HostNewline, RecordLineEndsGoThroughTheOutputSwap) {
    // A record's line end is written as the converter would write it, so a
    // code page 935 target gets the chosen one.
    icvhost::Converter conv = copier();
    icvhost::StreamOptions opt;
    opt.newline_swap = icvhost::NewlineSwap::kOutput;
    opt.newline_bytes.clear();
    std::string out;
    icvhost::StreamConverter s(conv, append_to(out), opt);
    icvhost::RecordOptions ro;
    ro.length = 3;
    ro.newline = "\x25";
    icvhost::RecordConverter records(s, ro);
    const std::string input = "\xc1\x15\xc2\x0e\x4a\xd2";
    EXPECT_EQ(records.feed(input.data(), input.size()), icvhost::RecordStatus::kShiftOpen);
    EXPECT_EQ(out, "\xc1\x25\xc2\x15\x0e\x4a\xd2\x15")
        << "the second record starts in single-byte mode";
    EXPECT_EQ(records.error().record, 2u);
    EXPECT_EQ(records.error().offset, 3u);
}

}  // namespace
