// Reliability checks of the UTF-8 to code page 935 module, shared by its
// fuzz targets (fuzz_encode and fuzz_roundtrip, fuzz/fuzz_target.cpp) and
// the tests that replay their inputs (tests/reliability_regressions_test.cpp). Both modules are
// loaded from the build tree with the dynamic loader (each defines the same entry points) and
// driven by rel::drive, the careful caller of rel_driver.h.
#pragma once

#include <dlfcn.h>
#include <iconv.h>

#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include "IBM-CP935-encode.h"
#include "IBM-ES1301.h"
#include "UTF-8.h"
#include "rel_driver.h"

namespace rel {

// One module's entry points, loaded once by absolute path.
struct loaded_module {
    using open_attr_fn = conv_state* (*)(int, void*);
    using close_fn = void (*)(conv_state*);
    using ctl_fn = int (*)(conv_state*, int, void*);
    open_attr_fn open_attr = nullptr;
    close_fn close = nullptr;
    call_fn iconv = nullptr;
    ctl_fn iconvctl = nullptr;

    explicit loaded_module(const char* path) {
        void* h = dlopen(path, RTLD_NOW | RTLD_LOCAL);
        if (h == nullptr) {
            std::fprintf(stderr, "cannot load %s: %s\n", path, dlerror());
            std::abort();
        }
        open_attr = reinterpret_cast<open_attr_fn>(dlsym(h, "_icv_open_attr"));
        close = reinterpret_cast<close_fn>(dlsym(h, "_icv_close"));
        iconv = reinterpret_cast<call_fn>(dlsym(h, "_icv_iconv"));
        iconvctl = reinterpret_cast<ctl_fn>(dlsym(h, "_icv_iconvctl"));
        if (!open_attr || !close || !iconv || !iconvctl) std::abort();
    }
};

inline const loaded_module& encode_module() {
    static const loaded_module m(CP935_ENCODE_MODULE_PATH);
    return m;
}
inline const loaded_module& decode_module() {
    static const loaded_module m(CP935_DECODE_MODULE_PATH);
    return m;
}

// A converter of a loaded module, its behaviour set at open or by control.
struct loaded_converter {
    const loaded_module& m;
    conv_state* cd = nullptr;
    loaded_converter(const loaded_module& mod, uint32_t behavior, bool via_ctl) : m(mod) {
        cd = m.open_attr(via_ctl ? 0 : static_cast<int>(behavior), nullptr);
        if (cd == reinterpret_cast<conv_state*>(-1)) {
            cd = nullptr;
            return;
        }
        if (via_ctl) {
            int v = static_cast<int>(behavior);
            if (m.iconvctl(cd, CTL_SET_BEHAVIOR, &v) != 0) {
                m.close(cd);
                cd = nullptr;
            }
        }
    }
    ~loaded_converter() {
        if (cd) m.close(cd);
    }
    loaded_converter(const loaded_converter&) = delete;
    loaded_converter& operator=(const loaded_converter&) = delete;
};

inline void append_utf8(std::string& s, uint32_t u) {
    if (u < 0x80) {
        s += static_cast<char>(u);
    } else if (u < 0x800) {
        s += static_cast<char>(0xC0 | u >> 6);
        s += static_cast<char>(0x80 | (u & 0x3F));
    } else if (u < 0x10000) {
        s += static_cast<char>(0xE0 | u >> 12);
        s += static_cast<char>(0x80 | ((u >> 6) & 0x3F));
        s += static_cast<char>(0x80 | (u & 0x3F));
    } else {
        s += static_cast<char>(0xF0 | u >> 18);
        s += static_cast<char>(0x80 | ((u >> 12) & 0x3F));
        s += static_cast<char>(0x80 | ((u >> 6) & 0x3F));
        s += static_cast<char>(0x80 | (u & 0x3F));
    }
}

// Valid UTF-8 from fuzz bytes: a byte below 0x80 is that ASCII character;
// a byte b from 0x80 with the byte after it picks a character with a code
// (an encode row) or, when b & 0x40 and unmapped is allowed,
// a scalar value without one. `all_mapped` tells whether every character
// has a code.
inline std::string valid_utf8_of(const unsigned char* p, size_t n, bool allow_unmapped,
                                 bool* all_mapped) {
    std::string s;
    *all_mapped = true;
    for (size_t i = 0; i < n; ++i) {
        const unsigned b = p[i];
        if (b < 0x80) {
            if (b == 0x0E || b == 0x0F) *all_mapped = false;
            s += static_cast<char>(b);
            continue;
        }
        const unsigned c = i + 1 < n ? p[++i] : 0;
        const unsigned idx = (b & 0x3F) << 8 | c;
        if (allow_unmapped && (b & 0x40)) {
            // U+00E4-ish Latin letters, symbols, supplementary planes.
            static const uint32_t bases[4] = {0x00C0, 0x20A0, 0x1F300, 0x10000};
            uint32_t u = bases[c & 3] + (idx >> 2) % 0x40;
            uint32_t inc;
            if (!cp935_lookup_inc(u, &inc)) *all_mapped = false;
            append_utf8(s, u);
        } else {
            append_utf8(s, cp935_rows::encode[idx % cp935_rows::ENCODE_ROWS].key);
        }
    }
    return s;
}

// glibc's UTF-8 -> IBM935 of the whole input, flushed; false when glibc
// lacks the converter or refuses the input.
inline bool glibc_to_cp935(const std::string& in, std::string& out) {
    static iconv_t cd = iconv_open("IBM935", "UTF-8");
    if (cd == reinterpret_cast<iconv_t>(-1)) return false;
    out.assign(4 * in.size() + 16, '\0');
    char* ip = const_cast<char*>(in.data());
    size_t il = in.size();
    char* op = out.data();
    size_t ol = out.size();
    iconv(cd, nullptr, nullptr, nullptr, nullptr);
    const size_t r = iconv(cd, &ip, &il, &op, &ol);
    iconv(cd, nullptr, nullptr, &op, &ol);
    out.resize(out.size() - ol);
    return r != static_cast<size_t>(-1) && il == 0;
}

inline std::string hex_of(const std::string& s) {
    return hex_of(reinterpret_cast<const unsigned char*>(s.data()), s.size());
}

// fuzz_encode: the module on random bytes (mode bit 1) or on valid UTF-8
// made from them, with the fuzzed behaviour word (set at open, or by control
// with mode bit 2), pieces and rooms, under the per-call rules (mode bit 0:
// skip a byte after EILSEQ). One whole call gives the same bytes and error;
// without restoration also: the descriptor loop (which does not follow a
// restored byte with the writer's state) gives the same outcome call for
// call, and text whose every character has a code is glibc's output.
inline std::string check_encode(const uint8_t* data, size_t size) {
    const fuzz_case c = parse_case(data, size);
    bool all_mapped = false;
    const std::string text = (c.mode & 2)
                                 ? std::string(reinterpret_cast<const char*>(c.text), c.text_len)
                                 : valid_utf8_of(c.text, c.text_len, true, &all_mapped);
    const auto* t = reinterpret_cast<const unsigned char*>(text.data());
    const std::string where =
        " (behaviour " + std::to_string(c.p.behavior) + ", text " + hex_of(text) + ")";

    loaded_converter conv(encode_module(), c.p.behavior, c.mode & 4);
    if (!conv.cd) return "open failed";
    const outcome m =
        drive(conv.cd, conv.m.iconv, source_kind::utf8, target_kind::cp935, t, text.size(), c.p);
    if (!m.fault.empty()) return m.fault;
    const bool restoring = c.p.behavior & RESTORE_BITS;

    if (!restoring) {
        paired_converter generic(&utf8_desc, &cp935_encode_desc, c.p.behavior, false);
        if (!generic.st) return "open failed";
        const outcome g = drive(generic.st, _generic_iconv, source_kind::utf8, target_kind::cp935,
                                t, text.size(), c.p);
        if (!g.fault.empty()) return "descriptor loop: " + g.fault;
        if (m.out != g.out || m.final_err != g.final_err || m.err_offset != g.err_offset ||
            m.skipped != g.skipped || m.calls != g.calls)
            return "module and descriptor loop differ: " + hex_of(m.out) + " / " + hex_of(g.out) +
                   ", error " + std::to_string(m.final_err) + "@" + std::to_string(m.err_offset) +
                   " / " + std::to_string(g.final_err) + "@" + std::to_string(g.err_offset) +
                   where;
    }

    plan whole;
    whole.behavior = c.p.behavior;
    whole.rooms = {8 * text.size() + ROOM_FOR_ANY_CHAR};
    loaded_converter one(encode_module(), c.p.behavior, false);
    const outcome w =
        drive(one.cd, one.m.iconv, source_kind::utf8, target_kind::cp935, t, text.size(), whole);
    if (!w.fault.empty()) return "whole call: " + w.fault;
    if (!c.p.skip_on_eilseq &&
        (w.out != m.out || w.final_err != m.final_err || w.err_offset != m.err_offset))
        return "in pieces " + hex_of(m.out) + ", in one call " + hex_of(w.out) + where;

    std::string theirs;
    if (!restoring && all_mapped && glibc_to_cp935(text, theirs) && theirs != w.out)
        return "glibc writes " + hex_of(theirs) + ", the module " + hex_of(w.out) + where;
    return {};
}

// Minimal code page 935 text from fuzz bytes: characters with a code and
// illegal characters of every kind the reader reports, with the shift bytes
// that the mode changes need and no others, ending in single-byte mode.
// No "-" (0x60), so the text never spells a hex form itself.
inline std::string cp935_with_illegal_of(const unsigned char* p, size_t n, bool with_illegal) {
    std::string s;
    bool dbcs = false;
    auto mode = [&](bool want) {
        if (want != dbcs) s += want ? '\x0E' : '\x0F';
        dbcs = want;
    };
    for (size_t i = 0; i + 1 < n; i += 2) {
        const unsigned kind = p[i], v = p[i + 1];
        const unsigned k = with_illegal ? kind % 8 : kind % 2;
        if (k == 0) {  // a character with a code
            const code_pair& row = cp935_rows::encode[(kind << 8 | v) % cp935_rows::ENCODE_ROWS];
            if (row.value == 0x60) continue;
            mode(row.value > 0xFF);
            if (row.value > 0xFF) s += static_cast<char>(row.value >> 8);
            s += static_cast<char>(row.value & 0xFF);
        } else if (k == 1) {  // a run of two single bytes with codes
            mode(false);
            s += "\xC1\xF1";
        } else if (k == 2) {  // a single byte without a row
            uint32_t u;
            if (cp935_decode_index.lookup(v, &u) || v == 0x0E || v == 0x0F) continue;
            mode(false);
            s += static_cast<char>(v);
        } else if (k == 3) {  // a double-byte code without a row
            const unsigned lead = 0x40 + v % 0xBF, trail = 0x40 + (kind >> 3) % 0xBF;
            uint32_t u;
            if (cp935_decode_index.lookup(lead << 8 | trail, &u)) continue;
            mode(true);
            s += static_cast<char>(lead);
            s += static_cast<char>(trail);
        } else if (k == 4) {  // a lead byte and a byte that is no trail byte
            const unsigned lead = 0x40 + v % 0xBF;
            const unsigned bad = (kind >> 3) & 1 ? (kind >> 4) % 0x40 : 0xFF;
            mode(true);
            s += static_cast<char>(lead);
            s += static_cast<char>(bad);  // SO and SI included
        } else if (k == 5) {              // a byte below 0x40 (or 0xFF) in double-byte mode
            const unsigned bad = v % 0x41 == 0x40 ? 0xFF : v % 0x41;
            if (bad == 0x0E || bad == 0x0F) continue;
            mode(true);
            s += static_cast<char>(bad);
        } else if (k == 6) {  // a code with a row in the other mode
            mode(!dbcs);
            if (dbcs) s += "\x5B\xCF";
            else s += "\xC2";
        } else {  // the ideographic space
            mode(true);
            s += "\x40\x40";
        }
    }
    mode(false);
    return s;
}

// fuzz_roundtrip: valid text both ways (UTF-8 -> code page 935 ->
// UTF-8, and code page 935 -> UTF-8 -> code page 935), and code page 935
// text with illegal characters through the first module's hex form and
// this module's restoration back to the same bytes; each conversion with
// the fuzzed pieces and rooms. Mode bit 0 chooses
// valid text or illegal.
inline std::string check_roundtrip(const uint8_t* data, size_t size) {
    fuzz_case c = parse_case(data, size);
    c.p.skip_on_eilseq = false;
    auto run = [&](const loaded_module& mod, uint32_t behavior, source_kind src, target_kind dst,
                   const std::string& in, std::string& out) -> std::string {
        loaded_converter conv(mod, behavior, false);
        if (!conv.cd) return "open failed";
        plan p = c.p;
        p.behavior = behavior;
        const outcome o = drive(conv.cd, mod.iconv, src, dst,
                                reinterpret_cast<const unsigned char*>(in.data()), in.size(), p);
        if (!o.fault.empty()) return o.fault;
        if (o.final_err != 0)
            return "error " + std::to_string(o.final_err) + " at " + std::to_string(o.err_offset) +
                   " converting " + hex_of(in);
        out = o.out;
        return {};
    };
    std::string fault, a, b;
    if (!(c.mode & 1)) {
        bool all_mapped = false;
        const std::string utf8 = valid_utf8_of(c.text, c.text_len, false, &all_mapped);
        if (!all_mapped) return {};  // shift controls as characters have no code
        if (!(fault = run(encode_module(), 0, source_kind::utf8, target_kind::cp935, utf8, a))
                 .empty())
            return "to code page 935: " + fault;
        if (!(fault = run(decode_module(), 0, source_kind::cp935, target_kind::utf8, a, b)).empty())
            return "back to UTF-8: " + fault;
        if (b != utf8) return "UTF-8 " + hex_of(utf8) + " came back as " + hex_of(b);
        const std::string cp935 = cp935_with_illegal_of(c.text, c.text_len, false);
        if (!(fault = run(decode_module(), 0, source_kind::cp935, target_kind::utf8, cp935, a))
                 .empty())
            return "to UTF-8: " + fault;
        if (!(fault = run(encode_module(), 0, source_kind::utf8, target_kind::cp935, a, b)).empty())
            return "back to code page 935: " + fault;
        if (b != cp935) return "code page 935 " + hex_of(cp935) + " came back as " + hex_of(b);
        return {};
    }
    const std::string cp935 = cp935_with_illegal_of(c.text, c.text_len, true);
    if (!(fault = run(decode_module(), BHV_ILLEGAL_HEX, source_kind::cp935, target_kind::utf8,
                      cp935, a))
             .empty())
        return "hex form: " + fault;
    if (!(fault = run(encode_module(), BHV_ILLEGAL_RESTORE, source_kind::utf8, target_kind::cp935,
                      a, b))
             .empty())
        return "restoration: " + fault;
    if (b != cp935)
        return "code page 935 " + hex_of(cp935) + " came back as " + hex_of(b) + " (through " +
               hex_of(a) + ")";
    return {};
}

}  // namespace rel
