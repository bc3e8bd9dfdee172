/*
 * Converts one input and then flushes, returning both results in the same Run fields whichever
 * loop did the work, so that tests can compare the loops directly. The module path goes through
 * the host library's converter, the other through an engine record set up by hand.
 */
#include "encode_support.h"

#include <cerrno>
#include <optional>

#include "IBM-CP935-encode.h"
#include "UTF-8.h"
#include "descriptor_loop.h"
#include "engine_support.h"

namespace encode_test {

std::shared_ptr<const icvhost::Module> module() {
    static const std::shared_ptr<const icvhost::Module> m =
        icvhost::Module::load(CP935_ENCODE_MODULE_PATH);
    return m;
}

const char* name_of(Loop loop) { return loop == Loop::module ? "module" : "descriptor loop"; }

namespace {

Run run_module(const std::shared_ptr<const icvhost::Module>& m, int flags, std::string_view in,
               size_t room) {
    // Negative flags become an empty optional, which keeps an open without flags distinct from one
    // with flags 0.
    icvhost::Converter conv =
        icvhost::Converter::open(m, flags >= 0 ? std::optional<int>(flags) : std::optional<int>());
    Run r;
    std::string buf(room, '\0');
    const char* ip = in.data();
    size_t inleft = in.size();
    char* op = buf.data();
    size_t outleft = room;
    const icvhost::Result res = conv.convert(ip, inleft, op, outleft);
    r.ret = res.ret;
    r.err = res.err;
    r.consumed = in.size() - inleft;
    // outleft counts down from room: with 256 bytes of room and 250 left, the output is the first
    // 6.
    r.out = buf.substr(0, room - outleft);
    std::string tail(16, '\0');
    op = tail.data();
    outleft = tail.size();
    const icvhost::Result f = conv.flush(op, outleft);
    r.flush_err = f.err;
    r.tail = tail.substr(0, tail.size() - outleft);
    return r;
}

}  // namespace

Run run(Loop loop, int flags, std::string_view in, size_t room, const char* translit_path) {
    if (loop == Loop::module) return run_module(module(), flags, in, room);
    engine_test::Converter c(&utf8_desc, descriptor_loop::target(&cp935_encode_desc));
    // Must be set before the open below. The record has no form without flags, so negative ones
    // become 0.
    c.st->behavior = flags >= 0 ? static_cast<uint32_t>(flags) : 0;
    Run r;
    // Any result but 1 is reported as ENOMEM, with nothing converted or flushed.
    if (c.open(translit_path) != 1) {
        r.err = ENOMEM;
        return r;
    }
    const engine_test::Result res = c.convert(in, room);
    r.out = res.out;
    r.ret = res.ret;
    r.err = res.err;
    r.consumed = res.consumed;
    const engine_test::Result f = c.flush(16);
    r.tail = f.out;
    r.flush_err = f.err;
    return r;
}

Run convert_all(const std::shared_ptr<const icvhost::Module>& m, std::string_view in, int flags) {
    // Room grows with the input, 104 bytes for 10, and is still 64 for an empty one.
    return run_module(m, flags, in, 4 * in.size() + 64);
}

}  // namespace encode_test
