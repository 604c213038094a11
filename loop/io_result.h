#pragma once
// What one read or write on a stream gives: the bytes moved, and why it stopped short.

#include <cstddef>
#include <system_error>

namespace loop {

struct IoResult {
  std::size_t n = 0;
  std::error_code ec;  // base::io_error::eof at the end of the stream
};

}  // namespace loop
