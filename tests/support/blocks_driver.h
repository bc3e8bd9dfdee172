// fuzz_blocks: iconv935's block conversion of a regular file
// (cli/src/blocks.h, convert_file_in_blocks) against the stream that -j 1
// uses, for the behaviour words the CLI gives it: the same output, status,
// error offset, line and bytes. The input is an in-memory file (the text
// repeated, so that there are several blocks); the output an in-memory file
// written at offsets (mapped from 4 threads on) after bytes already there,
// or in order through the sink (a file opened for appending, or a device).
#pragma once

#include <fcntl.h>
#include <sys/mman.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdint>
#include <optional>
#include <string>

#include "blocks.h"
#include "icvhost/host.h"
#include "icvhost/stream.h"
#include "split_driver.h"

namespace rel {

namespace blocks_detail {

// The CLI's words for a block conversion (-c is streamed instead): the
// module's bits for the blocks, and for the stream its converter's bits and
// illegal_bits.
struct BlockWord {
    const char* name;
    int block_bits;
    int conv_bits;
    int illegal_bits;
};
inline constexpr int kRestore = icvhost::kIllegalRestore | icvhost::kNonIdRestore;
inline constexpr int kHex = icvhost::kIllegalHex | icvhost::kNonIdHex;
inline const BlockWord kBlockWords[] = {
    {"(none)", 0, 0, 0},
    {"--substitute", icvhost::kSubstituteInvalid, 0, icvhost::kSubstituteInvalid},
    {"--hex", kHex, icvhost::kNonIdHex, icvhost::kIllegalHex},
    {"--restore", kRestore, kRestore, 0},
    {"--substitute --restore", kRestore | icvhost::kSubstituteInvalid, kRestore,
     icvhost::kSubstituteInvalid},
    {"--hex --restore", kRestore | kHex, kRestore | icvhost::kNonIdHex, icvhost::kIllegalHex},
};

inline std::optional<int> bits_or_default(int bits) {
    return bits != 0 ? std::optional<int>(bits) : std::nullopt;
}

struct Fd {
    int fd = -1;
    ~Fd() {
        if (fd >= 0) ::close(fd);
    }
};

inline std::string read_all(int fd) {
    std::string s;
    char buf[65536];
    ssize_t n;
    off_t at = 0;
    while ((n = ::pread(fd, buf, sizeof buf, at)) > 0) {
        s.append(buf, static_cast<size_t>(n));
        at += n;
    }
    return s;
}

}  // namespace blocks_detail

// Input: byte 0 the direction (bit 0: encoding) and the output (bits 1-2:
// an in-memory file written at offsets, the same opened for appending, or
// /dev/null through the sink); byte 1 the word (modulo the CLI's words);
// byte 2 the threads (0 to 15; 0 is one per core); byte 3 how many times
// the text is repeated (1 to 256) and byte 4 the bytes already in the
// output file (0 to 255); the rest the text.
inline std::string check_blocks(const uint8_t* data, size_t size) {
    using namespace blocks_detail;
    if (size < 5) return {};
    const bool encode = data[0] & 1;
    const unsigned output = (data[0] >> 1) & 3;
    const BlockWord& word = kBlockWords[data[1] % (sizeof kBlockWords / sizeof kBlockWords[0])];
    const unsigned jobs = data[2] % 16;
    const size_t repeat = size_t(data[3]) + 1;
    const std::string before(data[4], '\x5a');
    std::string in;
    for (size_t i = 0; i < repeat; ++i) in.append(reinterpret_cast<const char*>(data) + 5, size - 5);
    const auto& mod = split_detail::module(encode);
    const std::string newline = encode ? std::string("\n") : std::string("\x25\x15", 2);

    // -j 1: the stream.
    std::string want;
    icvhost::StreamStatus want_status;
    icvhost::StreamError want_error;
    {
        icvhost::Converter conv = icvhost::Converter::open(mod, bits_or_default(word.conv_bits));
        icvhost::StreamOptions so;
        so.illegal_bits = word.illegal_bits;
        so.newline_bytes = newline;
        icvhost::StreamConverter stream(
            conv,
            [&](const char* d, size_t n) {
                want.append(d, n);
                return true;
            },
            so);
        want_status = stream.feed(in.data(), in.size());
        if (want_status == icvhost::StreamStatus::kOk) want_status = stream.finish();
        want_error = stream.error();
    }

    Fd input{static_cast<int>(::memfd_create("fuzz_blocks_in", 0))};
    if (input.fd < 0) return "memfd_create: " + std::to_string(errno);
    for (size_t at = 0; at < in.size();) {
        const ssize_t n = ::write(input.fd, in.data() + at, in.size() - at);
        if (n <= 0) return "write: " + std::to_string(errno);
        at += static_cast<size_t>(n);
    }
    Fd out;
    if (output == 0 || output == 1) {
        out.fd = static_cast<int>(::memfd_create("fuzz_blocks_out", 0));
        if (out.fd < 0 || ::write(out.fd, before.data(), before.size()) !=
                              static_cast<ssize_t>(before.size()))
            return "output file: " + std::to_string(errno);
        if (output == 1) ::fcntl(out.fd, F_SETFL, ::fcntl(out.fd, F_GETFL) | O_APPEND);
    } else {
        out.fd = ::open("/dev/null", O_WRONLY | O_CLOEXEC);
        if (out.fd < 0) return "/dev/null: " + std::to_string(errno);
    }
    std::string sunk;
    bool opened = false;
    uint64_t restream_skip = 0;  // a failed block write; memory files never fail
    const std::optional<icvhost::StreamError> e = convert_file_in_blocks(
        mod, bits_or_default(word.block_bits), input.fd, jobs, newline,
        [&] {
            opened = true;
            return out.fd;
        },
        [&](const char* d, size_t n) {
            if (output == 1 && ::write(out.fd, d, n) != static_cast<ssize_t>(n)) return false;
            sunk.append(d, n);
            return true;
        },
        restream_skip, {});
    const std::string where = std::string(encode ? " encoding" : " decoding") + ", " + word.name +
                              ", " + std::to_string(jobs) + " jobs, output " +
                              std::to_string(output) + ", text x" + std::to_string(repeat) + " " +
                              split_detail::show(std::string(reinterpret_cast<const char*>(data) +
                                                                 5,
                                                             size - 5));
    if (!e) return "not converted in blocks" + where;
    std::string got = sunk;
    if (output == 0 || output == 1) {
        const std::string file = read_all(out.fd);
        if (file.compare(0, before.size(), before) != 0)
            return "the bytes before the output changed" + where;
        got = file.substr(before.size());
        if (output == 0 && !sunk.empty()) return "an output file got output through the sink" + where;
    }
    if (!opened && !want.empty()) return "output not opened" + where;
    if (e->status != want_status)
        return "status " + std::to_string(int(e->status)) + ", stream " +
               std::to_string(int(want_status)) + where;
    if (got != want)
        return "output " + split_detail::show(got) + " (" + std::to_string(got.size()) +
               " bytes), stream " + split_detail::show(want) + " (" + std::to_string(want.size()) +
               " bytes)" + where;
    if (want_status != icvhost::StreamStatus::kOk &&
        (e->err != want_error.err || e->offset != want_error.offset ||
         e->line != want_error.line || e->bytes != want_error.bytes))
        return "error " + std::to_string(e->err) + " at " + std::to_string(e->offset) + "/" +
               std::to_string(e->line) + " " + split_detail::show(e->bytes) + ", stream " +
               std::to_string(want_error.err) + " at " + std::to_string(want_error.offset) + "/" +
               std::to_string(want_error.line) + " " + split_detail::show(want_error.bytes) + where;
    return {};
}

}  // namespace rel
