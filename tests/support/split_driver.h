// fuzz_splitter: the host library's block splitter against one call, in both
// directions. Whatever the input, the cuts, the threads and the behaviour,
// split_convert must give the bytes of one _icv_iconv call over the whole
// input followed by the flush (after an error too, as a stream ends), the same
// error, and the offset one call stops at; with write_at the same bytes at
// their offsets.
#pragma once

#include <cerrno>
#include <cstdint>
#include <cstring>
#include <mutex>
#include <optional>
#include <string>

#include "icvhost/drive.h"
#include "icvhost/host.h"
#include "icvhost/split.h"

namespace rel {

namespace split_detail {

inline const std::shared_ptr<const icvhost::Module>& module(bool encode) {
    static const auto decoder = icvhost::Module::load(CP935_DECODE_MODULE_PATH);
    static const auto encoder = icvhost::Module::load(CP935_ENCODE_MODULE_PATH);
    return encode ? encoder : decoder;
}

// The behaviour words checked (nullopt: the module's default, _icv_open).
inline const std::optional<int> kBehaviours[] = {
    std::nullopt,
    icvhost::kIllegalDiscard,
    icvhost::kSubstituteInvalid,
    icvhost::kIllegalHex,
    icvhost::kIllegalRestore | icvhost::kNonIdRestore,
    icvhost::kIllegalRestore | icvhost::kIllegalHex,
    icvhost::kIllegalRestore | icvhost::kSubstituteInvalid | icvhost::kNonIdHex,
    icvhost::kSkipNul | icvhost::kIllegalDiscard,
    icvhost::kNonIdDiscard,
    icvhost::kNonIdHex | icvhost::kIllegalDiscard,
    // The CLI's words for --substitute --restore, --hex --restore and --hex
    // (--restore and --substitute are above).
    icvhost::kIllegalRestore | icvhost::kNonIdRestore | icvhost::kSubstituteInvalid,
    icvhost::kIllegalRestore | icvhost::kNonIdRestore | icvhost::kIllegalHex | icvhost::kNonIdHex,
    icvhost::kIllegalHex | icvhost::kNonIdHex,
};

inline std::string show(const std::string& s) {
    static const char digits[] = "0123456789abcdef";
    std::string h;
    for (unsigned char c : s.substr(0, 96)) {
        h += digits[c >> 4];
        h += digits[c & 15];
    }
    return s.size() > 96 ? h + "..." : h;
}

// One call with room for everything (the host's bound of the output), then
// the flush: what the splitter and the host's driving routines must give.
struct OneCall {
    std::string out;
    size_t consumed = 0;
    int err = 0;
};
inline OneCall one_call(const std::shared_ptr<const icvhost::Module>& mod,
                        std::optional<int> behavior, const std::string& in) {
    auto conv = icvhost::Converter::open(mod, behavior);
    const icvhost::Direction d = mod->direction().value_or(icvhost::Direction::kDecode);
    std::string out(icvhost::max_output(d, in.size(), behavior.value_or(0)), '\0');
    const char* ip = in.data();
    size_t il = in.size();
    char* op = out.data();
    size_t ol = out.size();
    const icvhost::Result r = conv.convert(ip, il, op, ol);
    conv.flush(op, ol);
    out.resize(out.size() - ol);
    return {out, in.size() - il, r.err};
}

}  // namespace split_detail

// Input: byte 0 the direction (bit 0), whether write_at takes the output
// (bit 1) and the threads (bits 2-4, 1 to 8); byte 1 the block size (1 to
// 256); byte 2 the behaviour; the rest the text.
inline std::string check_splitter(const uint8_t* data, size_t size) {
    using namespace split_detail;
    if (size < 3) return {};
    const bool encode = data[0] & 1;
    const bool positional = data[0] & 2;
    const unsigned threads = 1 + ((data[0] >> 2) & 7);
    const size_t block = size_t(data[1]) + 1;
    const std::optional<int> behavior =
        kBehaviours[data[2] % (sizeof kBehaviours / sizeof kBehaviours[0])];
    const int bhv = behavior.value_or(-1);
    const std::string in(reinterpret_cast<const char*>(data) + 3, size - 3);
    const auto& mod = module(encode);

    const OneCall ref = one_call(mod, behavior, in);
    const std::string& want = ref.out;
    const size_t want_offset = ref.consumed;

    icvhost::SplitOptions o;
    o.threads = threads;
    o.block_size = block;
    o.behavior = behavior;
    std::string got;
    std::mutex m;
    if (positional) {
        o.parallel_writes = threads;
        o.write_at = [&](const char* d, size_t n, uint64_t at) {
            std::lock_guard<std::mutex> lock(m);
            if (got.size() < at + n) got.resize(at + n, '\xEE');
            std::memcpy(got.data() + at, d, n);
            return true;
        };
    }
    const icvhost::SplitResult s = icvhost::split_convert(
        mod, in.data(), in.size(),
        [&](const char* d, size_t n) {
            got.append(d, n);
            return true;
        },
        o);
    const std::string where = std::string(encode ? " encoding" : " decoding") + ", " +
                              std::to_string(threads) + " threads, block " + std::to_string(block) +
                              ", behaviour " + std::to_string(bhv) + ", text " + show(in);
    if (s.status != (ref.err ? icvhost::SplitStatus::kError : icvhost::SplitStatus::kOk))
        return "status " + std::to_string(int(s.status)) + " for errno " + std::to_string(ref.err) +
               where;
    if (s.err != ref.err)
        return "errno " + std::to_string(s.err) + ", one call " + std::to_string(ref.err) + where;
    if (ref.err && s.offset != want_offset)
        return "offset " + std::to_string(s.offset) + ", one call " + std::to_string(want_offset) +
               where;
    if (s.written != got.size())
        return "written " + std::to_string(s.written) + " but " + std::to_string(got.size()) +
               " bytes came" + where;
    if (got != want) return "output " + show(got) + ", one call " + show(want) + where;
    return {};
}

}  // namespace rel
