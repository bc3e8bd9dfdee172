/*
 * Gives the end-to-end tests two modules to convert with and a caller that drives a converter in
 * small steps. In drive, input moves from the caller's string into a buffer, the unconsumed rest
 * stays in front of the next piece, and output gathers in the result. The loop ends when the input
 * is used up or at the first broken rule; only a clean run goes on to the flush.
 */
#include "e2e_support.h"

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <sstream>
#include <vector>

#include "IBM-CP935.h"
#include "UTF-8.h"
#include "encoding_common.h"
#include "iconv_common_impl.h"
#include "descriptor_loop.h"

namespace e2e {

using test_core::hex;
using test_core::read_file;

std::shared_ptr<const icvhost::Module> module() {
    // A local static is initialised once, at the first call, even when threads arrive together; an
    // initialisation that throws is tried again by the next call.
    static const std::shared_ptr<const icvhost::Module> m =
        icvhost::Module::load(CP935_DECODE_MODULE_PATH);
    return m;
}

std::shared_ptr<const icvhost::Module> descriptor_loop_module() {
    // Filled on each call, but only the first call's table reaches bind, because the static below
    // is initialised once.
    icvhost::EntryPoints e;
    e.open = descriptor_loop::open;
    e.open_attr = descriptor_loop::open_attr;
    // Only the entry points that create a converter are replaced. The descriptors stored in the
    // record select the loop, so close, iconv and iconvctl are the module's own.
    e.close = _icv_close;
    e.iconv = _icv_iconv;
    e.iconvctl = _icv_iconvctl;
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
    // Starts the dump up to 8 bytes before the difference: one at byte 20 shows bytes 12 to 35 of
    // each string, one at byte 5 starts at 0.
    const size_t from = at >= 8 ? at - 8 : 0;
    os << "got " << got.size() << " bytes, want " << want.size() << "; first difference at byte "
       << at << ": got [" << hex(got.substr(std::min(from, got.size()), 24)) << "], want ["
       << hex(want.substr(std::min(from, want.size()), 24)) << "] (from byte " << from << ")";
    return os.str();
}

namespace {

// Calls in a row that may neither consume nor write. E2BIG retries count too: from a planned room
// of 0, the 65th such call has 64 bytes and ends the drive if it still gets nowhere.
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
    const auto iconv = conv.module().entry().iconv;

    auto fail = [&](const std::string& what) {
        std::ostringstream os;
        os << "call " << r.calls << " (input offset " << (fed - pending.size()) << "): " << what;
        r.failure = os.str();
    };

    for (;;) {
        if (need_input) {
            // Empty input gets here at once and goes straight to the flush. Bytes still pending
            // can no longer be completed by another piece, so they fail the drive.
            if (fed == input.size()) {
                if (!pending.empty())
                    fail("input ends with " + std::to_string(pending.size()) +
                         " unconsumed bytes: " + hex(pending));
                break;
            }
            size_t n = plan.piece(r.calls);
            // A piece of 0 becomes 1, or the loop would offer the same bytes again; a large one is
            // cut to what is left, which is at least 1 here.
            n = std::clamp<size_t>(n, 1, input.size() - fed);
            // pending is a view into store, so its bytes go through a temporary before store is
            // overwritten. The view is set anew only after the append, which may move the buffer.
            store = std::string(pending);
            store.append(input.substr(fed, n));
            pending = store;
            fed += n;
            need_input = false;
        }

        const size_t room = grown_room != 0 ? grown_room : plan.room(r.calls);
        // Nothing is written past what the call reports, even inside the room.
        const test_core::Call k = test_core::checked_call(
            iconv, conv.handle(), pending.data(), pending.size(), room, test_core::kGuard, true);
        const size_t consumed = k.consumed;
        const size_t written = k.written;
        if (!k.fault.empty()) {
            ++r.calls;
            fail(k.fault + " (room " + std::to_string(room) + ")");
            break;
        }
        // Done before the result is examined, because a call that fails may have converted some
        // input first, and those bytes are not offered again.
        r.out += k.out;
        pending.remove_prefix(consumed);
        ++r.calls;

        if (k.ret != test_core::kFailed) {
            if (k.ret != 0) {
                fail("success returned " + std::to_string(k.ret) + ", not 0");
                break;
            }
            need_input = true;
        } else if (k.err == E2BIG) {
            ++r.e2big;
            if (written == 0) {
                ++r.e2big_empty;
                // When not even the first character fits, the input must stay untouched, so that
                // the retry with more room sees the same bytes.
                if (consumed != 0) {
                    fail("E2BIG wrote nothing but consumed " + std::to_string(consumed) + " bytes");
                    break;
                }
            }
        } else if (k.err == EINVAL) {
            ++r.einval;
            r.max_carry = std::max(r.max_carry, pending.size());
            need_input = true;
        } else {
            fail(std::string("unexpected error ") + std::strerror(k.err) + " at [" +
                 hex(pending.substr(0, std::min<size_t>(8, pending.size()))) + "]");
            break;
        }

        // A character of 3 output bytes with a planned room of 1 is tried with 1, 2 and 3 bytes;
        // once it is written, the plan sets the room again.
        if (k.ret == test_core::kFailed && k.err == E2BIG && written == 0) grown_room = room + 1;
        else if (written > 0) grown_room = 0;

        if (consumed > 0 || written > 0) {
            stall = 0;
        } else if (++stall > kMaxStall) {
            fail("no progress in " + std::to_string(kMaxStall) + " calls");
            break;
        }
    }

    // Skipped after a failure, which keeps the first fault as the reported one. The null input
    // asks iconv for whatever returns the output to its initial state.
    if (r.failure.empty()) {
        const test_core::Call f = test_core::checked_call(iconv, conv.handle(), nullptr, 0, 16);
        if (!f.fault.empty()) r.failure = "flush: " + f.fault;
        else if (f.ret == test_core::kFailed)
            r.failure = std::string("flush failed: ") + std::strerror(f.err);
        else r.out += f.out;
    }
    return r;
}

}  // namespace e2e
