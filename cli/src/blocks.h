// iconv935: a regular file converted in blocks on several threads.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>

#include "icvhost/host.h"
#include "icvhost/stream.h"

// What a conversion into code page 935 does with the characters it lacks,
// and what it found of them.
struct BlockPlaces {
    bool stop_non_identical = false;   // the first one stops it (kNonIdentical)
    bool count_non_identical = false;  // they are counted
    uint64_t non_identical = 0;        // how many there were
    uint64_t first_offset = 0;         // the first one's offset and line
    uint64_t first_line = 0;
};

// Converts the regular file open at fd with the block splitter on `jobs`
// threads (0: one per core), giving the output to sink in order. The output
// is opened with open_output (its descriptor, or -1 with errno set) only
// when the first byte of it is ready; when that is a regular file (not in
// append mode), the threads write their blocks into it at their offsets
// instead of the sink, and its offset ends after them. The result is that of
// streaming the file (same output, same error, offset and line); nullopt
// when fd is not a regular file or its size is given as 0 (nothing is read
// then), which the caller then streams. A UTF-8 byte-order mark at the start
// of a UTF-8 input is passed over, as the stream passes it over; places
// (optional) says what to do with characters code page 935 lacks and gets
// their count.
//
// When a block cannot be written into the output file (a full file system),
// the file is cut back to what was written without a gap from its start,
// its offset put there, and nullopt returned with restream_skip set to the
// number of output bytes it holds: the caller then streams the input from
// its start, dropping that much output first, so that the rest is written
// in order and the run fails (or not) where one thread's would, leaving the
// file as one thread leaves it. restream_skip is 0 otherwise.
//
// progress, when set, is called on the calling thread with the input's
// bytes done so far (converted and their output handed on) as the blocks
// are done, in order.
std::optional<icvhost::StreamError> convert_file_in_blocks(
    const std::shared_ptr<const icvhost::Module>& module, std::optional<int> behavior, int fd,
    unsigned jobs, const std::string& newline_bytes, const std::function<int()>& open_output,
    const std::function<bool(const char*, size_t)>& sink, uint64_t& restream_skip,
    const std::function<void(uint64_t)>& progress, BlockPlaces* places = nullptr);
