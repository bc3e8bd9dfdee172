/*
 * Drives a character converter through test rows and scripts, and compares the output bytes, errno
 * and bytes consumed with what is expected. Checked owns one open converter, and the runners below
 * reach the converter through it. check_row feeds a row to run_pieces whole and in many cuts, each
 * time with a new converter, while run_scenario keeps one converter for all its steps so that
 * state carries over. run_resuming acts as a caller that recovers from errors and goes on, and
 * run_whole does the same input in one call. Mismatches are reported as non-fatal test failures,
 * so a run continues after one.
 */
#include "behav_support.h"

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <cstring>

#include "descriptor_loop.h"
#include "encoding_common.h"

namespace behav {

namespace {

// kAll is resolved to n first, so for a 3-byte input an expectation of kAll and one of 3 count as
// equal.
bool same(const Expect& a, const Expect& b, size_t n) {
    const size_t ca = a.consumed == kAll ? n : a.consumed;
    const size_t cb = b.consumed == kAll ? n : b.consumed;
    return a.out == b.out && a.err == b.err && ca == cb;
}

std::string split_label(const std::vector<size_t>& s) {
    if (s.empty()) return "whole";
    if (s.size() == 1 && s[0] == kEvery) return "every byte its own piece";
    std::string l = "split at";
    for (size_t p : s) l += " " + std::to_string(p);
    return l;
}

// For n = 4 this gives 1, 2, 3; for n of 0 or 1 there is nowhere to cut and the list is empty.
std::vector<size_t> every_byte(size_t n) {
    std::vector<size_t> v;
    for (size_t i = 1; i < n; ++i) v.push_back(i);
    return v;
}

}  // namespace

// EBCDIC letters lie in three separate runs per case, so each run needs its own base: 'I' is 0xC9
// but 'J' is 0xD1, and 'K' becomes 0xD1 + 1 = 0xD2.
std::string ebc(std::string_view ascii) {
    std::string s;
    for (char ch : ascii) {
        unsigned c = static_cast<unsigned char>(ch);
        unsigned e;
        if (c >= 'A' && c <= 'I') e = 0xC1 + (c - 'A');
        else if (c >= 'J' && c <= 'R') e = 0xD1 + (c - 'J');
        else if (c >= 'S' && c <= 'Z') e = 0xE2 + (c - 'S');
        else if (c >= 'a' && c <= 'i') e = 0x81 + (c - 'a');
        else if (c >= 'j' && c <= 'r') e = 0x91 + (c - 'j');
        else if (c >= 's' && c <= 'z') e = 0xA2 + (c - 's');
        else if (c >= '0' && c <= '9') e = 0xF0 + (c - '0');
        else if (c == '-') e = 0x60;
        else if (c == ' ') e = 0x40;
        else if (c == '.') e = 0x4B;
        else {
            ADD_FAILURE() << "ebc(): no EBCDIC form for '" << ch << "'";
            e = 0x6F;
        }
        s.push_back(static_cast<char>(e));
    }
    return s;
}

// GoogleTest accepts only letters, digits and underscores in parameterized test names, and they
// must be unique: "a-b" and "a b" both become "a_b", so row names must differ in more than
// punctuation.
std::string test_name(const std::string& s) {
    std::string n;
    for (char c : s) n.push_back(std::isalnum(static_cast<unsigned char>(c)) ? c : '_');
    return n;
}

// ---------------------------------------------------------------- Checked

Checked::Checked(std::optional<int> flags, Loop loop)
    : conv_(icvhost::Converter::open(module(loop), flags)) {
    // Without this check a run meant for the descriptor loop could pass while exercising the other
    // one.
    if (loop == Loop::kDescriptor) {
        EXPECT_TRUE(descriptor_loop::bound(static_cast<const conv_state*>(conv_.handle())))
            << "the converter would take the direct-call loop";
    }
}

// Appends to out, so the output of successive pieces adds up in one string. A conversion error is
// not a test failure here: it is returned in the Call for the caller to compare.
Call Checked::convert(const char* in, size_t len, size_t room, std::string& out) {
    const Call c = checked_call(entry().iconv, conv_.handle(), in, len, room);
    EXPECT_EQ(c.fault, "") << "conversion call, input " << show(std::string_view(in, len))
                           << ", room " << room;
    if (c.ret != kFailed) { EXPECT_EQ(c.ret, 0u) << "no character is non-identical here"; }
    out += c.out;
    return c;
}

// A null input asks iconv to write whatever is needed to return to the initial state, so this call
// can still produce output and can run out of room.
Call Checked::flush(size_t room, std::string& out) {
    const Call c = checked_call(entry().iconv, conv_.handle(), nullptr, 0, room);
    EXPECT_EQ(c.fault, "") << "flush, room " << room;
    if (c.ret != kFailed) { EXPECT_EQ(c.ret, 0u); }
    out += c.out;
    return c;
}

Call Checked::reset(bool null_target) {
    Call c;
    errno = kErrnoBefore;
    if (null_target) {
        // This form passes a valid pointer to a null buffer, with a count that must come back
        // unchanged; the other form passes no output pointers at all.
        char* op = nullptr;
        size_t ol = 16;
        c.ret = entry().iconv(conv_.handle(), nullptr, nullptr, &op, &ol);
        EXPECT_EQ(op, nullptr);
        EXPECT_EQ(ol, 16u) << "a reset without output buffer touched the count";
    } else {
        c.ret = entry().iconv(conv_.handle(), nullptr, nullptr, nullptr, nullptr);
    }
    // Saved at once, because the checks below may change errno themselves.
    const int e = errno;
    if (c.ret == kFailed) c.err = e;
    EXPECT_EQ(c.ret, 0u) << "a flush without output buffer always succeeds";
    EXPECT_EQ(e, kErrnoBefore) << "a successful flush leaves errno alone";
    return c;
}

int Checked::control(int request, int* arg, int* err) {
    errno = kErrnoBefore;
    const int rc = entry().iconvctl(conv_.handle(), request, arg);
    const int e = errno;
    // Success stores 0 instead of the preset errno, so callers can compare err directly with an
    // expected 0.
    if (err) *err = rc == 0 ? 0 : e;
    if (rc != 0) { EXPECT_EQ(rc, -1); }
    return rc;
}

int Checked::behavior() {
    // Preset so that a call which succeeds without writing the word does not leave it
    // uninitialized.
    int word = 0x5A5A5A5A;
    EXPECT_EQ(control(CTL_GET_BEHAVIOR, &word), 0);
    return word;
}

int Checked::restored() const { return static_cast<const conv_state*>(conv_.handle())->restored; }

// ---------------------------------------------------------------- rows

Outcome run_pieces(const Row& row, const std::vector<size_t>& splits, Loop loop) {
    Checked c(row.flags, loop);
    Outcome o;
    const size_t n = row.input.size();
    // End positions of the pieces, strictly rising and closed by n. With n = 5, splits {2, 2, 9}
    // give {2, 5}: the repeat and the position outside the input are dropped. The kEvery marker
    // must be expanded before it gets here.
    std::vector<size_t> ends;
    for (size_t s : splits)
        if (s > 0 && s < n && (ends.empty() || s > ends.back())) ends.push_back(s);
    ends.push_back(n);

    size_t pos = 0;
    size_t room = row.room;
    for (size_t k = 0; k < ends.size(); ++k) {
        Call call = c.convert(row.input.data() + pos, ends[k] - pos, room, o.out);
        o.calls.push_back(call);
        // Advances by what was consumed, not to the end of the piece. If a call on bytes 0 to 4
        // consumes 3 and returns EINVAL, the next piece starts at byte 3 and brings the cut
        // character along.
        pos += call.consumed;
        // The row's room is one budget for all pieces and the flush, so cutting the input does not
        // give the converter more space.
        room -= call.written;
        if (call.err == EINVAL && k + 1 < ends.size()) continue;  // cut character: carry it
        if (call.err != 0) {
            o.err = call.err;
            break;
        }
    }
    // Flushed only after a clean conversion, so the first error is the one reported.
    if (o.err == 0 && row.flush) {
        Call call = c.flush(room, o.out);
        o.calls.push_back(call);
        o.err = call.err;
    }
    o.consumed = pos;
    return o;
}

void check_row(const Row& row, Loop loop) {
    const size_t n = row.input.size();
    auto check = [&](const std::vector<size_t>& splits, const Expect& e) {
        SCOPED_TRACE(split_label(splits));
        const std::vector<size_t> cut =
            splits.size() == 1 && splits[0] == kEvery ? every_byte(n) : splits;
        const Outcome o = run_pieces(row, cut, loop);
        EXPECT_EQ(show(o.out), show(e.out));
        EXPECT_EQ(o.err, e.err) << "errno (" << std::strerror(o.err) << " vs "
                                << std::strerror(e.err) << ")";
        EXPECT_EQ(o.consumed, e.consumed == kAll ? n : e.consumed) << "bytes consumed";
    };
    // Matches the whole split list exactly; null means that the cut must give the same result as
    // the uncut input.
    auto listed = [&](const std::vector<size_t>& splits) -> const Differ* {
        for (const Differ& d : row.differ)
            if (d.splits == splits) return &d;
        return nullptr;
    };

    // Checks the table itself first: an exception equal to the whole result is pointless, and a
    // split outside the input would be dropped without notice by run_pieces.
    for (const Differ& d : row.differ) {
        EXPECT_FALSE(same(d.expect, row.whole, n))
            << split_label(d.splits) << " is listed as differing but expects the whole result";
        for (size_t s : d.splits)
            if (s != kEvery) {
                EXPECT_TRUE(s > 0 && s < n) << "split " << s << " outside the input";
            }
    }

    check({}, row.whole);
    // Every two-piece cut is tried: a 3-byte input is split at 1 and at 2.
    for (size_t s = 1; s < n; ++s) {
        const Differ* d = listed({s});
        check({s}, d ? d->expect : row.whole);
    }
    if (n > 1) {
        const Differ* d = listed({kEvery});
        // Two bytes can be cut in one place only, so an entry for {1} also describes the
        // byte-by-byte run.
        if (!d && n == 2) d = listed({1});
        check({kEvery}, d ? d->expect : row.whole);
    }
    for (const Differ& d : row.differ) {
        const bool single = d.splits.size() == 1;
        // Entries with a single split were covered by the runs above; only lists of several
        // positions remain.
        if (!single) check(d.splits, d.expect);
    }
}

std::ostream& operator<<(std::ostream& os, const Row& row) {
    os << row.name << " flags=";
    // The stream is set back to decimal, or the room printed below would come out in hex.
    if (row.flags) os << "0x" << std::hex << *row.flags << std::dec;
    else os << "open()";
    return os << " input=" << show(row.input) << " room=" << row.room;
}

// ---------------------------------------------------------------- scripts

Step conv(std::string in, std::string out, int err, size_t consumed, size_t room) {
    Step s;
    s.op = Step::Convert;
    s.in = std::move(in);
    s.out = std::move(out);
    s.err = err;
    s.consumed = consumed;
    s.room = room;
    return s;
}

Step flush(size_t room, std::string out, int err) {
    Step s;
    s.op = Step::Flush;
    s.room = room;
    s.out = std::move(out);
    s.err = err;
    return s;
}

Step reset(bool null_target) {
    Step s;
    s.op = null_target ? Step::ResetNullTarget : Step::Reset;
    return s;
}

Step ctl(int request, int arg, int err) {
    Step s;
    s.op = Step::Control;
    s.request = request;
    s.arg = arg;
    s.err = err;
    return s;
}

// For the two expect_ steps arg holds the value that must be read back, not one to set.
Step expect_behavior(int word) {
    Step s;
    s.op = Step::Behavior;
    s.arg = word;
    return s;
}

Step expect_restored(int flag) {
    Step s;
    s.op = Step::Restored;
    s.arg = flag;
    return s;
}

void run_scenario(const Scenario& sc, Loop loop) {
    Checked c(sc.flags, loop);
    for (size_t i = 0; i < sc.steps.size(); ++i) {
        const Step& st = sc.steps[i];
        SCOPED_TRACE("step " + std::to_string(i + 1));
        // Fresh for each step, so a step's expected output is only what that step adds.
        std::string out;
        switch (st.op) {
            case Step::Convert: {
                const Call k = c.convert(st.in, st.room, out);
                EXPECT_EQ(show(out), show(st.out)) << "input " << show(st.in);
                EXPECT_EQ(k.err, st.err) << std::strerror(k.err);
                EXPECT_EQ(k.consumed, st.consumed == kAll ? st.in.size() : st.consumed);
                break;
            }
            case Step::Flush: {
                const Call k = c.flush(st.room, out);
                EXPECT_EQ(show(out), show(st.out));
                EXPECT_EQ(k.err, st.err) << std::strerror(k.err);
                break;
            }
            case Step::Reset:
            case Step::ResetNullTarget: c.reset(st.op == Step::ResetNullTarget); break;
            case Step::Control: {
                // control takes a writable pointer and the scenario is const, so it works on a
                // copy.
                int arg = st.arg;
                int err = 0;
                const int rc = c.control(st.request, &arg, &err);
                EXPECT_EQ(rc, st.err ? -1 : 0) << "request " << st.request;
                EXPECT_EQ(err, st.err);
                break;
            }
            case Step::Behavior: EXPECT_EQ(c.behavior(), st.arg); break;
            case Step::Restored: EXPECT_EQ(c.restored(), st.arg); break;
        }
    }
}

std::ostream& operator<<(std::ostream& os, const Scenario& s) { return os << s.name; }

// ---------------------------------------------------------------- resuming

Outcome run_resuming(std::optional<int> flags, const std::string& input,
                     const std::vector<size_t>& splits, size_t room, bool substitute_after_eilseq,
                     Loop loop) {
    // Unlike run_pieces, room here is the space offered to each call anew, and E2BIG, a cut
    // character and, on request, EILSEQ are answered by going on from pos.
    Checked c(flags, loop);
    Outcome o;
    const size_t n = input.size();
    std::vector<size_t> ends;
    for (size_t s : splits)
        if (s > 0 && s < n && (ends.empty() || s > ends.back())) ends.push_back(s);
    ends.push_back(n);

    size_t pos = 0;
    size_t k = 0;
    size_t r = room;
    // Ends a run that makes no progress, such as an EILSEQ that keeps coming back at the same
    // byte. For 10 input bytes the limit is 1080.
    const size_t limit = 8 * n + 1000;
    for (size_t calls = 0;; ++calls) {
        if (calls > limit) {
            ADD_FAILURE() << "no end after " << calls << " calls at byte " << pos;
            break;
        }
        const Call call = c.convert(input.data() + pos, ends[k] - pos, r, o.out);
        o.calls.push_back(call);
        pos += call.consumed;
        if (call.err == 0) {
            r = room;
            if (k + 1 == ends.size()) break;
            ++k;
        } else if (call.err == E2BIG) {
            // The pointers say where to go on; a call that could not place even
            // one character needs more room.
            if (call.consumed == 0 && call.written == 0) {
                r *= 2;
                if (r > (1u << 20)) {
                    ADD_FAILURE() << "E2BIG with " << r << " bytes of room at byte " << pos;
                    break;
                }
            } else {
                // Some progress was made, so the next call gets the original room again, even if
                // it had been doubled.
                r = room;
            }
        } else if (call.err == EINVAL && k + 1 < ends.size()) {
            // pos stays before the cut character, and the longer piece then offers it again with
            // more of its bytes.
            ++k;
        } else if (call.err == EILSEQ && substitute_after_eilseq) {
            // The bit is added to the current word to keep the other behavior bits. pos is not
            // moved past the bad bytes, so the next call meets them again with substitution on.
            int word = c.behavior() | BHV_SUBSTITUTE_INVALID;
            EXPECT_EQ(c.control(CTL_SET_BEHAVIOR, &word), 0);
        } else {
            o.err = call.err;
            break;
        }
    }
    if (o.err == 0) {
        // Retries with double the room after any error. Starting from 1, it tries 1, 2, 4 and so
        // on up to 8192, and reports the error if that fails too.
        for (size_t fr = room;; fr *= 2) {
            const Call call = c.flush(fr, o.out);
            o.calls.push_back(call);
            if (call.err == 0) break;
            if (fr > 4096) {
                o.err = call.err;
                break;
            }
        }
    }
    o.consumed = pos;
    return o;
}

Outcome run_whole(std::optional<int> flags, const std::string& input, Loop loop) {
    Checked c(flags, loop);
    Outcome o;
    // The room is generous so that E2BIG should not interfere: 10 input bytes get 144. The flush
    // below has its own 64 bytes and is not added to o.calls.
    const Call call = c.convert(input, 8 * input.size() + 64, o.out);
    o.calls.push_back(call);
    o.consumed = call.consumed;
    o.err = call.err;
    if (o.err == 0) {
        const Call f = c.flush(64, o.out);
        o.err = f.err;
    }
    return o;
}

}  // namespace behav
