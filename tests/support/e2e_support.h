// Helpers for the end-to-end tests: the real-text fixture, the built module
// loaded through the host library, and a careful caller that feeds a
// converter in pieces with a chosen output room per call and checks what
// every call reports.
#pragma once

#include <cstddef>
#include <functional>
#include <memory>
#include <ostream>
#include <string>
#include <string_view>

#include "icvhost/host.h"
#include "test_core.h"

namespace e2e {

// The built module (CP935_DECODE_MODULE_PATH), loaded once.
std::shared_ptr<const icvhost::Module> module();

// The same entry points from the statically linked core, with converters
// on the descriptor-driven loop (see descriptor_loop.h), the whole-buffer
// call included.
std::shared_ptr<const icvhost::Module> descriptor_loop_module();

// The two loops that convert the module's pairing: the direct-call loop of
// the loaded module, and the engine's descriptor-driven loop.
enum class Loop { kDirect, kDescriptor };
std::shared_ptr<const icvhost::Module> module(Loop loop);
// "LoadedModule" or "DescriptorLoop", for test names.
const char* loop_name(Loop loop);
std::ostream& operator<<(std::ostream& os, Loop loop);

// Index of the first byte where a and b differ, or the shorter length when
// one is a prefix of the other; npos when they are equal.
size_t first_difference(std::string_view a, std::string_view b);

// A short report of where got and want part, for assertion messages.
std::string describe_difference(std::string_view got, std::string_view want);

// How the careful caller feeds the converter. Both functions get the number
// of the call (0, 1, ...).
struct Plan {
    // Bytes of new input made available when the caller needs more input
    // (after a call consumed everything it was given, or stopped with EINVAL).
    std::function<size_t(size_t call)> piece;
    // Output room given to a call. When a call fails with E2BIG having
    // written nothing, the next call gets one byte more than that call,
    // until something is written: so every room from the plan's value up
    // to what the character needs is tried.
    std::function<size_t(size_t call)> room;
};

struct DriveResult {
    std::string out;         // everything written, the final flush included
    std::string failure;     // empty when every call behaved; else what went wrong first
    size_t calls = 0;        // conversion calls made (the flush not counted)
    size_t e2big = 0;        // calls that failed with E2BIG
    size_t e2big_empty = 0;  // ... of them, the ones that wrote nothing
    size_t einval = 0;       // calls that failed with EINVAL
    size_t max_carry = 0;    // most bytes left unconsumed by an EINVAL call
};

// Converts input through conv as a careful caller does: unconsumed bytes of
// an EINVAL call are carried in front of the next piece, output of an E2BIG
// call is kept and the call repeated with the rest, and a flush ends it.
// Every call is checked against the calling contract
// (test_core::checked_call), returns 0 when it succeeds, and makes progress. The first broken rule
// ends the drive with `failure` set.
DriveResult drive(icvhost::Converter& conv, std::string_view input, const Plan& plan);

}  // namespace e2e
