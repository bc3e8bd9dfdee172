#include "e2e_support.h"

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <sstream>
#include <vector>

#include "descriptor_loop.h"

namespace e2e {

using test_core::hex;
using test_core::read_file;

std::shared_ptr<const icvhost::Module> module() {
    static const std::shared_ptr<const icvhost::Module> m =
        icvhost::Module::load(CP935_MODULE_PATH);
    return m;
}

std::shared_ptr<const icvhost::Module> descriptor_loop_module() {
    icvhost::EntryPoints e;
    e.open = []() -> void* { return descriptor_loop::open(); };
    e.open_attr = [](int flags, void* reserved) -> void* {
        return descriptor_loop::open_attr(flags, reserved);
    };
    e.close = [](void* cd) { _icv_close(static_cast<conv_state*>(cd)); };
    e.iconv = [](void* cd, const char** inbuf, size_t* inleft, char** outbuf, size_t* outleft) {
        return _icv_iconv(static_cast<conv_state*>(cd), inbuf, inleft, outbuf, outleft);
    };
    e.iconvctl = [](void* cd, int request, void* arg) {
        return _icv_iconvctl(static_cast<conv_state*>(cd), request, arg);
    };
    e.iconvstr = descriptor_loop::iconvstr;
    static const std::shared_ptr<const icvhost::Module> m =
        icvhost::Module::bind(e, "IBM-CP935%UTF-8 (descriptor loop)");
    return m;
}

std::shared_ptr<const icvhost::Module> module(Loop loop) {
    return loop == Loop::kDirect ? module() : descriptor_loop_module();
}

const char* loop_name(Loop loop) {
    return loop == Loop::kDirect ? "LoadedModule" : "DescriptorLoop";
}

std::ostream& operator<<(std::ostream& os, Loop loop) { return os << loop_name(loop); }

size_t first_difference(std::string_view a, std::string_view b) {
    const size_t n = std::min(a.size(), b.size());
    for (size_t i = 0; i < n; ++i)
        if (a[i] != b[i]) return i;
    return a.size() == b.size() ? std::string_view::npos : n;
}

std::string describe_difference(std::string_view got, std::string_view want) {
    const size_t at = first_difference(got, want);
    if (at == std::string_view::npos) return "equal";
    std::ostringstream os;
    const size_t from = at >= 8 ? at - 8 : 0;
    os << "got " << got.size() << " bytes, want " << want.size() << "; first difference at byte "
       << at << ": got [" << hex(got.substr(std::min(from, got.size()), 24)) << "], want ["
       << hex(want.substr(std::min(from, want.size()), 24)) << "] (from byte " << from << ")";
    return os.str();
}

namespace {

constexpr size_t kGuard = 16;
constexpr char kGuardByte = static_cast<char>(0xA5);
constexpr size_t kMaxStall = 64;

}  // namespace

DriveResult drive(icvhost::Converter& conv, std::string_view input, const Plan& plan) {
    DriveResult r;
    std::string store;         // the caller's input buffer
    std::string_view pending;  // bytes of it given to the converter and not yet consumed
    size_t fed = 0;            // bytes of input moved into pending
    bool need_input = true;
    size_t grown_room = 0;  // room after an E2BIG call that wrote nothing (0: none)
    size_t stall = 0;
    std::vector<char> outbuf;

    auto fail = [&](const std::string& what) {
        std::ostringstream os;
        os << "call " << r.calls << " (input offset " << (fed - pending.size()) << "): " << what;
        r.failure = os.str();
    };

    for (;;) {
        if (need_input) {
            if (fed == input.size()) {
                if (!pending.empty())
                    fail("input ends with " + std::to_string(pending.size()) +
                         " unconsumed bytes: " + hex(pending));
                break;
            }
            size_t n = plan.piece(r.calls);
            n = std::clamp<size_t>(n, 1, input.size() - fed);
            store = std::string(pending);
            store.append(input.substr(fed, n));
            pending = store;
            fed += n;
            need_input = false;
        }

        const size_t room = grown_room != 0 ? grown_room : plan.room(r.calls);
        outbuf.assign(room + kGuard, kGuardByte);
        const char* in = pending.data();
        size_t inleft = pending.size();
        char* out = outbuf.data();
        size_t outleft = room;
        const icvhost::Result res = conv.convert(in, inleft, out, outleft);

        const size_t consumed = static_cast<size_t>(in - pending.data());
        const size_t written = static_cast<size_t>(out - outbuf.data());
        std::ostringstream what;
        if (consumed > pending.size() || inleft != pending.size() - consumed)
            what << "input pointer moved " << consumed << " but count says "
                 << (pending.size() - inleft) << "; ";
        if (written > room || outleft != room - written)
            what << "output pointer moved " << written << " but count says " << (room - outleft)
                 << " (room " << room << "); ";
        for (size_t i = written; i < outbuf.size(); ++i)
            if (outbuf[i] != kGuardByte) {
                what << "byte " << i << " written past the " << written << " reported (room "
                     << room << "); ";
                break;
            }
        if (!what.str().empty()) {
            ++r.calls;
            fail(what.str());
            break;
        }
        r.out.append(outbuf.data(), written);
        pending.remove_prefix(consumed);
        ++r.calls;

        if (res.ok()) {
            if (res.ret != 0) {
                fail("success returned " + std::to_string(res.ret) + ", not 0");
                break;
            }
            if (!pending.empty()) {
                fail("success with " + std::to_string(pending.size()) + " bytes unconsumed");
                break;
            }
            need_input = true;
        } else if (res.err == E2BIG) {
            ++r.e2big;
            if (pending.empty()) {
                fail("E2BIG with all input consumed");
                break;
            }
            if (written == 0) {
                ++r.e2big_empty;
                if (consumed != 0) {
                    fail("E2BIG wrote nothing but consumed " + std::to_string(consumed) + " bytes");
                    break;
                }
            }
        } else if (res.err == EINVAL) {
            ++r.einval;
            if (pending.empty()) {
                fail("EINVAL with all input consumed");
                break;
            }
            r.max_carry = std::max(r.max_carry, pending.size());
            need_input = true;
        } else {
            fail(std::string("unexpected error ") + std::strerror(res.err) + " at [" +
                 hex(pending.substr(0, std::min<size_t>(8, pending.size()))) + "]");
            break;
        }

        if (!res.ok() && res.err == E2BIG && written == 0) grown_room = room + 1;
        else if (written > 0) grown_room = 0;

        if (consumed > 0 || written > 0) {
            stall = 0;
        } else if (++stall > kMaxStall) {
            fail("no progress in " + std::to_string(kMaxStall) + " calls");
            break;
        }
    }

    if (r.failure.empty()) {
        char tail[kGuard];
        char* out = tail;
        size_t outleft = sizeof(tail);
        const icvhost::Result f = conv.flush(out, outleft);
        if (!f.ok()) r.failure = std::string("flush failed: ") + std::strerror(f.err);
        else r.out.append(tail, static_cast<size_t>(out - tail));
    }
    return r;
}

}  // namespace e2e
