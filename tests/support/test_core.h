// What every test suite builds on: byte strings, their printed forms, files,
// the failure values of the C entry points, and one call checked against the
// calling contract. Inline (the fuzz targets use
// it through rel_driver.h without linking the test support).
#pragma once

#include <cerrno>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <initializer_list>
#include <memory>
#include <sstream>
#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

struct conv_state;

namespace test_core {

inline constexpr size_t kFailed = static_cast<size_t>(-1);  // (size_t)-1 result of a call
inline conv_state* const kOpenFailed = reinterpret_cast<conv_state*>(-1);  // failed open

// Raw bytes from a list of values.
inline std::string B(std::initializer_list<int> bytes) {
    std::string s;
    for (int b : bytes) s.push_back(static_cast<char>(b));
    return s;
}

// 4-byte words in the machine's byte order.
inline std::string words(std::initializer_list<uint32_t> values) {
    std::string s;
    for (uint32_t v : values) {
        char b[sizeof v];
        std::memcpy(b, &v, sizeof v);
        s.append(b, sizeof v);
    }
    return s;
}

inline constexpr char kHexDigits[] = "0123456789ABCDEF";

// "0E 4E 4E" for messages: at most max bytes, then " ...".
inline std::string hex(std::string_view bytes, size_t max = 64) {
    std::string s;
    for (size_t i = 0; i < bytes.size() && i < max; ++i) {
        const unsigned char b = static_cast<unsigned char>(bytes[i]);
        if (i) s += ' ';
        s += kHexDigits[b >> 4];
        s += kHexDigits[b & 0xF];
    }
    if (bytes.size() > max) s += " ...";
    return s;
}

// Quoted printable form of bytes ("A\x0E..."), for comparing in assertions.
inline std::string show(std::string_view bytes) {
    std::string s = "\"";
    for (char ch : bytes) {
        const unsigned char b = static_cast<unsigned char>(ch);
        if (b >= 0x20 && b < 0x7F && b != '\\' && b != '"') {
            s.push_back(static_cast<char>(b));
        } else {
            s += "\\x";
            s.push_back(kHexDigits[b >> 4]);
            s.push_back(kHexDigits[b & 0xF]);
        }
    }
    return s + "\"";
}

// The hex form of raw bytes: prefix and two upper-case digits per byte.
inline std::string hex_form(std::string_view raw, std::string_view prefix = "IL--") {
    std::string s;
    for (char ch : raw) {
        const unsigned char b = static_cast<unsigned char>(ch);
        s += prefix;
        s.push_back(kHexDigits[b >> 4]);
        s.push_back(kHexDigits[b & 0xF]);
    }
    return s;
}

// Whole file contents; throws std::runtime_error when it cannot be read.
inline std::string read_file(const std::string& path) {
    std::ifstream f(path, std::ios::binary);
    if (!f) throw std::runtime_error("cannot read " + path);
    std::ostringstream s;
    s << f.rdbuf();
    return s.str();
}

// The committed seed inputs of a fuzz target (fuzz/corpus/<target>/), for
// the unit tests that run the target's check on them; throws when there are
// none. data_dir is the tests' data directory (CP935_TEST_DATA_DIR).
inline std::vector<std::string> fuzz_seeds(const std::string& data_dir, const std::string& target) {
    const auto dir =
        std::filesystem::path(data_dir).parent_path().parent_path() / "fuzz" / "corpus" / target;
    std::vector<std::string> seeds;
    for (const auto& entry : std::filesystem::directory_iterator(dir))
        seeds.push_back(read_file(entry.path().string()));
    if (seeds.empty()) throw std::runtime_error("no seeds in " + dir.string());
    return seeds;
}

// ---- The checked call ---------------------------------------------------

// What one conversion or flush call was given and did.
struct Call {
    size_t given = 0;     // input bytes offered
    size_t room = 0;      // output room offered
    size_t consumed = 0;  // input bytes the pointers advanced by
    size_t written = 0;   // output bytes the pointers advanced by
    size_t ret = 0;       // the call's result
    int err = 0;          // errno after a failed call, else 0
    std::string out;      // the bytes written
    std::string fault;    // the first rule of the calling contract it broke; empty: none
};

inline constexpr int kErrnoBefore = EDOM;  // errno before each call: the call must set its own
inline constexpr size_t kGuard = 32;       // checked bytes past the output room
inline constexpr char kGuardByte = '\x5C';

// One call of an iconv-shaped entry point fn on cd, checked against the
// calling contract: input [in, in + len), or the flush when in is null; a
// fresh output buffer of `room` bytes followed by `guard` bytes that must
// stay as they were (guard 0: a buffer of exactly room bytes on the heap, so
// AddressSanitizer sees any overrun). The rules: the counts do not grow and
// move with the pointers; nothing is written past the room; a failed call
// sets errno to E2BIG, EINVAL or EILSEQ and, with input, leaves some of it
// unconsumed; a failed flush is E2BIG and wrote nothing; a successful
// conversion consumed all of its input and set errno to 0; a successful
// flush leaves errno alone. With untouched_past_written, the room past what
// the call reports must stay as it was too (a character taken back may leave
// bytes there otherwise, which the contract allows).
template <class Fn, class Handle>
Call checked_call(Fn fn, Handle cd, const char* in, size_t len, size_t room, size_t guard = kGuard,
                  bool untouched_past_written = false) {
    Call c;
    c.given = in ? len : 0;
    c.room = room;
    std::unique_ptr<char[]> buf(new char[room + guard]);
    std::memset(buf.get(), kGuardByte, room + guard);
    const char* ip = in;
    size_t il = len;
    char* op = buf.get();
    size_t ol = room;
    errno = kErrnoBefore;
    c.ret = in ? fn(cd, &ip, &il, &op, &ol) : fn(cd, nullptr, nullptr, &op, &ol);
    const int e = errno;

    auto fault = [&](const std::string& what) {
        if (c.fault.empty()) c.fault = what;
    };
    if (ol > room) {
        fault("output count grew");
        return c;
    }
    c.written = room - ol;
    if (op != buf.get() + c.written) fault("output pointer and count disagree");
    c.out.assign(buf.get(), c.written);
    for (size_t i = untouched_past_written ? c.written : room; i < room + guard; ++i)
        if (buf[i] != kGuardByte) {
            fault("byte " + std::to_string(i) + " past the " + std::to_string(c.written) +
                  " reported (room " + std::to_string(room) + ") was changed");
            break;
        }
    if (in) {
        if (il > len) {
            fault("input count grew");
            return c;
        }
        c.consumed = len - il;
        if (ip != in + c.consumed) fault("input pointer and count disagree");
    }
    if (c.ret == kFailed) {
        c.err = e;
        if (e != E2BIG && e != EINVAL && e != EILSEQ)
            fault("failed with errno " + std::to_string(e) + " (" + std::strerror(e) + ")");
        if (in && il == 0) fault("failed with all of its input consumed");
        if (!in && e != E2BIG) fault("a flush failed other than for lack of room");
        if (!in && c.written != 0) fault("a failed flush wrote part of its values");
    } else if (in) {
        if (il != 0) fault("succeeded with " + std::to_string(il) + " bytes unconsumed");
        if (e != 0) fault("a successful conversion call left errno " + std::to_string(e));
    } else if (e != kErrnoBefore) {
        fault("a successful flush changed errno to " + std::to_string(e));
    }
    return c;
}

// tests/data/zh_text.cp935 and its exact UTF-8, read once (test_core.cpp).
const std::string& fixture_cp935();
const std::string& fixture_utf8();

}  // namespace test_core
