// What every test suite builds on: byte strings, their printed forms, files,
// and the failure values of the C entry points. Inline (the fuzz targets use
// it through rel_driver.h without linking the test support).
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstring>
#include <fstream>
#include <initializer_list>
#include <sstream>
#include <stdexcept>
#include <string>
#include <string_view>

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

// tests/data/zh_text.cp935 and its exact UTF-8, read once (test_core.cpp).
const std::string& fixture_cp935();
const std::string& fixture_utf8();

}  // namespace test_core
